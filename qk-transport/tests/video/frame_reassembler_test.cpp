#include "qk_transport/video/frame_reassembler.h"

#include <gtest/gtest.h>

#include "support/memory_probe.h"

#include <qk_proto/video.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qk_transport::video {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A fixed origin well past the clock's zero, so back-dating by the gap timeout is possible.
const Instant T0 = Instant{} + 1000s;

Bytes datagram(std::uint16_t epoch, std::uint32_t frame_no, std::uint16_t index, std::uint16_t count, std::uint64_t ts,
               const Bytes& payload) {
  qk_proto::VideoDatagramHeader h;
  h.epoch = epoch;
  h.frame_no = frame_no;
  h.fragment_index = index;
  h.fragment_count = count;
  h.last_fragment = index + 1 == count ? 1 : 0;
  h.timestamp = ts;
  const auto hdr = h.encode();
  Bytes d(hdr.begin(), hdr.end());
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::vector<std::uint32_t> drain_numbers(FrameReassembler& r) {
  std::vector<std::uint32_t> out;
  while (auto f = r.pop_ready_frame()) out.push_back(f->frame_no);
  return out;
}

TEST(EpochOrderTest, ComparesAsSixteenBitSequenceNumbers) {
  struct Case {
    std::uint16_t e, current;
    EpochOrder want;
  } cases[] = {
      {0, 0, EpochOrder::Equal},       {1, 0, EpochOrder::Newer},       {0, 65535, EpochOrder::Newer},
      {65535, 0, EpochOrder::Older},   {32767, 0, EpochOrder::Newer},   {32768, 0, EpochOrder::Older},
      {100, 40000, EpochOrder::Newer}, {40000, 100, EpochOrder::Older},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_epoch(c.e, c.current), c.want) << c.e << " vs " << c.current;
  }
}

TEST(FrameReassemblerTest, EpochWrapAroundResetsOnNewerAndCountsOlderAsStale) {
  FrameReassembler r;
  // Walk forward to epoch 65535 in steps that are each "newer".
  for (std::uint16_t e : {30000, 60000, 65535}) ASSERT_TRUE(r.begin_frame_epoch(e, T0));
  r.accept_keyframe(65535, 10, 1, bytes("k"), T0);
  ASSERT_TRUE(r.in_order());
  r.insert_fragment(datagram(65535, 12, 0, 2, 5, bytes("x")), T0);  // held behind frame 11

  // Epoch 0 follows 65535: everything pending goes, a keyframe is awaited again.
  r.insert_fragment(datagram(0, 3, 0, 2, 7, bytes("a")), T0 + 1ms);
  EXPECT_EQ(r.epoch(), 0);
  EXPECT_FALSE(r.in_order());
  EXPECT_TRUE(r.need_keyframe());
  EXPECT_EQ(r.next_frame(), 0u);
  EXPECT_EQ(r.ready_count(), 0u);    // the undelivered keyframe of the old epoch is gone
  EXPECT_EQ(r.partial_count(), 1u);  // only the new epoch's fragment
  EXPECT_EQ(r.stale_dropped(), 0u);
  EXPECT_TRUE(r.on_tick(T0 + 2ms)) << "the first tick after an epoch change asks at once";

  // With current epoch 0, epoch 65535 is older: counted, nothing else changes.
  r.insert_fragment(datagram(65535, 3, 1, 2, 7, bytes("b")), T0 + 3ms);
  r.accept_keyframe(65535, 3, 7, bytes("k"), T0 + 3ms);
  EXPECT_EQ(r.epoch(), 0);
  EXPECT_EQ(r.stale_dropped(), 2u);
  EXPECT_EQ(r.partial_count(), 1u);
  EXPECT_EQ(r.ready_count(), 0u);
}

