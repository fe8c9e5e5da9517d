/*
 * Suspends a coroutine until its clock reaches the deadline, on an asio timer when the clock gives
 * a real deadline and otherwise on a waker registered with the clock.
 */
#include "qk_runtime/sleep.h"

#include <memory>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qk_runtime/detail/waker.h"

namespace qk_runtime {

asio::awaitable<void> sleep_until(Clock& clock, SteadyTime deadline) {
  auto ex = co_await asio::this_coro::executor;
  if (auto real = clock.real_deadline(deadline)) {
    asio::steady_timer t(ex);
    t.expires_at(*real);
    co_await t.async_wait(asio::use_awaitable);
    co_return;
  }
  auto waker = std::make_shared<detail::Waker>(ex);
  for (;;) {
    if (clock.now() >= deadline) co_return;
    // Reset comes before registering, so that a wake arriving ahead of the wait is not erased.
    waker->reset();
    clock.add_timer_waker(deadline, waker);
    // Unregisters the waker after each wait, and also when the coroutine is destroyed while
    // suspended.
    struct Remove {
      Clock& c;
      detail::WakerPtr w;
      ~Remove() { c.remove_timer_waker(w); }
    } remove{clock, waker};
    co_await waker->wait(std::nullopt);
  }
}

asio::awaitable<void> sleep_for(Clock& clock, std::chrono::nanoseconds d) {
  // The body starts on first resumption, so d counts from there and not from the call.
  co_await sleep_until(clock, clock.now() + std::chrono::duration_cast<SteadyTime::duration>(d));
}

}  // namespace qk_runtime
