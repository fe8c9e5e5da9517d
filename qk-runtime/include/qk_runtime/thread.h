// Worker threads, the per-runtime blocking pool and single-threaded runtimes.
//
//   // A detached, named thread with a 2 MiB stack:
//   if (auto r = qk_runtime::spawn_thread("qk-host", [rx = std::move(rx)]() mutable { ... }); !r)
//     report(r.error());                      // std::error_code from the OS
//
//   // A named thread its owner joins:
//   auto t = qk_runtime::start_joined_thread("qk-clipboard", [this] { run(); });  // std::thread
//
//   // A runtime for the calling thread, its blocking pool's threads named as its pool threads:
//   auto rt = qk_runtime::Runtime::create("qk-host-pool");
//
//   // Blocking work from a coroutine, on the runtime's pool:
//   auto r = co_await qk_runtime::run_blocking(rt.blocking_pool(), [&] { return hash(pw); });
//   if (!r) ... r.error() is a TaskFailure (the task threw)
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <tl/expected.hpp>

#include "qk_runtime/joined_thread.h"
#include "qk_runtime/unique_function.h"

namespace qk_runtime {

inline constexpr std::size_t WORKER_STACK_SIZE = 2 * 1024 * 1024;

// Starts a detached thread with the given stack size and name (truncated to
// the OS's 15 characters). Fails with the OS error when no thread can be made;
// the body is then dropped without running.
tl::expected<void, std::error_code> spawn_thread(std::string name, UniqueFunction<void()> body,
                                                 std::size_t stack_size = WORKER_STACK_SIZE);

// A small per-process number of the calling thread (1 for the main thread,
// then 2, 3, ... in order of first use); used by the log line.
std::uint64_t thread_number();
// The calling thread's OS name ("" when unknown).
std::string thread_name();

// The failure of a background task: it threw instead of returning.
struct TaskFailure {
  std::string message;  // what() of the exception, or "" when not a std::exception
};
std::string to_string(const TaskFailure& e);
std::string to_debug_string(const TaskFailure& e);

// The name of a blocking pool's threads when its owner gives none.
inline constexpr const char* DEFAULT_POOL_THREAD_NAME = "qk-pool";

// A pool of plain threads for blocking work (file hashing and writing,
// clipboard reads, password hashing), at least one, each named `thread_name`
// (as spawn_thread names a thread): a runtime's pool is named as the pool of
// the thread that owns the runtime. Throws std::system_error when a thread
// cannot be made, with the threads already made joined.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 4, std::string thread_name = DEFAULT_POOL_THREAD_NAME);
  // Runs the work already handed to the pool, then joins its threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  using executor_type = asio::io_context::executor_type;
  executor_type executor() { return io_.get_executor(); }

 private:
  void finish_and_join();

  asio::io_context io_;
  asio::executor_work_guard<executor_type> idle_;  // keeps the threads waiting for work
  std::vector<std::thread> threads_;
};

template <class R>
using BlockingResult = tl::expected<R, TaskFailure>;

namespace detail {
template <class F>
auto invoke_catching(F& fn) -> BlockingResult<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (const std::exception& e) {
    return tl::make_unexpected(TaskFailure{e.what()});
  } catch (...) {
    return tl::make_unexpected(TaskFailure{});
  }
}
}  // namespace detail

// Runs fn() on the pool and resumes the awaiting coroutine on its own
// executor with the result; an exception thrown by fn becomes a TaskFailure.
// The awaiting runtime keeps running (other tasks proceed) meanwhile.
template <class F>
asio::awaitable<BlockingResult<std::invoke_result_t<std::decay_t<F>&>>> run_blocking(BlockingPool& pool, F&& fn) {
  using Result = BlockingResult<std::invoke_result_t<std::decay_t<F>&>>;
  auto ex = pool.executor();
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [ex](auto handler, std::decay_t<F> f) mutable {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(ex, [f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
          Result r = detail::invoke_catching(f);
          asio::post(work,
                     [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::forward<F>(fn));
}

// A single-threaded asynchronous runtime: one io_context driven by the thread
// that calls block_on(), plus the blocking pool of that runtime.
class Runtime {
 public:
  // Fails with the OS error when the reactor or a pool thread cannot be created.
  // `pool_thread_name` names the threads of its blocking pool.
  static tl::expected<std::unique_ptr<Runtime>, std::error_code> create(
      std::string pool_thread_name = DEFAULT_POOL_THREAD_NAME, std::size_t blocking_threads = 4);

  explicit Runtime(std::string pool_thread_name = DEFAULT_POOL_THREAD_NAME, std::size_t blocking_threads = 4);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking_pool() { return pool_; }

  // Runs `main` on this thread until it completes and returns its value (an
  // exception escaping it is rethrown). Tasks still pending when it completes
  // stay queued, unfinished.
  template <class T>
  T block_on(asio::awaitable<T> main) {
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io_, std::move(main), [&](std::exception_ptr e) {
        error = e;
        done = true;
        io_.stop();
      });
    } else {
      asio::co_spawn(io_, std::move(main), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) value.emplace(std::move(v));
        done = true;
        io_.stop();
      });
    }
    io_.restart();
    io_.run();
    io_.restart();
    if (!done) throw std::logic_error("runtime main task can never complete");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

 private:
  asio::io_context io_{1};
  BlockingPool pool_;  // joined before io_ goes
};

}  // namespace qk_runtime
