// Video stream records: the keyframe message of the keyframe stream and the 20-byte
// big-endian header of every video datagram fragment, with the fragmentation rules.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qk_proto/version.h"

namespace qk_proto {

// Largest keyframe access unit, inclusive.
inline constexpr std::size_t MAX_VIDEO_KEYFRAME = 1'048'576;
// Fragment payload size when the connection reports no datagram limit.
inline constexpr std::size_t DEFAULT_FRAGMENT_PAYLOAD = 1'180;

// One whole keyframe, one per frame on the keyframe stream. Encoded as a record (no
// variant index) behind the version.
struct KeyframeMessage {
  std::uint16_t epoch = 0;
  std::uint32_t frame_no = 0;
  std::uint64_t timestamp = 0;  // host wall clock, microseconds since the Unix epoch
  Bounded<MAX_VIDEO_KEYFRAME> data;

  static constexpr std::string_view NAME = "KeyframeMessage";
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("epoch", s.epoch);
    f("frame_no", s.frame_no);
    f("timestamp", s.timestamp);
    f("data", s.data);
  }
  bool operator==(const KeyframeMessage&) const = default;
};

// Builds a keyframe message; an access unit over MAX_VIDEO_KEYFRAME fails with TooLarge
// {"Bounded", length, 1048576}.
Result<KeyframeMessage> make_keyframe_message(std::uint16_t epoch, std::uint32_t frame_no, std::uint64_t timestamp,
                                              ByteView data);

Bytes encode_keyframe_message(const KeyframeMessage& msg);
// The encoded keyframe message up to its data: followed by the `size` bytes of the access
// unit it is the encoding of make_keyframe_message's message. Over MAX_VIDEO_KEYFRAME fails
// as make_keyframe_message does.
Result<Bytes> encode_keyframe_message_head(std::uint16_t epoch, std::uint32_t frame_no, std::uint64_t timestamp,
                                           std::size_t size);
Result<KeyframeMessage> decode_keyframe_message(ByteView body);
std::string to_debug_string(const KeyframeMessage& msg);

// The first 20 bytes of every video datagram; all fields big-endian.
struct VideoDatagramHeader {
  static constexpr std::size_t SIZE = 20;

  std::uint16_t epoch = 0;           // bytes 0-1
  std::uint32_t frame_no = 0;        // bytes 2-5
  std::uint16_t fragment_index = 0;  // bytes 6-7, from 0
  std::uint16_t fragment_count = 0;  // bytes 8-9, at least 1
  std::uint8_t last_fragment = 0;    // byte 10: 1 in the fragment with index count - 1
  std::uint8_t reserved = 0;         // byte 11: 0
  std::uint64_t timestamp = 0;       // bytes 12-19

  std::array<std::uint8_t, SIZE> encode() const;
  void write_to(std::span<std::uint8_t, SIZE> out) const;

  bool operator==(const VideoDatagramHeader&) const = default;
};

// Reads the header from the front of a datagram; fewer than 20 bytes is end of input.
Result<VideoDatagramHeader> decode_video_datagram_header(ByteView datagram);
// Everything after the header (empty when the datagram is only a header or too short).
ByteView video_datagram_payload(ByteView datagram);
std::string to_debug_string(const VideoDatagramHeader& h);

// The fragment payload size for a connection's maximum datagram size: M - 20, at least 1;
// DEFAULT_FRAGMENT_PAYLOAD when there is none.
std::size_t fragment_payload_size(std::optional<std::size_t> max_datagram_size);

// Number of fragments of an access unit of n bytes: 1 for an empty one, else ceil(n / p).
std::size_t fragment_count_for(std::size_t n, std::size_t payload_size);

// Cuts a delta frame into datagrams (header plus payload each), in index order. A frame
// that would need more than 65,535 fragments cannot be numbered and fails with TooLarge
// {"fragments", count, 65535}. payload_size 0 is treated as 1.
Result<std::vector<Bytes>> fragment_frame(std::uint16_t epoch, std::uint32_t frame_no, std::uint64_t timestamp,
                                          ByteView data, std::size_t payload_size);

}  // namespace qk_proto
