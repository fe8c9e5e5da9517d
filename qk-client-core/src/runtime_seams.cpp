#include "qk_client_core/runtime_seams.h"

namespace qk_client_core {

ThreadSpawner default_thread_spawner() {
  return [](std::string name, qk_runtime::UniqueFunction<void()> body) {
    return qk_runtime::spawn_thread(std::move(name), std::move(body));
  };
}

RuntimeFactory default_runtime_factory() {
  return [] { return qk_runtime::Runtime::create(); };
}

}  // namespace qk_client_core