TEST(FrameReassemblerTest, JoinsFragmentsInIndexOrderAfterKeyframe) {
  FrameReassembler r;
  r.accept_keyframe(0, 4, 40, bytes("key"), T0);
  r.insert_fragment(datagram(0, 5, 1, 2, 50, bytes("world")), T0 + 1ms);
  EXPECT_EQ(r.ready_count(), 1u);
  r.insert_fragment(datagram(0, 5, 0, 2, 51, bytes("hello ")), T0 + 2ms);

  auto k = r.pop_ready_frame();
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->keyframe);
  EXPECT_EQ(k->frame_no, 4u);
  EXPECT_EQ(k->timestamp, 40u);
  EXPECT_EQ(k->data, bytes("key"));

  auto f = r.pop_ready_frame();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->keyframe);
  EXPECT_EQ(f->frame_no, 5u);
  EXPECT_EQ(f->timestamp, 50u) << "timestamp comes from the first fragment that arrived";
  EXPECT_EQ(f->data, bytes("hello world"));
  EXPECT_FALSE(r.pop_ready_frame());
  EXPECT_EQ(r.next_frame(), 6u);
  EXPECT_FALSE(r.stalled_since());
}

TEST(FrameReassemblerTest, AcceptsKeyframeMessages) {
  FrameReassembler r;
  auto msg = qk_proto::make_keyframe_message(0, 9, 99, bytes("idr"));
  ASSERT_TRUE(msg);
  r.accept_keyframe(std::move(*msg), T0);
  auto f = r.pop_ready_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frame_no, 9u);
  EXPECT_EQ(f->timestamp, 99u);
  EXPECT_EQ(f->data, bytes("idr"));
  EXPECT_TRUE(f->keyframe);
  EXPECT_EQ(r.next_frame(), 10u);
}

TEST(FrameReassemblerTest, EmptyPayloadAndDuplicateFragments) {
  FrameReassembler r;
  r.accept_keyframe(0, 1, 0, {}, T0);
  r.insert_fragment(datagram(0, 2, 0, 1, 0, {}), T0);  // an empty delta frame
  r.insert_fragment(datagram(0, 3, 0, 2, 0, bytes("first")), T0);
  r.insert_fragment(datagram(0, 3, 0, 2, 0, bytes("again")), T0);  // duplicate keeps the first
  r.insert_fragment(datagram(0, 3, 1, 2, 0, bytes("!")), T0);
  ASSERT_EQ(r.ready_count(), 3u);
  r.pop_ready_frame();
  auto empty = r.pop_ready_frame();
  EXPECT_TRUE(empty->data.empty());
  EXPECT_EQ(r.pop_ready_frame()->data, bytes("first!"));
}

