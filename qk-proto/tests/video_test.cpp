/*
 * Covers the two ways a video frame travels. A keyframe message is a versioned, varint-encoded
 * body with a cap on its data, and can also be written as a head followed by the data. Datagrams
 * instead start with a fixed 20-byte big-endian header, and a frame is cut into numbered fragments
 * that must join to the original bytes. Size limits and short inputs are tested at the exact
 * boundary.
 */
#include <gtest/gtest.h>

#include "support/proto_test_util.h"

namespace qk_proto {
namespace {

using namespace qk_proto::testing;

// The body has no variant index: after version 2 come epoch 0, frame 7, the timestamp as a varint,
// and the data behind its length 3.
TEST(KeyframeMessage, RoundTripAndLayout) {
  auto m = make_keyframe_message(0, 7, 1'700'000'000'000'000ull, str("IDR"));
  ASSERT_TRUE(m);
  const Bytes b = encode_keyframe_message(*m);
  EXPECT_EQ(hex(b), hex(cat({{0x02, 0x00, 0x07}, varint(1'700'000'000'000'000ull), {0x03}, str("IDR")})));
  auto back = decode_keyframe_message(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *m);
  EXPECT_EQ(to_debug_string(*m),
            "KeyframeMessage { epoch: 0, frame_no: 7, timestamp: 1700000000000000, data: "
            "Bounded<1048576>(3 bytes) }");
}

// Tests the cap once on creation and once on decoding. The two report different errors: creation
// gives the actual and allowed sizes, decoding the general invalid-data error.
TEST(KeyframeMessage, DataCapIsOneMebibyte) {
  const Bytes exact(MAX_VIDEO_KEYFRAME, 0x65);
  auto ok = make_keyframe_message(0, 1, 2, exact);
  ASSERT_TRUE(ok);
  auto decoded = decode_keyframe_message(encode_keyframe_message(*ok));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->data.size(), MAX_VIDEO_KEYFRAME);

  const Bytes over(MAX_VIDEO_KEYFRAME + 1, 0x65);
  auto too_big = make_keyframe_message(0, 1, 2, over);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), ProtoError::too_large("Bounded", MAX_VIDEO_KEYFRAME + 1, MAX_VIDEO_KEYFRAME));

  // Written by hand because make_keyframe_message refuses this size. Epoch 0, frame 1 and
  // timestamp 2 take one byte each.
  Bytes body{0x02, 0x00, 0x01, 0x02};
  Writer(body).bytes(over);
  EXPECT_EQ(decode_keyframe_message(body).error(), ProtoError::deserialize(DECODE_INVALID));
  body[0] = 0x03;  // also another version: the decoding error still wins
  EXPECT_EQ(decode_keyframe_message(body).error(), ProtoError::deserialize(DECODE_INVALID));
}

// The head written before an access unit, with the unit after it, is byte for byte the
// message's encoding: sizes around the length's varint steps and the cap.
TEST(KeyframeMessage, HeadThenDataIsTheEncodedMessage) {
  // A length of 127 takes one byte and 128 two; 16383 takes two and 16384 three. A head that got
  // the length's width wrong would move all the data after it.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{127}, std::size_t{128}, std::size_t{16'383},
                              std::size_t{16'384}, MAX_VIDEO_KEYFRAME}) {
    SCOPED_TRACE(n);
    Bytes unit(n);
    // A changing pattern reveals a lost or shifted byte, which a constant fill could hide.
    for (std::size_t i = 0; i < n; ++i) unit[i] = static_cast<std::uint8_t>(i * 7);
    // Epoch and frame number are at their largest values, so they use their widest forms, three
    // and five bytes.
    auto head = encode_keyframe_message_head(65'535, 0xFFFF'FFFFu, 1'700'000'000'000'000ull, n);
    ASSERT_TRUE(head);
    Bytes joined = *head;
    joined.insert(joined.end(), unit.begin(), unit.end());
    EXPECT_EQ(joined,
              encode_keyframe_message(*make_keyframe_message(65'535, 0xFFFF'FFFFu, 1'700'000'000'000'000ull, unit)));
  }
  // The head function checks the length itself, since the data does not pass through a bounded
  // type on this path.
  EXPECT_EQ(encode_keyframe_message_head(0, 1, 2, MAX_VIDEO_KEYFRAME + 1).error(),
            ProtoError::too_large("Bounded", MAX_VIDEO_KEYFRAME + 1, MAX_VIDEO_KEYFRAME));
}

// encode_versioned writes the version it is given, which allows a well-formed body with version 1.
// decode_keyframe_message then refuses it.
TEST(KeyframeMessage, OtherVersionRefused) {
  auto m = *make_keyframe_message(0, 1, 2, str("x"));
  auto b = encode_versioned(Versioned<KeyframeMessage>{1, m});
  EXPECT_EQ(to_string(decode_keyframe_message(b).error()), "protocol version mismatch: peer=1, ours=2");
}

// Unlike the varint messages, this header has fixed offsets. Epoch takes 2 bytes, frame number 4,
// index and count 2 each, the last flag and the reserved byte 1 each, and the timestamp 8, for 20
// in total.
TEST(VideoDatagramHeader, BigEndianLayout) {
  const std::uint64_t t = 0x0102'0304'0506'0708ull;
  VideoDatagramHeader h{0, 1, 0, 2, 0, 0, t};
  const auto bytes = h.encode();
  const Bytes expected{0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,
                       0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(hex(Bytes(bytes.begin(), bytes.end())), hex(expected));

  // Each wide field holds differing bytes, so a wrong order inside a field or a swap between
  // fields shows up in the comparison.
  VideoDatagramHeader all{0xA1B2, 0xC3D4E5F6, 0x0102, 0x0304, 1, 0, 0xFFEE'DDCC'BBAA'9988ull};
  auto enc = all.encode();
  Bytes dg(enc.begin(), enc.end());
  dg.push_back(0x42);
  auto back = decode_video_datagram_header(dg);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
  EXPECT_EQ(hex(Bytes(video_datagram_payload(dg).begin(), video_datagram_payload(dg).end())), "42 ");

  // One byte less than a header. Decoding reports end of input, while asking for the payload gives
  // an empty view.
  Bytes short_dg(19, 0);
  EXPECT_EQ(decode_video_datagram_header(short_dg).error(), ProtoError::deserialize(DECODE_END_OF_INPUT));
  EXPECT_TRUE(video_datagram_payload(short_dg).empty());
  // Twenty bytes are enough even with a fragment count of 0: the decoder checks the length, not
  // whether the fields agree.
  EXPECT_TRUE(decode_video_datagram_header(Bytes(20, 0)));
}

// The payload is the datagram size minus the 20-byte header, and at least 1. At 20 or below, a
// plain subtraction would give 0 or wrap around. Without a known size the result is 1180, the same
// as for 1200.
TEST(VideoFragments, PayloadSize) {
  EXPECT_EQ(fragment_payload_size(1200), 1180u);
  EXPECT_EQ(fragment_payload_size(21), 1u);
  EXPECT_EQ(fragment_payload_size(20), 1u);
  EXPECT_EQ(fragment_payload_size(0), 1u);
  EXPECT_EQ(fragment_payload_size(std::nullopt), 1180u);
}

// At 1180 bytes per fragment, 2360 bytes give two full fragments with no empty third, and 2361
// give a third holding one byte. An empty frame still produces one datagram, consisting of a
// header alone.
TEST(VideoFragments, CutsFramesWithoutEmptyTrailer) {
  struct Case {
    std::size_t n;
    std::size_t count;
    std::size_t last_len;
  };
  const Case cases[] = {{2360, 2, 1180}, {2361, 3, 1}, {1, 1, 1}, {1180, 1, 1180}, {0, 1, 0}};
  for (const auto& c : cases) {
    Bytes data(c.n);
    for (std::size_t i = 0; i < c.n; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    auto frags = fragment_frame(0, 9, 1234, data, 1180);
    ASSERT_TRUE(frags);
    ASSERT_EQ(frags->size(), c.count) << c.n;
    Bytes joined;
    for (std::size_t i = 0; i < frags->size(); ++i) {
      const Bytes& dg = (*frags)[i];
      auto h = decode_video_datagram_header(dg);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->epoch, 0);
      EXPECT_EQ(h->frame_no, 9u);
      EXPECT_EQ(h->fragment_index, i);
      EXPECT_EQ(h->fragment_count, c.count);
      // Only the final fragment carries the flag, so its index is always one below the count.
      EXPECT_EQ(h->last_fragment, i + 1 == c.count ? 1 : 0);
      EXPECT_EQ(h->reserved, 0);
      EXPECT_EQ(h->timestamp, 1234u);
      auto p = video_datagram_payload(dg);
      joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ((*frags).back().size() - VideoDatagramHeader::SIZE, c.last_len);
    // Payloads appended in index order must restore the frame exactly.
    EXPECT_EQ(joined, data);
  }
  // With the smallest payload size each byte gets its own datagram, so three bytes give three.
  auto one_byte = fragment_frame(0, 1, 0, Bytes(3, 1), fragment_payload_size(20));
  ASSERT_TRUE(one_byte);
  EXPECT_EQ(one_byte->size(), 3u);
}

// Index and count are 16-bit header fields, so 65535 is the largest count they can state. One more
// is refused outright, since a truncated count would read as 0.
TEST(VideoFragments, RefusesMoreThan65535Fragments) {
  EXPECT_TRUE(fragment_frame(0, 1, 0, Bytes(65'535, 0), 1));
  auto over = fragment_frame(0, 1, 0, Bytes(65'536, 0), 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ProtoError::too_large("fragments", 65'536, 65'535));
}

}  // namespace
}  // namespace qk_proto
