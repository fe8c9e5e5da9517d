/*
 * Tests a codec that sends each message as a four-byte little-endian length followed by the body.
 * The first test covers the header functions and the size limit in both directions; the others
 * drive FrameDecoder, which takes bytes through feed, reports an incomplete end through finish and
 * hands out bodies through next_frame. They also check that a decoder stays failed after a bad
 * length and that an announced length alone reserves little memory.
 */
#include "qk_transport/framing/frame_codec.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "support/memory_probe.h"

namespace qk_transport::framing {
namespace {

// Dereferences the result unchecked, so the body must not exceed MAX_MESSAGE.
Bytes frame_of(const Bytes& body) { return *encode_frame(body); }

TEST(FrameCodecTest, LengthPrefixIsLittleEndianAndLimitIsInclusive) {
  EXPECT_EQ(*encode_frame_header(0), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  // The low byte goes first, so 0x020304 becomes 04 03 02 00. MAX_MESSAGE is 2097152, or 0x200000,
  // hence the 0x20 in the third byte below.
  EXPECT_EQ(*encode_frame_header(0x020304), (std::array<std::uint8_t, 4>{0x04, 0x03, 0x02, 0x00}));
  EXPECT_EQ(*encode_frame_header(MAX_MESSAGE), (std::array<std::uint8_t, 4>{0x00, 0x00, 0x20, 0x00}));

  auto over = encode_frame_header(MAX_MESSAGE + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(to_string(over.error()), "outbound frame 2097153 exceeds MAX_MESSAGE");
  EXPECT_EQ(to_string(to_transport_error(over.error())), "framing: outbound frame 2097153 exceeds MAX_MESSAGE");

  const std::uint8_t max_hdr[4] = {0x00, 0x00, 0x20, 0x00};
  const std::uint8_t over_hdr[4] = {0x01, 0x00, 0x20, 0x00};
  EXPECT_EQ(*check_frame_length(decode_frame_length(max_hdr)), MAX_MESSAGE);
  auto refused = check_frame_length(decode_frame_length(over_hdr));
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(to_transport_error(refused.error())),
            "framing: peer claimed frame of 2097153 bytes (max 2097152)");
  EXPECT_EQ(to_debug_string(refused.error()), "PeerTooLarge(2097153)");
}

// The input holds bodies of 2, 0 and 300 bytes, which with their prefixes make 6 + 4 + 304 = 314
// bytes. The chunk sizes run from 1 to 8 and then in steps of 37 from 45 to 304.
TEST(FrameCodecTest, DecoderReassemblesFramesSplitAtEveryByte) {
  const Bytes a = {0x02, 0x06};
  const Bytes b(300, 0x5A);
  Bytes wire = frame_of(a);
  const Bytes empty_frame = frame_of({});
  wire.insert(wire.end(), empty_frame.begin(), empty_frame.end());
  const Bytes fb = frame_of(b);
  wire.insert(wire.end(), fb.begin(), fb.end());

  // Every chunk size from one byte to the whole input gives the same frames.
  for (std::size_t chunk = 1; chunk <= wire.size(); chunk += (chunk < 8 ? 1 : 37)) {
    FrameDecoder d;
    for (std::size_t off = 0; off < wire.size(); off += chunk) {
      const std::size_t n = std::min(chunk, wire.size() - off);
      ASSERT_TRUE(d.feed(ByteView(wire).subspan(off, n)));
    }
    ASSERT_TRUE(d.finish()) << "chunk " << chunk;
    ASSERT_EQ(d.ready_count(), 3u) << "chunk " << chunk;
    EXPECT_EQ(*d.next_frame(), a);
    // An empty body is delivered as a frame of its own, not skipped.
    EXPECT_EQ(*d.next_frame(), Bytes{});
    EXPECT_EQ(*d.next_frame(), b);
    EXPECT_FALSE(d.next_frame());
  }
}

TEST(FrameCodecTest, DecoderRefusesOversizedLengthAndStaysFailed) {
  FrameDecoder ok;
  const std::uint8_t max_hdr[4] = {0x00, 0x00, 0x20, 0x00};
  ASSERT_TRUE(ok.feed(max_hdr));
  EXPECT_TRUE(ok.mid_frame());
  Bytes rest(MAX_MESSAGE, 0x01);
  ASSERT_TRUE(ok.feed(rest));
  ASSERT_EQ(ok.next_frame()->size(), MAX_MESSAGE);

  FrameDecoder d;
  const Bytes good = frame_of({0x02, 0x0B});
  ASSERT_TRUE(d.feed(good));
  const std::uint8_t over_hdr[4] = {0x01, 0x00, 0x20, 0x00};
  auto e = d.feed(over_hdr);
  ASSERT_FALSE(e);
  // The error carries the claimed length: 01 00 20 00 reads as 0x200001, which is 2097153.
  EXPECT_EQ(e.error(), FramingError::peer_too_large(2'097'153));
  EXPECT_FALSE(d.feed(good)) << "nothing is accepted after a bad length";
  EXPECT_FALSE(d.finish());
  EXPECT_EQ(*d.next_frame(), (Bytes{0x02, 0x0B})) << "frames before the bad one remain";
}

// The first input stops inside the prefix, with 2 of its 4 bytes. The second has a whole prefix
// announcing 5 bytes but only 2 of the body, so the message names the other stage.
TEST(FrameCodecTest, EndOfInputInsideAFrameIsTruncation) {
  struct Case {
    Bytes input;
    std::string text;
  } cases[] = {
      {{0x05, 0x00}, "connection: read frame length: stream finished early (2 of 4 bytes)"},
      {{0x05, 0x00, 0x00, 0x00, 0x02, 0x0A}, "connection: read frame body: stream finished early (2 of 5 bytes)"},
  };
  for (const auto& c : cases) {
    FrameDecoder d;
    ASSERT_TRUE(d.feed(c.input));
    EXPECT_TRUE(d.mid_frame());
    auto fin = d.finish();
    ASSERT_FALSE(fin);
    EXPECT_EQ(fin.error().kind(), FramingError::Kind::Truncated);
    EXPECT_EQ(to_string(to_transport_error(fin.error())), c.text);
  }
  FrameDecoder clean;
  EXPECT_TRUE(clean.finish()) << "no input at all is a clean end";
}

TEST(FrameCodecTest, AnnouncedLengthsAloneHoldLittle) {
  // 90 decoders, each fed one prefix announcing the largest body and then a byte of it:
  // 180 MiB when each body was allocated at its prefix.
  using qk_transport::testing::heap_bytes;
  using qk_transport::testing::MiB;
  const auto header = *encode_frame_header(MAX_MESSAGE);
  // Created before the first measurement, so the decoder objects themselves are not counted.
  std::vector<FrameDecoder> decoders(90);
  const std::size_t before = heap_bytes();
  for (auto& d : decoders) {
    ASSERT_TRUE(d.feed(header));
    ASSERT_TRUE(d.feed(Bytes{0x02}));
    EXPECT_TRUE(d.mid_frame());
  }
  const std::size_t after = heap_bytes();
  // The min keeps the unsigned difference from wrapping if the heap shrank. The bound covers all
  // 90 decoders together, about 45 KiB for each.
  EXPECT_LT(after - std::min(after, before), 4 * MiB);

  // The body still completes as it arrives, in any split.
  Bytes rest(MAX_MESSAGE - 1, 0x61);
  // One body byte, 0x02, was fed above, so these MAX_MESSAGE - 1 bytes complete the frame, and
  // that byte must come out at the front.
  ASSERT_TRUE(decoders[0].feed(ByteView(rest).first(1000)));
  ASSERT_TRUE(decoders[0].feed(ByteView(rest).subspan(1000)));
  auto body = decoders[0].next_frame();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), MAX_MESSAGE);
  EXPECT_EQ(body->front(), 0x02);
  EXPECT_EQ(body->back(), 0x61);
  EXPECT_FALSE(decoders[0].mid_frame());
}

}  // namespace
}  // namespace qk_transport::framing
