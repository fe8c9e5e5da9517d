// One read of the next control frame that can be raced with other sources.
//
//   ControlRead read(co_await asio::this_coro::executor, control.recv);
//   auto got = co_await qk_runtime::select(rng, read.future(), commands, deadline);
//   if (got.index() != 0) co_await read.abandon();
#pragma once

#include <optional>

#include <qk_proto/control.h>
#include <qk_runtime/select.h>
#include <qk_transport/error.h>
#include <qk_transport/quic/stream.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace qk_client_core {

using ControlReadResult = tl::expected<std::optional<qk_proto::ControlMessage>, qk_transport::TransportError>;

// One read of the next control frame, started at once on its own coroutine so
// that it can be raced with other sources by qk_runtime::select (its `future`).
// abandon() cancels it if it is still running and waits briefly (real time) for
// it to let go of the stream, so that nothing keeps reading behind the caller's
// back; whatever it had read is dropped. Dropping the handle cancels it too,
// without waiting.
class ControlRead {
 public:
  ControlRead(const asio::any_io_executor& ex, qk_transport::quic::RecvStream recv);
  ControlRead(const ControlRead&) = delete;
  ControlRead& operator=(const ControlRead&) = delete;
  ~ControlRead();

  qk_runtime::Future<ControlReadResult>& future() { return read_.future(); }
  asio::awaitable<void> abandon();

 private:
  qk_runtime::AbortableFuture<ControlReadResult> read_;
};

}  // namespace qk_client_core