TEST(FrameReassemblerTest, MissingFragmentHoldsBackLaterFramesUntilKeyframe) {
  FrameReassembler r;
  r.accept_keyframe(0, 4, 0, bytes("k4"), T0);
  EXPECT_EQ(drain_numbers(r), (std::vector<std::uint32_t>{4}));

  r.insert_fragment(datagram(0, 5, 0, 2, 0, bytes("5a")), T0);  // frame 5 lacks fragment 1
  for (std::uint32_t n : {6u, 7u}) {
    r.insert_fragment(datagram(0, n, 0, 2, 0, bytes("a")), T0 + 10ms);
    r.insert_fragment(datagram(0, n, 1, 2, 0, bytes("b")), T0 + 10ms);
  }
  EXPECT_EQ(r.ready_count(), 0u);
  EXPECT_EQ(r.stalled_since(), T0);

  EXPECT_FALSE(r.on_tick(T0 + 149ms));
  EXPECT_TRUE(r.on_tick(T0 + 150ms)) << "stalled for the gap timeout: keyframe request due";
  EXPECT_TRUE(r.need_keyframe());

  r.accept_keyframe(0, 7, 70, bytes("k7"), T0 + 160ms);
  EXPECT_EQ(r.partial_count(), 0u) << "partial frames 5, 6 and 7 are discarded";
  EXPECT_EQ(drain_numbers(r), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(r.next_frame(), 8u);
  EXPECT_FALSE(r.need_keyframe());
  EXPECT_FALSE(r.stalled_since());
}

TEST(FrameReassemblerTest, KeyframeDeliversFramesAlreadyCompleteBehindIt) {
  FrameReassembler r;
  // Before the first keyframe, complete frames 8 and 9 are collected but not delivered.
  r.insert_fragment(datagram(0, 8, 0, 1, 0, bytes("8")), T0);
  r.insert_fragment(datagram(0, 9, 0, 1, 0, bytes("9")), T0);
  r.insert_fragment(datagram(0, 11, 0, 1, 0, bytes("11")), T0);
  EXPECT_EQ(r.ready_count(), 0u);
  r.accept_keyframe(0, 7, 0, bytes("7"), T0 + 1ms);
  EXPECT_EQ(drain_numbers(r), (std::vector<std::uint32_t>{7, 8, 9}));
  EXPECT_EQ(r.next_frame(), 10u);
  EXPECT_EQ(r.stalled_since(), T0 + 1ms) << "frame 11 waits behind the missing 10";
}

TEST(FrameReassemblerTest, StaleFramesAreCountedAndDropped) {
  FrameReassembler r;
  r.accept_keyframe(0, 4, 0, bytes("k"), T0);
  r.pop_ready_frame();
  r.insert_fragment(datagram(0, 3, 0, 1, 0, bytes("old")), T0);
  EXPECT_EQ(r.stale_dropped(), 1u);
  r.accept_keyframe(0, 2, 0, bytes("old key"), T0);
  EXPECT_EQ(r.stale_dropped(), 2u);
  EXPECT_EQ(r.ready_count(), 0u);
  EXPECT_EQ(r.partial_count(), 0u);
}

// A late frame is one lost frame, not one per datagram: the viewer's loss
// figure divides it by frames.
TEST(FrameReassemblerTest, ALateFrameIsCountedOnceHoweverManyDatagramsItHas) {
  FrameReassembler r;
  r.accept_keyframe(0, 10, 0, bytes("k"), T0);
  r.pop_ready_frame();
  struct Late {
    std::uint16_t epoch;
    std::uint32_t frame;
    std::uint16_t index;
  };
  // Frames 4 and 6 interleaved (five and two datagrams), then frame 4 again, and a
  // frame of an older epoch with three.
  const Late late[] = {{0, 4, 0}, {0, 4, 1}, {0, 6, 0},     {0, 4, 2},     {0, 6, 1},
                       {0, 4, 3}, {0, 4, 4}, {65535, 9, 0}, {65535, 9, 1}, {65535, 9, 2}};
  for (const auto& l : late) r.insert_fragment(datagram(l.epoch, l.frame, l.index, 5, 0, bytes("x")), T0);
  EXPECT_EQ(r.stale_dropped(), 3u);
  r.insert_fragment(datagram(0, 7, 0, 1, 0, bytes("y")), T0);
  EXPECT_EQ(r.stale_dropped(), 4u) << "another late frame counts";
  EXPECT_EQ(r.partial_count(), 0u);
}

TEST(FrameReassemblerTest, InconsistentAndMalformedDatagramsAreIgnored) {
  FrameReassembler r;
  r.accept_keyframe(0, 1, 0, bytes("k"), T0);
  r.pop_ready_frame();

  // Count 0, index equal to the count, and a datagram shorter than the header change nothing.
  r.insert_fragment(datagram(0, 2, 0, 0, 0, bytes("x")), T0);
  r.insert_fragment(datagram(0, 2, 3, 3, 0, bytes("x")), T0);
  Bytes short_dg = datagram(0, 2, 0, 1, 0, {});
  short_dg.pop_back();
  r.insert_fragment(short_dg, T0);
  EXPECT_EQ(r.partial_count(), 0u);
  EXPECT_EQ(r.ready_count(), 0u);
  EXPECT_EQ(r.stale_dropped(), 0u);

  // A second fragment count for the same frame is ignored; the first count decides.
  r.insert_fragment(datagram(0, 2, 0, 2, 0, bytes("a")), T0);
  r.insert_fragment(datagram(0, 2, 0, 1, 0, bytes("z")), T0);
  r.insert_fragment(datagram(0, 2, 2, 3, 0, bytes("z")), T0);
  EXPECT_EQ(r.ready_count(), 0u);
  r.insert_fragment(datagram(0, 2, 1, 2, 0, bytes("b")), T0);
  auto f = r.pop_ready_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data, bytes("ab"));
}

