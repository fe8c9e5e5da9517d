#pragma once

// Reading and writing frames on a stream. The stream type is a template parameter: anything
// with the two awaitable operations below works, the QUIC stream as well as in-memory fakes.
//
//   s.read_some(std::span<std::uint8_t> buf)  -> asio::awaitable<tl::expected<std::size_t, E>>
//       reads at least one byte into buf, or 0 bytes when the peer has finished the stream;
//     or, as the QUIC receive stream offers it,
//   s.read_some(std::size_t max) -> asio::awaitable<tl::expected<std::optional<Bytes>, E>>
//       up to max bytes as they arrive, no value when the peer has finished the stream;
//   s.write(std::span<const std::uint8_t> b)   -> asio::awaitable<tl::expected<void, E>>
//       completes once all of b has been accepted.
//
// E is the stream's error: a text, or any type with a to_string found by argument-dependent
// lookup. Every operation reads or writes exactly one frame and keeps no state between calls;
// abandoning one between suspensions releases its buffer. One reader at a time per receive
// side; a writer must hold the send side for a whole write_frame (it writes prefix and body
// separately).

#include <qk_transport/error.h>
#include <qk_transport/framing/frame_codec.h>

#include <qk_proto/version.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace qk_transport::framing {

template <class S>
concept SpanReadStream = requires(S& s, std::span<std::uint8_t> buf) {
  {s.read_some(buf)};
};

template <class S>
concept ChunkReadStream = !SpanReadStream<S> && requires(S & s, std::size_t max) {
  {s.read_some(max)};
};

template <class S>
concept FrameReadStream = SpanReadStream<S> || ChunkReadStream<S>;

template <class S>
concept FrameWriteStream = requires(S& s, std::span<const std::uint8_t> b) {
  {s.write(b)};
};

namespace detail {

// What a frame body grows by before its bytes arrive (it then doubles with what has come).
inline constexpr std::size_t FRAME_READ_STEP = 16 * 1024;

template <class E>
std::string stream_error_text(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string>) {
    return std::string(e);
  } else {
    using std::to_string;
    return to_string(e);
  }
}

// Reads until `buf` is full. Returns the number of bytes read, which is less than the buffer
// only when the stream ended; a stream failure is returned as its text.
template <FrameReadStream S>
asio::awaitable<tl::expected<std::size_t, std::string>> read_full(S& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    if constexpr (SpanReadStream<S>) {
      auto n = co_await s.read_some(buf.subspan(got));
      if (!n) co_return tl::unexpected(stream_error_text(n.error()));
      if (*n == 0) break;
      got += *n;
    } else {
      auto chunk = co_await s.read_some(buf.size() - got);
      if (!chunk) co_return tl::unexpected(stream_error_text(chunk.error()));
      if (!*chunk) break;
      const auto& data = **chunk;
      const std::size_t n = std::min(data.size(), buf.size() - got);
      std::copy_n(data.begin(), n, buf.begin() + static_cast<std::ptrdiff_t>(got));
      got += n;
    }
  }
  co_return got;
}

}  // namespace detail

// Writes one frame around an already encoded body, which must stay valid until the write
// completes.
template <FrameWriteStream S>
asio::awaitable<tl::expected<void, TransportError>> write_frame_bytes(S& s, ByteView body) {
  auto header = encode_frame_header(body.size());
  if (!header) co_return tl::unexpected(to_transport_error(header.error()));
  auto wrote_len = co_await s.write(std::span<const std::uint8_t>(*header));
  if (!wrote_len) {
    co_return tl::unexpected(
        TransportError::connection("write frame length: " + detail::stream_error_text(wrote_len.error())));
  }
  auto wrote_body = co_await s.write(body);
  if (!wrote_body) {
    co_return tl::unexpected(
        TransportError::connection("write frame: " + detail::stream_error_text(wrote_body.error())));
  }
  co_return tl::expected<void, TransportError>{};
}

