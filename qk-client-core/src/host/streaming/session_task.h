// A task of a streaming session that the session can end: started at once on
// the given executor, abort() asks it to stop at its current wait (the wait
// throws operation_aborted inside it). Its end, by return, exception or
// abort, completes `future()`; an exception is never passed on.
//
// Dropping the handle does not stop the task; it keeps running to its end.
#pragma once

#include <utility>

#include <qk_runtime/select.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace qk_client_core::host::detail {

class SessionTask {
 public:
  SessionTask() = default;
  SessionTask(const asio::any_io_executor& ex, asio::awaitable<void> body) : task_(ex, quietly(std::move(body))) {}

  bool started() const { return task_.valid(); }
  bool done() const { return task_.is_done(); }
  void abort() { task_.abort(); }
  qk_runtime::Future<void>& future() { return task_.future(); }

 private:
  // The body's end by an exception (an abort among them) counts as its end.
  static asio::awaitable<void> quietly(asio::awaitable<void> body) {
    try {
      co_await std::move(body);
    } catch (...) {
    }
  }
  qk_runtime::AbortableFuture<void> task_;
};

}  // namespace qk_client_core::host::detail