TEST(FrameReassemblerTest, FramesBeforeKeyframeAreHeldThenExpire) {
  FrameReassembler r;
  r.insert_fragment(datagram(0, 1, 0, 1, 0, bytes("a")), T0);
  r.insert_fragment(datagram(0, 2, 0, 1, 0, bytes("b")), T0 + 100ms);
  EXPECT_EQ(r.ready_count(), 0u);
  EXPECT_FALSE(r.stalled_since()) << "no stall timer before in-order delivery";
  r.on_tick(T0 + 599ms);
  EXPECT_EQ(r.partial_count(), 2u);
  r.on_tick(T0 + 600ms);
  EXPECT_FALSE(r.has_partial(1));
  EXPECT_TRUE(r.has_partial(2));
  r.on_tick(T0 + 700ms);
  EXPECT_EQ(r.partial_count(), 0u);
  EXPECT_EQ(r.ready_count(), 0u);
}

TEST(FrameReassemblerTest, KeyframeRequestsArePaced) {
  FrameReassembler r;
  EXPECT_TRUE(r.on_tick(T0)) << "a new reassembler asks at its first tick";
  EXPECT_FALSE(r.on_tick(T0 + 100ms));
  EXPECT_TRUE(r.on_tick(T0 + 150ms));
  EXPECT_FALSE(r.on_tick(T0 + 200ms));

  r.accept_keyframe(0, 1, 0, bytes("k"), T0 + 210ms);
  EXPECT_FALSE(r.on_tick(T0 + 400ms)) << "the flag clears when a keyframe arrives";
  EXPECT_FALSE(r.on_tick(T0 + 10s));
}

