#include "qk_transport/rpc.h"

#include <qk_crypto/secret_bytes.h>
#include <qk_runtime/sleep.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

// GCC 12 pairs the inlined aligned_alloc of Asio's coroutine-frame allocator with the frame's
// operator delete and warns, although that operator frees with the matching function.

namespace qk_transport {

namespace {

// Releases an exchange's stream when the exchange ends, however it ends (including a
// caller abandoning it between suspensions): the receive side is stopped and the send
// side finished unless that already happened.
class StreamRelease {
 public:
  explicit StreamRelease(quic::BiStream& stream) : stream_(stream) {}
  StreamRelease(const StreamRelease&) = delete;
  StreamRelease& operator=(const StreamRelease&) = delete;
  ~StreamRelease() {
    if (!finished_) (void)stream_.send.finish();
    stream_.recv.stop(0);
  }
  void mark_finished() noexcept { finished_ = true; }

 private:
  quic::BiStream& stream_;
  bool finished_ = false;
};

// Overwrites a buffer with zeros when it goes: requests and replies can carry passwords,
// one-time codes and session tokens.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;
  ~WipedOnExit() { qk_crypto::wipe(std::span<std::uint8_t>(bytes_)); }

 private:
  std::vector<std::uint8_t>& bytes_;
};

TransportError connection_error(const char* step, const quic::StreamError& e) {
  return TransportError::connection(std::string(step) + rpc_stream_error_text(e));
}

// Runs `operation` until it ends or `deadline` passes on `clock`, whichever comes first; the
// other one is cancelled. Empty when the deadline came first.
template <class T>
asio::awaitable<std::optional<T>> before_deadline(asio::awaitable<T> operation, qk_runtime::Clock& clock,
                                                  qk_runtime::SteadyTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto timer = qk_runtime::sleep_until(clock, deadline);
  auto raced = co_await (std::move(operation) || std::move(timer));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

asio::awaitable<bool> answer_to_end(quic::SendStream stream, qk_proto::HomebaseMessage answer) {
  co_await host_rpc(std::move(stream), std::move(answer));
  co_return true;
}

TransportError timed_out(std::string_view context) {
  return TransportError::connection(std::string(context) + ": timed out");
}

}  // namespace

std::string rpc_stream_error_text(const quic::StreamError& error) {
  if (error.kind == quic::StreamError::Kind::TooLong) return "stream too long";
  return quic::to_string(error);
}

asio::awaitable<tl::expected<std::vector<std::uint8_t>, TransportError>> read_rpc_message(quic::RecvStream stream) {
  auto bytes = co_await stream.read_to_end(MAX_RPC_MESSAGE);
  if (!bytes) co_return tl::make_unexpected(TransportError::connection(rpc_stream_error_text(bytes.error())));
  co_return std::move(*bytes);
}

asio::awaitable<tl::expected<qk_proto::HomebaseMessage, TransportError>> send_rpc(quic::Connection connection,
                                                                                  qk_proto::HomebaseMessage request) {
  auto opened = co_await connection.open_bi();
  if (!opened) co_return tl::make_unexpected(connection_error("open stream: ", opened.error()));
  quic::BiStream stream = std::move(*opened);
  StreamRelease release(stream);

  {
    // Encoding into a growable buffer cannot fail: every field's cap holds by
    // construction. The request is dropped as soon as it is on the stream.
    std::vector<std::uint8_t> encoded = qk_proto::encode_homebase_message(request);
    WipedOnExit wiped(encoded);
    request = qk_proto::HomebaseMessage{};
    auto written = co_await stream.send.write(encoded);
    if (!written) co_return tl::make_unexpected(connection_error("send rpc: ", written.error()));
  }

  auto finished = stream.send.finish();
  release.mark_finished();
  if (!finished) co_return tl::make_unexpected(connection_error("finish stream: ", finished.error()));

  auto reply = co_await stream.recv.read_to_end(MAX_RPC_MESSAGE);
  if (!reply) co_return tl::make_unexpected(connection_error("read reply: ", reply.error()));
  WipedOnExit wiped_reply(*reply);

  auto decoded = qk_proto::decode_homebase_message(*reply);
  if (!decoded) co_return tl::make_unexpected(TransportError(decoded.error()));
  co_return std::move(*decoded);
}

asio::awaitable<void> host_rpc(quic::SendStream stream, qk_proto::HomebaseMessage answer) {
  std::vector<std::uint8_t> encoded = qk_proto::encode_homebase_message(answer);
  WipedOnExit wiped(encoded);
  auto written = co_await stream.write(encoded);
  (void)written;  // a homebase that reset or stopped the stream simply gets no answer
  (void)stream.finish();
  co_return;
}

asio::awaitable<tl::expected<qk_proto::HomebaseMessage, TransportError>> send_rpc_within(
    quic::Connection connection, qk_proto::HomebaseMessage request, qk_runtime::Clock& clock,
    std::chrono::nanoseconds limit, std::string_view context) {
  const auto deadline = clock.now() + limit;
  auto exchange = send_rpc(std::move(connection), std::move(request));
  auto done = co_await before_deadline(std::move(exchange), clock, deadline);
  if (!done) co_return tl::make_unexpected(timed_out(context));
  co_return std::move(*done);
}

asio::awaitable<void> host_rpc_within(quic::SendStream stream, qk_proto::HomebaseMessage answer,
                                      qk_runtime::Clock& clock, std::chrono::nanoseconds limit) {
  const auto deadline = clock.now() + limit;
  auto answering = answer_to_end(std::move(stream), std::move(answer));
  (void)co_await before_deadline(std::move(answering), clock, deadline);
}

asio::awaitable<tl::expected<std::vector<std::uint8_t>, TransportError>> read_rpc_message_within(
    quic::RecvStream stream, qk_runtime::Clock& clock, std::chrono::nanoseconds limit, std::string_view context) {
  const auto deadline = clock.now() + limit;
  auto reading = read_rpc_message(std::move(stream));
  auto done = co_await before_deadline(std::move(reading), clock, deadline);
  if (!done) co_return tl::make_unexpected(timed_out(context));
  co_return std::move(*done);
}

}  // namespace qk_transport
