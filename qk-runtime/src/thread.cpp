/*
 * Starts named threads, detached or joinable, and builds a job pool on them. Both ways of starting
 * pass through name_this_thread, which also draws the thread's number, before the caller's body
 * runs. Failures come back as error codes, except in the BlockingPool constructor, which throws;
 * Runtime::create turns that back into an error code. The pool's threads all run one io_context,
 * which idle_ keeps from finishing until the pool is torn down.
 */
#include "qk_runtime/thread.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qk_runtime {

namespace {

// Constant-initialised, so it already holds 1 when main_thread_number draws from it during
// start-up.
std::atomic<std::uint64_t> next_thread_number{1};

struct ThreadStart {
  std::string name;
  UniqueFunction<void()> body;
};

void name_this_thread(const std::string& name) {
  (void)thread_number();
  if (!name.empty()) {
    // Linux allows 16 bytes including the terminator, and refuses a longer name rather than
    // cutting it.
    std::string short_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
  }
}

void* thread_entry(void* arg) {
  // Takes over the object that spawn_thread released, so it is freed when the body ends.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  name_this_thread(start->name);
  start->body();
  return nullptr;
}

// The main thread takes number 1 during static initialisation.
[[maybe_unused]] const std::uint64_t main_thread_number = thread_number();

}  // namespace

std::uint64_t thread_number() {
  // Drawn once per thread, on its first call; relaxed order is enough because only uniqueness
  // matters.
  thread_local const std::uint64_t n = next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return n;
}

std::string thread_name() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

tl::expected<void, std::error_code> spawn_thread(std::string name, UniqueFunction<void()> body,
                                                 std::size_t stack_size) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return tl::make_unexpected(std::error_code(rc, std::system_category()));
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};
  if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0)
    return tl::make_unexpected(std::error_code(rc, std::system_category()));
  if (int rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED); rc != 0)
    return tl::make_unexpected(std::error_code(rc, std::system_category()));
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(name), std::move(body)});
  pthread_t tid;
  if (int rc = pthread_create(&tid, &attr, &thread_entry, start.get()); rc != 0)
    return tl::make_unexpected(std::error_code(rc, std::system_category()));
  // The new thread owns the object now and may already have freed it, so it must not be touched
  // from here on. When pthread_create fails, start still frees it.
  start.release();
  return {};
}

tl::expected<std::thread, std::error_code> start_joined_thread(std::string name, UniqueFunction<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      name_this_thread(name);
      body();
    });
  } catch (const std::system_error& e) {
    return tl::make_unexpected(e.code());
  }
}

std::string to_string(const TaskFailure& e) {
  if (e.message.empty()) return "task panicked";
  return "task panicked with message \"" + e.message + "\"";
}

std::string to_debug_string(const TaskFailure& e) { return "Panic(\"" + e.message + "\")"; }

BlockingPool::BlockingPool(std::size_t threads, std::string thread_name)
    : io_(threads <= 1 ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT), idle_(io_.get_executor()) {
  // With no thread at all, queued work would never run, so 0 becomes 1.
  const std::size_t count = threads == 0 ? 1 : threads;
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto started = start_joined_thread(thread_name, [this] { io_.run(); });
    if (!started) {
      // The destructor does not run when the constructor throws, and destroying a joinable
      // std::thread terminates the process, so the threads already started are joined here.
      finish_and_join();
      throw std::system_error(started.error(), "blocking pool thread");
    }
    threads_.push_back(std::move(*started));
  }
}

BlockingPool::~BlockingPool() { finish_and_join(); }

// Each thread leaves io_.run() once no work is left.
void BlockingPool::finish_and_join() {
  // Dropping the work guard, unlike stopping io_, lets jobs already queued run to their end before
  // the joins return.
  idle_.reset();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

Runtime::Runtime(std::string pool_thread_name, std::size_t blocking_threads)
    : pool_(blocking_threads, std::move(pool_thread_name)) {}

tl::expected<std::unique_ptr<Runtime>, std::error_code> Runtime::create(std::string pool_thread_name,
                                                                        std::size_t blocking_threads) {
  try {
    return std::make_unique<Runtime>(std::move(pool_thread_name), blocking_threads);
  } catch (const std::system_error& e) {
    return tl::make_unexpected(e.code());
  }
}

}  // namespace qk_runtime
