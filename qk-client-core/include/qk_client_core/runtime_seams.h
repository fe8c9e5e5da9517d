// How the client core starts its threads and builds their runtimes; tests
// replace these to simulate an operating system that refuses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <qk_runtime/thread.h>
#include <qk_runtime/unique_function.h>
#include <tl/expected.hpp>

namespace qk_client_core {

// Starts a detached named thread (2 MiB stack); on failure the body is dropped
// without running.
using ThreadSpawner =
    std::function<tl::expected<void, std::error_code>(std::string name, qk_runtime::UniqueFunction<void()> body)>;

// Builds a single-threaded runtime for the calling thread, its blocking pool's threads named
// `pool_thread_name` (the pool threads of that thread, as threads.h names them).
using RuntimeFactory =
    std::function<tl::expected<std::unique_ptr<qk_runtime::Runtime>, std::error_code>(std::string pool_thread_name)>;

ThreadSpawner default_thread_spawner();
RuntimeFactory default_runtime_factory();

}  // namespace qk_client_core
