#pragma once

#include "qk_transport/quic/quic_error.h"

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qk_transport::quic {

class Connection;

// How a stream's data shares the connection with the data of its other streams. Streams
// with data to send take turns packet by packet, so none waits for another to drain; every
// stream of a more urgent class goes before any of a less urgent one. `Bulk` is for data
// that may take whatever the link has left (files): besides going last, it may fill only
// part of the connection's send window, so the others can always queue theirs.
enum class StreamPriority : std::uint8_t { Urgent = 0, Normal = 1, Bulk = 2 };
inline constexpr std::size_t STREAM_PRIORITY_COUNT = 3;

namespace detail {
class ConnectionImpl;
struct StreamState;
}  // namespace detail

// The sending half of a QUIC stream. Copies share one stream. Every member runs on the
// executor of the endpoint that carries the connection.
class SendStream {
 public:
  SendStream() = default;

  // Queues `data` (copied) and completes once it is queued under the connection's send
  // window; flow control decides when it leaves. Fails when the peer stopped the stream,
  // this side finished or reset it, or the connection ended.
  asio::awaitable<tl::expected<void, StreamError>> write(std::span<const std::uint8_t> data);
  // Ends the stream after the queued data (FIN).
  tl::expected<void, StreamError> finish();
  // Abandons the stream: queued data is dropped and RESET_STREAM carries `code`.
  void reset(std::uint64_t code);
  // Completes once every byte written was acknowledged by the peer,
  // or with the reason the stream or connection failed.
  asio::awaitable<tl::expected<void, StreamError>> flushed();
  // Sets how this stream's data shares the connection (`Normal` until set); takes effect
  // for data not yet sent, including data already queued.
  void set_priority(StreamPriority priority);
  StreamPriority priority() const noexcept;

  std::int64_t id() const noexcept;
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  friend class Connection;
  SendStream(std::shared_ptr<detail::ConnectionImpl> c, std::shared_ptr<detail::StreamState> s)
      : conn_(std::move(c)), state_(std::move(s)) {}
  std::shared_ptr<detail::ConnectionImpl> conn_;
  std::shared_ptr<detail::StreamState> state_;
};

// The receiving half of a QUIC stream. Copies share one stream.
class RecvStream {
 public:
  RecvStream() = default;

  // Up to `max` bytes as they arrive; `std::nullopt` at the end of the stream.
  asio::awaitable<tl::expected<std::optional<std::vector<std::uint8_t>>, StreamError>> read_some(
      std::size_t max = 65'536);
  // Everything up to the end of the stream; fails with `TooLong` as soon as more than
  // `cap` bytes arrived (the stream is then stopped).
  asio::awaitable<tl::expected<std::vector<std::uint8_t>, StreamError>> read_to_end(std::size_t cap);
  // Exactly `n` bytes; fails with `FinishedEarly` when the stream ends before.
  asio::awaitable<tl::expected<std::vector<std::uint8_t>, StreamError>> read_exact(std::size_t n);
  // Tells the peer to stop sending (STOP_SENDING with `code`); later reads fail.
  void stop(std::uint64_t code);

  std::int64_t id() const noexcept;
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  friend class Connection;
  RecvStream(std::shared_ptr<detail::ConnectionImpl> c, std::shared_ptr<detail::StreamState> s)
      : conn_(std::move(c)), state_(std::move(s)) {}
  std::shared_ptr<detail::ConnectionImpl> conn_;
  std::shared_ptr<detail::StreamState> state_;
};

// Both halves of a bidirectional stream.
struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace qk_transport::quic
