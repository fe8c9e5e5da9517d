// Waiting in a test for a state that another thread, another process or the io_context
// brings about: the condition is looked at again every few milliseconds until it holds or
// the limit has passed. Header only (the standard library and Asio), so that every test
// program can use it.
//
// The limit is the time after which the test gives up and fails; it never decides a pass,
// so it is generous: a loaded machine may take many times longer than an idle one.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qk_test {

inline constexpr std::chrono::milliseconds EVENTUALLY_LIMIT{10'000};
inline constexpr std::chrono::milliseconds EVENTUALLY_STEP{2};

// Until `done()` holds or `limit` has passed, on the calling thread; whether it held. It is
// looked at once more after the limit, so a state reached during the last step counts.
// `step` is the pause between two looks (longer where a look is costly, as one that asks
// another process).
template <class Done>
bool eventually_blocking(Done&& done, std::chrono::milliseconds limit = EVENTUALLY_LIMIT,
                         std::chrono::milliseconds step = EVENTUALLY_STEP) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// The same in a coroutine: between two looks the io_context runs its other work (the
// peers, the timers), which is what brings the state about when they share its thread.
template <class Done>
asio::awaitable<bool> eventually(Done done, std::chrono::milliseconds limit = EVENTUALLY_LIMIT,
                                 std::chrono::milliseconds step = EVENTUALLY_STEP) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(step);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace qk_test
