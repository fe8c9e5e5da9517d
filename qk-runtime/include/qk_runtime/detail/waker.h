// One-shot wake-up shared between a waiting coroutine and the threads that
// make it runnable (channel senders, a manual clock, a finishing task).
//
// The coroutine side (wait()) must run on a single-threaded executor or a
// strand; wake() may be called from any thread, any number of times.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qk_runtime/detail/waker_fwd.h"
#include "qk_runtime/detail/waker_list.h"

namespace qk_runtime::detail {

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  // A waker for a plain thread or a condition that is only polled.
  Waker() = default;
  explicit Waker(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Marks the waker fired and, when a coroutine is parked on it, resumes it.
  void wake() {
    std::lock_guard lock(m_);
    if (fired_) return;
    fired_ = true;
    if (timer_ != nullptr) {
      asio::post(ex_, [self = shared_from_this(), gen = generation_] {
        std::lock_guard l(self->m_);
        if (self->timer_ != nullptr && self->generation_ == gen) self->timer_->cancel();
      });
    }
  }

  bool fired() const {
    std::lock_guard lock(m_);
    return fired_;
  }

  // Re-arms the waker for another round of waiting.
  void reset() {
    std::lock_guard lock(m_);
    fired_ = false;
    ++generation_;
  }

  // Parks the calling coroutine until wake() or, when given, the real
  // steady-clock deadline. Returns true when woken, false on the deadline.
  // Throws asio::system_error(operation_aborted) when the awaiting operation
  // is cancelled (nothing has been consumed at that point).
  asio::awaitable<bool> wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    timer.expires_at(deadline ? *deadline : std::chrono::steady_clock::time_point::max());
    {
      std::lock_guard lock(m_);
      if (fired_) co_return true;
      ex_ = ex;
      timer_ = &timer;
    }
    struct Unpark {
      Waker* w;
      ~Unpark() {
        std::lock_guard lock(w->m_);
        w->timer_ = nullptr;
      }
    } unpark{this};
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A wake-up that raced with a cancellation of the awaiting operation
    // loses: the caller must not go on to take a value it cannot deliver.
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted, "wait cancelled");
    }
    std::lock_guard lock(m_);
    timer_ = nullptr;
    if (fired_) co_return true;
    if (ec == asio::error::operation_aborted) throw std::system_error(ec, "wait cancelled");
    co_return false;
  }

 private:
  mutable std::mutex m_;
  bool fired_ = false;
  std::uint64_t generation_ = 0;
  asio::any_io_executor ex_;
  asio::steady_timer* timer_ = nullptr;
};

}  // namespace qk_runtime::detail
