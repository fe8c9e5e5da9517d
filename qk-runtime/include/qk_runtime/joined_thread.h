// Threads that their owner joins, and the starter an owner is handed to make one.
//
//   // Whoever makes the object names its thread:
//   qk_runtime::JoinedThreadStarter start = [](qk_runtime::UniqueFunction<void()> body) {
//     return qk_runtime::start_joined_thread("qk-clipboard", std::move(body));
//   };
//   auto t = start([this] { run(); });            // the owner keeps *t and joins it
#pragma once

#include <functional>
#include <string>
#include <system_error>
#include <thread>

#include <tl/expected.hpp>

#include "qk_runtime/unique_function.h"

namespace qk_runtime {

// Starts a thread that its owner joins, named as spawn_thread names it (with the default
// stack). Fails with the OS error when no thread can be made; the body is then dropped
// without running.
tl::expected<std::thread, std::error_code> start_joined_thread(std::string name, UniqueFunction<void()> body);

// How an object that owns and joins a helper thread has it started: whoever makes the object
// passes one, which names the thread (see start_joined_thread).
using JoinedThreadStarter = std::function<tl::expected<std::thread, std::error_code>(UniqueFunction<void()> body)>;

}  // namespace qk_runtime
