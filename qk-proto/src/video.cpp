/*
 * Builds and parses the two forms in which video travels: keyframe messages in the shared
 * versioned encoding, and datagrams that carry a fixed-size big-endian header followed by a slice
 * of a frame. A sender can size the slices with fragment_payload_size and pass the result to
 * fragment_frame, which repeats the frame's fields in each header. A receiver reads a datagram's
 * header and payload through separate functions.
 */
#include "qk_proto/video.h"

#include <algorithm>

#include <fmt/format.h>

namespace qk_proto {

namespace {

// Fills from the last byte backwards, taking the low byte each time: 0x1234 at width 2 stores 34
// at p[1], then 12 at p[0]. Higher bits that do not fit are dropped.
void put_be(std::uint8_t* p, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t get_be(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Result<KeyframeMessage> make_keyframe_message(std::uint16_t epoch, std::uint32_t frame_no, std::uint64_t timestamp,
                                              ByteView data) {
  auto bounded = Bounded<MAX_VIDEO_KEYFRAME>::create(data);
  if (!bounded) return tl::unexpected(bounded.error());
  KeyframeMessage m;
  m.epoch = epoch;
  m.frame_no = frame_no;
  m.timestamp = timestamp;
  m.data = std::move(*bounded);
  return m;
}

Bytes encode_keyframe_message(const KeyframeMessage& msg) { return encode_versioned(msg); }

Result<Bytes> encode_keyframe_message_head(std::uint16_t epoch, std::uint32_t frame_no, std::uint64_t timestamp,
                                           std::size_t size) {
  // No payload passes through Bounded here, so the cap has to be tested on the size alone.
  if (size > MAX_VIDEO_KEYFRAME) return tl::unexpected(ProtoError::too_large("Bounded", size, MAX_VIDEO_KEYFRAME));
  KeyframeMessage m;
  m.epoch = epoch;
  m.frame_no = frame_no;
  m.timestamp = timestamp;
  return encode_versioned_head(m, size);
}

Result<KeyframeMessage> decode_keyframe_message(ByteView body) { return decode_versioned<KeyframeMessage>(body); }

std::string to_debug_string(const KeyframeMessage& msg) { return debug_string(msg); }

void VideoDatagramHeader::write_to(std::span<std::uint8_t, SIZE> out) const {
  // Fields sit back to back at fixed offsets, ending at byte 20; decode_video_datagram_header must
  // use the same offsets.
  std::uint8_t* p = out.data();
  put_be(p + 0, epoch, 2);
  put_be(p + 2, frame_no, 4);
  put_be(p + 6, fragment_index, 2);
  put_be(p + 8, fragment_count, 2);
  p[10] = last_fragment;
  p[11] = reserved;
  put_be(p + 12, timestamp, 8);
}

std::array<std::uint8_t, VideoDatagramHeader::SIZE> VideoDatagramHeader::encode() const {
  std::array<std::uint8_t, SIZE> out{};
  write_to(out);
  return out;
}

Result<VideoDatagramHeader> decode_video_datagram_header(ByteView datagram) {
  if (datagram.size() < VideoDatagramHeader::SIZE) return Reader::end_of_input();
  const std::uint8_t* p = datagram.data();
  VideoDatagramHeader h;
  h.epoch = static_cast<std::uint16_t>(get_be(p + 0, 2));
  h.frame_no = static_cast<std::uint32_t>(get_be(p + 2, 4));
  h.fragment_index = static_cast<std::uint16_t>(get_be(p + 6, 2));
  h.fragment_count = static_cast<std::uint16_t>(get_be(p + 8, 2));
  h.last_fragment = p[10];
  h.reserved = p[11];
  h.timestamp = get_be(p + 12, 8);
  return h;
}

ByteView video_datagram_payload(ByteView datagram) {
  // An empty result can also mean a datagram with a header and no payload; decoding the header
  // tells the two apart.
  if (datagram.size() < VideoDatagramHeader::SIZE) return {};
  return datagram.subspan(VideoDatagramHeader::SIZE);
}

std::string to_debug_string(const VideoDatagramHeader& h) {
  return fmt::format(
      "VideoDatagramHeader {{ epoch: {}, frame_no: {}, fragment_index: {}, fragment_count: {}, "
      "last_fragment: {}, reserved: {}, timestamp: {} }}",
      h.epoch, h.frame_no, h.fragment_index, h.fragment_count, h.last_fragment, h.reserved, h.timestamp);
}

std::size_t fragment_payload_size(std::optional<std::size_t> max_datagram_size) {
  if (!max_datagram_size) return DEFAULT_FRAGMENT_PAYLOAD;
  // Without this test the unsigned subtraction below would wrap to a huge size, or give zero when
  // the two are equal.
  if (*max_datagram_size <= VideoDatagramHeader::SIZE) return 1;
  return *max_datagram_size - VideoDatagramHeader::SIZE;
}

std::size_t fragment_count_for(std::size_t n, std::size_t payload_size) {
  payload_size = std::max<std::size_t>(payload_size, 1);
  if (n == 0) return 1;
  // Rounds up without adding to n, which could overflow: 2500 bytes at 1200 give 2 plus 1, so 3.
  return n / payload_size + (n % payload_size != 0 ? 1 : 0);
}

Result<std::vector<Bytes>> fragment_frame(std::uint16_t epoch, std::uint32_t frame_no, std::uint64_t timestamp,
                                          ByteView data, std::size_t payload_size) {
  // Repeated from fragment_count_for because the offsets below use this value too.
  payload_size = std::max<std::size_t>(payload_size, 1);
  const std::size_t count = fragment_count_for(data.size(), payload_size);
  // The header stores index and count in 16 bits, so 65535 fragments is the limit.
  if (count > 0xFFFF) return tl::unexpected(ProtoError::too_large("fragments", count, 0xFFFF));

  std::vector<Bytes> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t start = i * payload_size;
    // For 2500 bytes at 1200 the lengths are 1200, 1200 and 100. Empty data yields one fragment of
    // length 0, a bare header.
    const std::size_t len = std::min(payload_size, data.size() - std::min(start, data.size()));
    VideoDatagramHeader h;
    h.epoch = epoch;
    h.frame_no = frame_no;
    h.fragment_index = static_cast<std::uint16_t>(i);
    h.fragment_count = static_cast<std::uint16_t>(count);
    h.last_fragment = (i + 1 == count) ? 1 : 0;
    h.reserved = 0;
    h.timestamp = timestamp;
    Bytes dg(VideoDatagramHeader::SIZE + len);
    h.write_to(std::span<std::uint8_t, VideoDatagramHeader::SIZE>(dg.data(), VideoDatagramHeader::SIZE));
    if (len > 0)
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(start), len, dg.begin() + VideoDatagramHeader::SIZE);
    out.push_back(std::move(dg));
  }
  return out;
}

}  // namespace qk_proto
