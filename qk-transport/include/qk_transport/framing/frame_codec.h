#pragma once

// Length-prefixed frames of the reri-to-reri streams: a 4-byte little-endian body length,
// then the body (one versioned message). Independent of any stream type: the encoder gives
// the bytes to write, the decoder takes bytes as they arrive and yields whole bodies.

#include <qk_transport/error.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace qk_transport::framing {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Largest frame body written or accepted, inclusive.
inline constexpr std::size_t MAX_MESSAGE = 2'097'152;
// Size of the length prefix.
inline constexpr std::size_t FRAME_HEADER_LEN = 4;

// A frame that breaks the framing rules.
class FramingError {
 public:
  enum class Kind {
    OutboundTooLarge,  // a body over MAX_MESSAGE was about to be written; `length` is its size
    PeerTooLarge,      // the peer announced a body over MAX_MESSAGE; `length` is the announced size
    Truncated,         // the input ended inside a frame; `length` bytes of `expected` arrived
  };

  static FramingError outbound_too_large(std::uint64_t length) {
    return FramingError(Kind::OutboundTooLarge, length, 0, false);
  }
  static FramingError peer_too_large(std::uint64_t length) {
    return FramingError(Kind::PeerTooLarge, length, 0, false);
  }
  // `in_header`: the input ended inside the length prefix rather than the body.
  static FramingError truncated(bool in_header, std::uint64_t got, std::uint64_t expected) {
    return FramingError(Kind::Truncated, got, expected, in_header);
  }

  Kind kind() const { return kind_; }
  std::uint64_t length() const { return length_; }
  std::uint64_t expected() const { return expected_; }
  bool in_header() const { return in_header_; }

  bool operator==(const FramingError&) const = default;

 private:
  FramingError(Kind k, std::uint64_t length, std::uint64_t expected, bool in_header)
      : kind_(k), length_(length), expected_(expected), in_header_(in_header) {}

  Kind kind_;
  std::uint64_t length_;
  std::uint64_t expected_;
  bool in_header_;
};

// "outbound frame {N} exceeds MAX_MESSAGE", "peer claimed frame of {N} bytes (max 2097152)",
// or for a truncated frame "stream finished early (2 of 4 bytes)".
std::string to_string(const FramingError& e);
// The variant name and its payload, e.g. PeerTooLarge(2097153).
std::string to_debug_string(const FramingError& e);

// The transport-level form: oversized frames are `Framing` errors with the texts above; a
// truncated frame is a `Connection` error behind "read frame length: " or "read frame body: ".
TransportError to_transport_error(const FramingError& e);

// The 4-byte little-endian length prefix of a body of `body_len` bytes, or OutboundTooLarge.
tl::expected<std::array<std::uint8_t, FRAME_HEADER_LEN>, FramingError> encode_frame_header(std::size_t body_len);

// Reads the little-endian length prefix.
std::uint32_t decode_frame_length(std::span<const std::uint8_t, FRAME_HEADER_LEN> header);

// Checks an announced length against MAX_MESSAGE.
tl::expected<std::size_t, FramingError> check_frame_length(std::uint32_t announced);

// One whole frame (prefix followed by the body) in a single buffer, or OutboundTooLarge.
tl::expected<Bytes, FramingError> encode_frame(ByteView body);

// Incremental frame reader. Bytes are fed as they arrive, in any split; whole bodies come out
// in order. A body buffer grows with the bytes that arrive, once its announced length has
// passed the limit.
// After an error the decoder accepts nothing more.
class FrameDecoder {
 public:
  // Consumes all of `input`. Fails (and stays failed) when a length prefix announces more than
  // MAX_MESSAGE; bodies completed before the bad prefix remain available from next_frame().
  tl::expected<void, FramingError> feed(ByteView input);

  // The oldest complete body, if any. A zero-length frame yields an empty body.
  std::optional<Bytes> next_frame();

  // The input has ended: fine when it ended between frames, Truncated otherwise.
  tl::expected<void, FramingError> finish() const;

  // Some bytes of an unfinished frame are buffered.
  bool mid_frame() const { return header_got_ > 0; }
  std::size_t ready_count() const { return ready_.size(); }

 private:
  std::array<std::uint8_t, FRAME_HEADER_LEN> header_{};
  std::size_t header_got_ = 0;  // 0..4; 4 while a body is in progress
  Bytes body_;                  // what has arrived of the body in progress
  std::size_t body_len_ = 0;    // its announced length
  std::deque<Bytes> ready_;
  std::optional<FramingError> failed_;
};

}  // namespace qk_transport::framing
