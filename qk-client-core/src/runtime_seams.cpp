/*
 * Supplies the default thread spawner and runtime factory, thin forwards to qk_runtime wrapped as
 * callables so that others can take their place.
 */
#include "qk_client_core/runtime_seams.h"

#include <utility>

namespace qk_client_core {

ThreadSpawner default_thread_spawner() {
  return [](std::string name, qk_runtime::UniqueFunction<void()> body) {
    return qk_runtime::spawn_thread(std::move(name), std::move(body));
  };
}

RuntimeFactory default_runtime_factory() {
  return [](std::string pool_thread_name) { return qk_runtime::Runtime::create(std::move(pool_thread_name)); };
}

}  // namespace qk_client_core
