#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace qk_transport::quic::detail {

// Wakes every coroutine waiting on it. Single-threaded: waiters re-check their condition
// after each wake-up, so a notification that finds no waiter is simply not needed.
//
// A waiter whose operation was cancelled leaves by operation_aborted, even when a
// notification reached it first: its caller has given the operation up, so it must not go
// on to take what woke it (a stream, a connection, received bytes) and drop it unseen.
class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> wait() {
    asio::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
  }

  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace qk_transport::quic::detail