// Writes one frame whose body is `head` followed by `tail` (a message encoded up to a large
// payload, then the payload itself), so the payload is never copied into one body first. Both
// must stay valid until the write completes.
template <FrameWriteStream S>
asio::awaitable<tl::expected<void, TransportError>> write_frame_parts(S& s, ByteView head, ByteView tail) {
  auto header = encode_frame_header(head.size() + tail.size());
  if (!header) co_return tl::unexpected(to_transport_error(header.error()));
  const std::array<ByteView, 3> parts{ByteView(*header), head, tail};
  for (const ByteView part : parts) {
    if (part.empty()) continue;
    auto wrote = co_await s.write(part);
    if (!wrote) {
      co_return tl::unexpected(TransportError::connection("write frame: " + detail::stream_error_text(wrote.error())));
    }
  }
  co_return tl::expected<void, TransportError>{};
}

namespace detail {
// Owns the encoded body for the duration of the write.
template <FrameWriteStream S>
asio::awaitable<tl::expected<void, TransportError>> write_owned_frame(S& s, Bytes body) {
  co_return co_await write_frame_bytes(s, body);
}
}  // namespace detail

// Encodes the message behind the protocol version and writes it as one frame. The message is
// encoded at the call, so it need not outlive the returned awaitable; the stream must. The
// send side stays open.
template <class M, FrameWriteStream S>
asio::awaitable<tl::expected<void, TransportError>> write_frame(S& s, const M& message) {
  return detail::write_owned_frame(s, qk_proto::encode_versioned(message));
}

// Reads one frame's body. No body (an empty optional) means the stream ended cleanly before
// the frame began.
template <FrameReadStream S>
asio::awaitable<tl::expected<std::optional<Bytes>, TransportError>> read_frame_bytes(S& s) {
  using R = tl::expected<std::optional<Bytes>, TransportError>;
  std::array<std::uint8_t, FRAME_HEADER_LEN> header{};
  auto got = co_await detail::read_full(s, header);
  if (!got) co_return tl::unexpected(TransportError::connection("read frame length: " + got.error()));
  if (*got == 0) co_return R{std::nullopt};
  if (*got < FRAME_HEADER_LEN) {
    co_return tl::unexpected(to_transport_error(FramingError::truncated(true, *got, FRAME_HEADER_LEN)));
  }
  auto len = check_frame_length(decode_frame_length(header));
  if (!len) co_return tl::unexpected(to_transport_error(len.error()));

  // The body grows as its bytes arrive: a header alone announces a length but holds no
  // more than the first step, however many streams send one.
  Bytes body;
  while (body.size() < *len) {
    const std::size_t got = body.size();
    if constexpr (SpanReadStream<S>) {
      body.resize(got + std::min(*len - got, std::max(detail::FRAME_READ_STEP, got)));
      auto n = co_await s.read_some(std::span<std::uint8_t>(body).subspan(got));
      if (!n)
        co_return tl::unexpected(
            TransportError::connection("read frame body: " + detail::stream_error_text(n.error())));
      body.resize(got + *n);
      if (*n == 0) break;
    } else {
      auto chunk = co_await s.read_some(*len - got);
      if (!chunk) {
        co_return tl::unexpected(
            TransportError::connection("read frame body: " + detail::stream_error_text(chunk.error())));
      }
      if (!*chunk) break;
      const auto& data = **chunk;
      body.insert(body.end(), data.begin(),
                  data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), *len - got)));
    }
  }
  if (body.size() < *len) {
    co_return tl::unexpected(to_transport_error(FramingError::truncated(false, body.size(), *len)));
  }
  co_return R{std::move(body)};
}

// Decodes one body as a versioned message of type M.
template <class M>
tl::expected<M, TransportError> decode_frame_body(ByteView body) {
  auto m = qk_proto::decode_versioned<M>(body);
  if (!m) return tl::unexpected(TransportError(m.error()));
  return std::move(*m);
}

// Reads one frame and decodes it as M; an empty optional at a clean end of stream.
template <class M, FrameReadStream S>
asio::awaitable<tl::expected<std::optional<M>, TransportError>> read_frame(S& s) {
  using R = tl::expected<std::optional<M>, TransportError>;
  auto body = co_await read_frame_bytes(s);
  if (!body) co_return tl::unexpected(std::move(body.error()));
  if (!*body) co_return R{std::nullopt};
  auto m = decode_frame_body<M>(**body);
  if (!m) co_return tl::unexpected(std::move(m.error()));
  co_return R{std::move(*m)};
}

}  // namespace qk_transport::framing