TEST(FrameReassemblerTest, FloodOfNewFrameNumbersStaysWithinCaps) {
  FrameReassembler r;
  const Bytes payload(1000, 0xAB);
  // Each datagram announces the largest fragment count for a fresh frame number.
  for (std::uint32_t n = 0; n < 20'000; ++n) {
    r.insert_fragment(datagram(0, n, static_cast<std::uint16_t>(n % 65535), 65535, 0, payload), T0);
    ASSERT_LE(r.partial_count(), MAX_PARTIAL_FRAMES);
  }
  EXPECT_EQ(r.partial_count(), MAX_PARTIAL_FRAMES);
  EXPECT_EQ(r.partial_bytes(), MAX_PARTIAL_FRAMES * payload.size()) << "only received fragments occupy memory";
  // The most recent frames are the ones kept.
  EXPECT_TRUE(r.has_partial(19'999));
  EXPECT_TRUE(r.has_partial(20'000 - MAX_PARTIAL_FRAMES));
  EXPECT_FALSE(r.has_partial(20'000 - MAX_PARTIAL_FRAMES - 1));
}

TEST(FrameReassemblerTest, FloodOfEmptyFragmentsIsCountedAndBounded) {
  using qk_transport::testing::MiB;
  using qk_transport::testing::resident_bytes;
  FrameReassembler r;
  // 64 frames, each sent all but one of 65,535 fragments, every one empty: counted by
  // payload alone they cost nothing.
  Bytes d = datagram(0, 0, 0, 65535, 0, {});
  r.insert_fragment(d, T0);
  const std::size_t before = resident_bytes();
  for (std::uint32_t frame = 0; frame < 64; ++frame) {
    for (std::uint16_t index = 0; index < 65534; ++index) {
      qk_proto::VideoDatagramHeader h;
      h.frame_no = frame;
      h.fragment_index = index;
      h.fragment_count = 65535;
      const auto hdr = h.encode();
      std::copy(hdr.begin(), hdr.end(), d.begin());
      r.insert_fragment(d, T0);
    }
    ASSERT_LE(r.partial_cost(), MAX_PARTIAL_TOTAL_BYTES);
  }
  EXPECT_EQ(r.partial_bytes(), 0u);
  EXPECT_GT(r.partial_cost(), 0u) << "empty fragments still count";
  const std::size_t after = resident_bytes();
  // Uncounted, the same flood held over 300 MiB.
  EXPECT_LT(after - std::min(after, before), 96 * MiB);
}

TEST(FrameReassemblerTest, OldestPartialFrameIsGivenUpFirst) {
  FrameReassembler r;
  r.accept_keyframe(0, 99, 0, bytes("k"), T0);
  r.pop_ready_frame();
  // Frame 100 is started first; then frames 101..164 arrive (one more than the cap in total).
  for (std::uint32_t n = 100; n <= 100 + MAX_PARTIAL_FRAMES; ++n) {
    r.insert_fragment(datagram(0, n, 0, 2, 0, bytes("a")), T0 + std::chrono::milliseconds(n - 100));
  }
  EXPECT_EQ(r.partial_count(), MAX_PARTIAL_FRAMES);
  EXPECT_FALSE(r.has_partial(100));
  // A keyframe at 100 moves delivery on, and the held frames then flow in order.
  r.accept_keyframe(0, 100, 0, bytes("k"), T0 + 1s);
  for (std::uint32_t n = 101; n <= 100 + MAX_PARTIAL_FRAMES; ++n) {
    r.insert_fragment(datagram(0, n, 1, 2, 0, bytes("b")), T0 + 1s);
  }
  auto got = drain_numbers(r);
  ASSERT_EQ(got.size(), MAX_PARTIAL_FRAMES + 1);
  EXPECT_EQ(got.front(), 100u);
  EXPECT_EQ(got.back(), 100u + MAX_PARTIAL_FRAMES);
}

TEST(FrameReassemblerTest, FrameOverByteBudgetIsDropped) {
  FrameReassembler r;
  const Bytes payload(1200, 0x11);
  // Each fragment costs its payload and a fixed overhead against the frame's budget.
  const std::size_t fits = MAX_PARTIAL_FRAME_BYTES / (payload.size() + FRAGMENT_OVERHEAD);
  for (std::size_t i = 0; i < fits; ++i) {
    r.insert_fragment(datagram(0, 7, static_cast<std::uint16_t>(i), 65535, 0, payload), T0);
  }
  EXPECT_TRUE(r.has_partial(7));
  EXPECT_LE(r.partial_bytes(), MAX_PARTIAL_FRAME_BYTES);
  r.insert_fragment(datagram(0, 7, static_cast<std::uint16_t>(fits), 65535, 0, payload), T0);
  EXPECT_FALSE(r.has_partial(7));
  EXPECT_EQ(r.partial_bytes(), 0u);
}

// A frame is joined into a buffer handed back from an earlier one: the same allocation, with
// exactly the new frame's bytes, whatever the old one held.
TEST(FrameReassemblerTest, JoinsIntoABufferHandedBack) {
  FrameReassembler r;
  r.accept_keyframe(0, 0, 0, bytes("k"), T0);
  ASSERT_TRUE(r.pop_ready_frame());
  const Bytes long_payload(5000, 0x77);
  r.insert_fragment(datagram(0, 1, 1, 2, 0, long_payload), T0);
  r.insert_fragment(datagram(0, 1, 0, 2, 0, long_payload), T0);
  auto first = r.pop_ready_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data.size(), 10'000u);
  const std::uint8_t* buffer = first->data.data();
  r.give_back(std::move(first->data));
  EXPECT_EQ(r.spare_buffers(), 1u);

  // Out of order, owned and copied datagrams alike.
  const Bytes d2 = datagram(0, 2, 2, 3, 9, bytes("ghi"));
  r.insert_fragment(d2, T0);
  r.insert_fragment(datagram(0, 2, 0, 3, 9, bytes("abc")), T0);
  r.insert_fragment(datagram(0, 2, 1, 3, 9, bytes("def")), T0);
  auto second = r.pop_ready_frame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, bytes("abcdefghi"));
  EXPECT_EQ(second->data.data(), buffer);
  EXPECT_EQ(second->timestamp, 9u);
  EXPECT_EQ(r.spare_buffers(), 0u);
}

TEST(FrameReassemblerTest, SpareBuffersAreBounded) {
  FrameReassembler r;
  for (int i = 0; i < 10; ++i) r.give_back(Bytes(1000));
  EXPECT_EQ(r.spare_buffers(), MAX_SPARE_BUFFERS);

  FrameReassembler big;
  Bytes huge;
  huge.reserve(MAX_PARTIAL_FRAME_BYTES + 1);
  big.give_back(std::move(huge));
  EXPECT_EQ(big.spare_buffers(), 0u) << "a buffer above the frame cap is not kept";
}

}  // namespace
}  // namespace qk_transport::video
