/*
 * Turns message bodies into length-prefixed frames and back. A frame is a little-endian 32-bit
 * length followed by the body, and the limit MAX_MESSAGE is applied both when encoding and to the
 * length a peer announces. FrameDecoder takes stream bytes in pieces of any size through feed()
 * and queues each finished body for next_frame(); at the end of the stream finish() tells whether
 * it stopped between two frames.
 */
#include "qk_transport/framing/frame_codec.h"

#include <algorithm>

#include <fmt/format.h>

namespace qk_transport::framing {

std::string to_string(const FramingError& e) {
  switch (e.kind()) {
    case FramingError::Kind::OutboundTooLarge:
      return fmt::format("outbound frame {} exceeds MAX_MESSAGE", e.length());
    case FramingError::Kind::PeerTooLarge:
      return fmt::format("peer claimed frame of {} bytes (max {})", e.length(), MAX_MESSAGE);
    case FramingError::Kind::Truncated:
      return fmt::format("stream finished early ({} of {} bytes)", e.length(), e.expected());
  }
  return {};
}

std::string to_debug_string(const FramingError& e) {
  switch (e.kind()) {
    case FramingError::Kind::OutboundTooLarge:
      return fmt::format("OutboundTooLarge({})", e.length());
    case FramingError::Kind::PeerTooLarge:
      return fmt::format("PeerTooLarge({})", e.length());
    case FramingError::Kind::Truncated:
      return fmt::format("Truncated {{ in_header: {}, got: {}, expected: {} }}", e.in_header(), e.length(),
                         e.expected());
  }
  return {};
}

// A stream that ends inside a frame becomes a connection error, a length over the limit a framing
// error. Two bytes received of a five-byte body give "read frame body: stream finished early (2 of
// 5 bytes)".
TransportError to_transport_error(const FramingError& e) {
  if (e.kind() == FramingError::Kind::Truncated) {
    return TransportError::connection(
        (e.in_header() ? std::string("read frame length: ") : std::string("read frame body: ")) + to_string(e));
  }
  return TransportError::framing(to_string(e));
}

tl::expected<std::array<std::uint8_t, FRAME_HEADER_LEN>, FramingError> encode_frame_header(std::size_t body_len) {
  // Checked before the narrowing cast, which would otherwise keep only the low 32 bits of a larger
  // size and announce a wrong length.
  if (body_len > MAX_MESSAGE) return tl::unexpected(FramingError::outbound_too_large(body_len));
  const auto n = static_cast<std::uint32_t>(body_len);
  // Lowest byte first: a body of 258 bytes gives 2, 1, 0, 0, which decode_frame_length turns back
  // into 2 + 256.
  return std::array<std::uint8_t, FRAME_HEADER_LEN>{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                                    static_cast<std::uint8_t>(n >> 16),
                                                    static_cast<std::uint8_t>(n >> 24)};
}

std::uint32_t decode_frame_length(std::span<const std::uint8_t, FRAME_HEADER_LEN> h) {
  return std::uint32_t{h[0]} | (std::uint32_t{h[1]} << 8) | (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 24);
}

tl::expected<std::size_t, FramingError> check_frame_length(std::uint32_t announced) {
  if (announced > MAX_MESSAGE) return tl::unexpected(FramingError::peer_too_large(announced));
  return static_cast<std::size_t>(announced);
}

tl::expected<Bytes, FramingError> encode_frame(ByteView body) {
  auto header = encode_frame_header(body.size());
  if (!header) return tl::unexpected(header.error());
  Bytes out;
  out.reserve(FRAME_HEADER_LEN + body.size());
  out.insert(out.end(), header->begin(), header->end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

tl::expected<void, FramingError> FrameDecoder::feed(ByteView input) {
  // After a refused length the start of the next frame can't be found, so the error sticks for
  // later calls. Bodies queued before it can still be taken with next_frame().
  if (failed_) return tl::unexpected(*failed_);
  while (!input.empty()) {
    if (header_got_ < FRAME_HEADER_LEN) {
      const std::size_t take = std::min(FRAME_HEADER_LEN - header_got_, input.size());
      std::copy_n(input.begin(), take, header_.begin() + static_cast<std::ptrdiff_t>(header_got_));
      header_got_ += take;
      input = input.subspan(take);
      // The header itself may arrive split; header_got_ keeps the place until the next call.
      if (header_got_ < FRAME_HEADER_LEN) break;
      auto len = check_frame_length(decode_frame_length(header_));
      if (!len) {
        failed_ = len.error();
        return tl::unexpected(*failed_);
      }
      body_len_ = *len;
      body_.clear();
    }
    // The body grows with what arrives, not with what its prefix announced.
    const std::size_t take = std::min(body_len_ - body_.size(), input.size());
    body_.insert(body_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
    input = input.subspan(take);
    // Reached even when the input ended with the header, so a length of zero queues an empty body
    // at once instead of waiting for more bytes.
    if (body_.size() == body_len_) {
      ready_.push_back(std::move(body_));
      body_ = Bytes{};
      body_len_ = 0;
      header_got_ = 0;
    }
  }
  return {};
}

std::optional<Bytes> FrameDecoder::next_frame() {
  if (ready_.empty()) return std::nullopt;
  Bytes b = std::move(ready_.front());
  ready_.pop_front();
  return b;
}

tl::expected<void, FramingError> FrameDecoder::finish() const {
  if (failed_) return tl::unexpected(*failed_);
  // feed() resets the header count with each finished body, so zero means the stream stopped on a
  // frame boundary.
  if (header_got_ == 0) return {};
  if (header_got_ < FRAME_HEADER_LEN) {
    return tl::unexpected(FramingError::truncated(true, header_got_, FRAME_HEADER_LEN));
  }
  return tl::unexpected(FramingError::truncated(false, body_.size(), body_len_));
}

}  // namespace qk_transport::framing
