/*
 * Forwards the calls on send and receive stream handles to the connection, passing along the
 * stream's state. A handle that lacks either of the two is treated as closed: reads and writes
 * return an error, while reset, stop and set_priority do nothing. The two longer reads are loops
 * over the connection's read_some that add a size rule of their own.
 */
#include "qk_transport/quic/stream.h"

#include "quic/connection_impl.h"

namespace qk_transport::quic {

namespace {
StreamError no_stream() { return StreamError::closed(); }
}  // namespace

asio::awaitable<tl::expected<void, StreamError>> SendStream::write(std::span<const std::uint8_t> data) {
  // Copied into the coroutine so that nothing after a suspension goes through the handle. The copy
  // is made when the coroutine first runs, so the handle must live until then.
  auto conn = conn_;
  auto state = state_;
  if (!conn || !state) co_return tl::make_unexpected(no_stream());
  co_return co_await conn->write(state, data);
}

tl::expected<void, StreamError> SendStream::finish() {
  if (!conn_ || !state_) return tl::make_unexpected(no_stream());
  return conn_->finish(state_);
}

void SendStream::reset(std::uint64_t code) {
  if (conn_ && state_) conn_->reset_stream(state_, code);
}

asio::awaitable<tl::expected<void, StreamError>> SendStream::flushed() {
  auto conn = conn_;
  auto state = state_;
  if (!conn || !state) co_return tl::make_unexpected(no_stream());
  co_return co_await conn->flushed(state);
}

void SendStream::set_priority(StreamPriority priority) {
  if (conn_ && state_) conn_->set_priority(state_, priority);
}

StreamPriority SendStream::priority() const noexcept { return state_ ? state_->priority : StreamPriority::Normal; }

// QUIC stream ids are never negative, so -1 cannot be mistaken for one.
std::int64_t SendStream::id() const noexcept { return state_ ? state_->id : -1; }

asio::awaitable<tl::expected<std::optional<std::vector<std::uint8_t>>, StreamError>> RecvStream::read_some(
    std::size_t max) {
  auto conn = conn_;
  auto state = state_;
  if (!conn || !state) co_return tl::make_unexpected(no_stream());
  co_return co_await conn->read_some(state, max);
}

asio::awaitable<tl::expected<std::vector<std::uint8_t>, StreamError>> RecvStream::read_to_end(std::size_t cap) {
  auto conn = conn_;
  auto state = state_;
  if (!conn || !state) co_return tl::make_unexpected(no_stream());
  std::vector<std::uint8_t> out;
  for (;;) {
    // Ask for one byte past the cap so an overlong stream is noticed at once.
    const std::size_t room = cap - out.size() + 1;
    // With a cap of 10 and 10 bytes held, room is 1: the stream either ends here or shows itself
    // too long. One request asks for 1 MiB at most.
    auto chunk = co_await conn->read_some(state, std::min<std::size_t>(room, 1 << 20));
    if (!chunk) co_return tl::make_unexpected(chunk.error());
    // A result without a chunk marks the end of the stream, as opposed to an error.
    if (!*chunk) co_return out;
    out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
    if (out.size() > cap) {
      conn->stop_stream(state, 0);
      co_return tl::make_unexpected(StreamError::too_long(cap));
    }
  }
}

asio::awaitable<tl::expected<std::vector<std::uint8_t>, StreamError>> RecvStream::read_exact(std::size_t n) {
  auto conn = conn_;
  auto state = state_;
  if (!conn || !state) co_return tl::make_unexpected(no_stream());
  std::vector<std::uint8_t> out;
  // Reserves 1 MiB at most, so a huge n costs no memory before bytes arrive.
  out.reserve(std::min<std::size_t>(n, 1 << 20));
  while (out.size() < n) {
    // Asks only for what is missing, leaving later bytes to the next read. With n at 0 nothing is
    // read.
    auto chunk = co_await conn->read_some(state, n - out.size());
    if (!chunk) co_return tl::make_unexpected(chunk.error());
    if (!*chunk) co_return tl::make_unexpected(StreamError::finished_early(n, out.size()));
    out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
  }
  co_return out;
}

void RecvStream::stop(std::uint64_t code) {
  if (conn_ && state_) conn_->stop_stream(state_, code);
}

std::int64_t RecvStream::id() const noexcept { return state_ ? state_->id : -1; }

}  // namespace qk_transport::quic
