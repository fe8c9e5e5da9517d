// A task of a streaming session that the session can end: started at once on
// the given executor, abort() asks it to stop at its current wait (the wait
// throws operation_aborted inside it). Its end, by return, exception or
// abort, completes `future()`; an exception is never passed on.
//
// Dropping the handle does not stop the task; it keeps running to its end.
#pragma once

#include <memory>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <qk_runtime/select.h>

namespace qk_client_core::host::detail {

class SessionTask {
 public:
  SessionTask() = default;
  SessionTask(const asio::any_io_executor& ex, asio::awaitable<void> body)
      : signal_(std::make_shared<asio::cancellation_signal>()),
        state_(std::make_shared<qk_runtime::detail::FutureState<void>>()) {
    future_ = qk_runtime::Future<void>(state_);
    asio::co_spawn(ex, std::move(body),
                   asio::bind_cancellation_slot(signal_->slot(), [st = state_, keep = signal_](std::exception_ptr) {
                     st->finish(nullptr, std::monostate{});
                   }));
  }

  bool started() const { return state_ != nullptr; }
  bool done() const { return state_ == nullptr || future_.is_done(); }
  void abort() {
    if (!done()) signal_->emit(asio::cancellation_type::terminal);
  }
  qk_runtime::Future<void>& future() { return future_; }

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
  std::shared_ptr<qk_runtime::detail::FutureState<void>> state_;
  qk_runtime::Future<void> future_;
};

}  // namespace qk_client_core::host::detail
