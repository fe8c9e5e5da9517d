/*
 * Runs decode_thread_main on a real thread between a unit queue and a frame channel, with real
 * OpenH264 coding at both ends. Synthetic pictures are encoded up front and sent as units, and the
 * decoded pictures are read back with time limits so that a stuck thread fails a test instead of
 * hanging it there. A shared DecodeSignals object carries the decoded count, the picture size and
 * the keyframe request out of the thread. Closing or dropping the unit sender ends the thread,
 * which in turn closes the frame channel, and several tests use that as their sign that decoding
 * is over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "eventually.h"
#include "qk_capture/testing/scripted_capture_source.h"
#include "qk_encode/pipeline/capture_encode_thread.h"
#include "qk_encode/pipeline/decode_thread.h"
#include "qk_encode/soft_h264_encoder.h"
#include "qk_runtime/log.h"
#include "qk_runtime/thread.h"
#include "support/media_helpers.h"

namespace qk_encode::pipeline {
namespace {

using namespace std::chrono_literals;
using qk_runtime::log::Level;

// Units must be sent in the order returned, since later pictures are coded against earlier ones.
// Failures are EXPECT rather than ASSERT because ASSERT can only be used in a function returning
// void.
std::vector<AccessUnit> encode_synthetic(std::uint32_t w, std::uint32_t h, int count) {
  auto enc = SoftH264Encoder::create(EncoderParams{w, h, 30, 2'000'000}, 2);
  EXPECT_TRUE(enc.has_value());
  std::vector<AccessUnit> units;
  for (int n = 0; n < count; ++n) {
    auto unit = (*enc)->encode(test::synthetic_frame(static_cast<std::uint64_t>(n), w, h));
    EXPECT_TRUE(unit.has_value() && unit->has_value());
    units.push_back((*unit)->data);
  }
  return units;
}

// decode_thread_main on a thread of its own, as the viewer side runs it.
bool start_decoding(std::unique_ptr<VideoDecoder> decoder, DecodeQueueReceiver units, FrameSender frames,
                    std::shared_ptr<DecodeSignals> signals, SpentUnitSender spent = {}) {
  // The lambda is mutable because it moves its captures on into decode_thread_main, which then
  // owns both channel ends. The thread's handle is not passed back, so a test learns of its end
  // from the frame channel closing.
  auto started = qk_runtime::spawn_thread("decode", [decoder = std::move(decoder), units = std::move(units),
                                                     frames = std::move(frames), signals = std::move(signals),
                                                     spent = std::move(spent)]() mutable {
    decode_thread_main(std::move(decoder), std::move(units), std::move(frames), std::move(signals), std::move(spent));
  });
  return started.has_value();
}

// The thread's ends of both channels are moved away in the constructor and the rig keeps only the
// test's ends. If it held on to a copy of the frame sender, the channel would stay open after the
// thread ended.
struct DecodeRig {
  DecodeRig() {
    auto [utx, urx] = decode_queue();
    units_tx = std::move(utx);
    auto [ftx, frx] = frame_channel();
    frames_rx = std::move(frx);
    auto decoder = OpenH264Decoder::create();
    EXPECT_TRUE(decoder.has_value());
    EXPECT_TRUE(start_decoding(std::move(*decoder), std::move(urx), std::move(ftx), signals));
  }

  DecodeQueueSender units_tx;
  FrameReceiver frames_rx;
  // Default member initializers run before the constructor's body, so this object already exists
  // when the body hands it to the thread.
  std::shared_ptr<DecodeSignals> signals = std::make_shared<DecodeSignals>();
};

TEST(DecodeThread, DecodesPublishesAndEndsWhenTheQueueCloses) {
  DecodeRig rig;
  const auto units = encode_synthetic(160, 120, 3);
  for (const auto& u : units) ASSERT_TRUE(rig.units_tx.send_blocking(u));
  // Units queued before the close are still decoded.
  rig.units_tx.close();
  rig.units_tx = {};

  std::vector<DecodedFrameHandle> frames;
  while (auto f = rig.frames_rx.recv_blocking_for(5s)) frames.push_back(*f);
  // The channel closes when the thread has ended and released its sender.
  EXPECT_TRUE(rig.frames_rx.is_closed());
  ASSERT_GE(frames.size(), 2u);  // at most two wait; the reader may have been late for one
  EXPECT_EQ(rig.signals->frames_decoded.load(), 3u);
  // Width sits in the upper 32 bits and height in the lower 32, so one atomic load gives a
  // matching pair: 160x120 is stored as 160 * 2^32 + 120.
  EXPECT_EQ(rig.signals->picture_size.load(), (std::uint64_t{160} << 32) | 120);
  EXPECT_FALSE(rig.signals->keyframe_wanted.load());
  const auto& first = *frames.front();
  EXPECT_EQ(first.width, 160u);
  EXPECT_EQ(first.height, 120u);
  const std::vector<std::uint8_t> rgba = rgba_pixels(first);
  ASSERT_EQ(rgba.size(), 160u * 120u * 4u);
  // Starts at 3 and steps by 4 to visit just the alpha bytes.
  for (std::size_t i = 3; i < rgba.size(); i += 4) ASSERT_EQ(rgba[i], 255);
  // The first picture is frame 0 of the synthetic pattern after coding.
  const auto reference = test::colour_round_trip(test::synthetic_frame(0, 160, 120));
  EXPECT_GE(test::psnr_rgba(reference, rgba), 35.0);
}

// The picture is published as the decoder's planes, copied out of its own buffers (whose rows
// are padded) into rows without padding.
TEST(DecodeThread, PublishesTheDecodersPlanesRowByRow) {
  // 98 is not a multiple of the 16-pixel macroblock, so this size exercises rows that end inside a
  // block. Its chroma planes are 49x31.
  for (auto [w, h] : {std::pair<std::uint32_t, std::uint32_t>{160, 120}, {98, 62}}) {
    DecodeRig rig;
    const auto units = encode_synthetic(w, h, 1);
    ASSERT_TRUE(rig.units_tx.send_blocking(units[0]));
    auto frame = rig.frames_rx.recv_blocking_for(5s);
    ASSERT_TRUE(frame && *frame);
    const DecodedFrame& f = **frame;
    ASSERT_TRUE(f.has_planes());
    EXPECT_TRUE(f.pixels.empty());

    // A second decoder given the same unit supplies the expected planes. It has to outlive the
    // comparisons, because the view it returns points into its own buffers.
    auto decoder = OpenH264Decoder::create();
    ASSERT_TRUE(decoder.has_value());
    auto decoded = (*decoder)->decode(units[0]);
    ASSERT_TRUE(decoded && *decoded);
    const I420View& want = **decoded;
    ASSERT_EQ(want.width, w);
    const I420View got = f.planes();
    // Compares only the visible width of each row, as the two pictures may have different strides
    // and the padding bytes carry no meaning.
    auto rows_equal = [](const std::uint8_t* a, std::size_t a_stride, const std::uint8_t* b, std::size_t b_stride,
                         std::size_t width, std::size_t rows) {
      for (std::size_t r = 0; r < rows; ++r) {
        if (!std::equal(a + r * a_stride, a + r * a_stride + width, b + r * b_stride)) return false;
      }
      return true;
    };
    EXPECT_TRUE(rows_equal(got.y, got.y_stride, want.y, want.y_stride, w, h)) << w << "x" << h;
    EXPECT_TRUE(rows_equal(got.u, got.uv_stride, want.u, want.uv_stride, (w + 1) / 2, (h + 1) / 2)) << w << "x" << h;
    EXPECT_TRUE(rows_equal(got.v, got.uv_stride, want.v, want.uv_stride, (w + 1) / 2, (h + 1) / 2)) << w << "x" << h;
  }
}

// Each unit's buffer comes back once decoded, the same allocation, for the next frame to
// be joined into; beyond the spent queue's room buffers are simply freed.
TEST(DecodeThread, HandsEachDecodedUnitsBufferBack) {
  auto [utx, urx] = decode_queue();
  auto [ftx, frx] = frame_channel();
  auto [stx, srx] = spent_unit_queue();
  auto signals = std::make_shared<DecodeSignals>();
  auto decoder = OpenH264Decoder::create();
  ASSERT_TRUE(decoder.has_value());
  ASSERT_TRUE(start_decoding(std::move(*decoder), std::move(urx), std::move(ftx), signals, std::move(stx)));
  // Two more units than the spent queue holds. Nothing reads that queue until decoding is over, so
  // it fills up and the last two buffers find no room.
  const auto units = encode_synthetic(64, 48, SPENT_QUEUE_CAPACITY + 2);
  std::vector<const std::uint8_t*> sent;
  for (const auto& u : units) {
    AccessUnit copy = u;
    // The address is noted before the move. Moving a vector hands over its allocation, so the same
    // address coming back proves the buffer was neither copied nor replaced.
    sent.push_back(copy.data());
    ASSERT_TRUE(utx.send_blocking(DecodeUnit{std::move(copy)}));
  }
  utx.close();
  // Reading until the frame channel closes waits for the thread to finish, so the try_recv loop
  // below sees every buffer it will return.
  while (frx.recv_blocking_for(5s)) {
  }
  std::vector<const std::uint8_t*> back;
  while (auto b = srx.try_recv()) {
    EXPECT_FALSE(b->empty());
    back.push_back(b->data());
  }
  ASSERT_EQ(back.size(), SPENT_QUEUE_CAPACITY);
  // Buffers come back in sending order, so the ones kept are the first SPENT_QUEUE_CAPACITY sent.
  for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], sent[i]);
}

TEST(DecodeThread, PicturesCarryTheirFrameNumberAndWireTimestamp) {
  DecodeRig rig;
  const auto units = encode_synthetic(64, 48, 2);
  // The second unit goes out only after the first picture has been received, so neither picture
  // can be dropped for lack of room and each result is matched to its own unit.
  ASSERT_TRUE(rig.units_tx.send_blocking(DecodeUnit{units[0], 41, 1'765'000'000'123'456}));
  auto first = rig.frames_rx.recv_blocking_for(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->frame_no, 41u);
  EXPECT_EQ((*first)->timestamp_us, 1'765'000'000'123'456u);
  // Bare bytes carry no numbering.
  ASSERT_TRUE(rig.units_tx.send_blocking(units[1]));
  auto second = rig.frames_rx.recv_blocking_for(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->frame_no, 0u);
  EXPECT_EQ((*second)->timestamp_us, 0u);
}

TEST(DecodeThread, ADecodeErrorAsksForAKeyframeOnceAndDecodingGoesOn) {
  // In place before the rig starts the thread, so that the thread's records are captured.
  qk_runtime::log::ScopedCapture logs;
  DecodeRig rig;
  const auto units = encode_synthetic(96, 64, 1);
  ASSERT_TRUE(rig.units_tx.send_blocking(units[0]));
  ASSERT_TRUE(rig.frames_rx.recv_blocking_for(5s));
  // An Annex B start code followed by bytes that the decoder rejects.
  ASSERT_TRUE(rig.units_tx.send_blocking(AccessUnit{0, 0, 0, 1, 0x65, 0xde, 0xad, 0xbe, 0xef}));
  // What the viewer does next: a keyframe arrives and decodes normally.
  ASSERT_TRUE(rig.units_tx.send_blocking(units[0]));
  auto second = rig.frames_rx.recv_blocking_for(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->width, 96u);
  // Still set after a good picture has followed: the decode thread raises the request but does not
  // take it back.
  EXPECT_TRUE(rig.signals->keyframe_wanted.load());
  // Three units went in, and the rejected one is not counted.
  EXPECT_EQ(rig.signals->frames_decoded.load(), 2u);
  EXPECT_EQ(logs->count("decode error; requesting keyframe"), 1u);
  auto record = logs->find("decode error; requesting keyframe", "qk_client_core::viewer::viewer_impl");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, Level::Debug);
  // rfind with position 0 matches only at the start, so the rest of the message is left open. A
  // missing field becomes an empty string, which fails the check.
  EXPECT_EQ(record->raw_field("error").value_or("").rfind("codec backend error: openh264 decode: ", 0), 0u);
}

TEST(DecodeThread, AStalledPumpDropsPicturesButTheyStillCount) {
  DecodeRig rig;
  const auto units = encode_synthetic(64, 48, 6);
  for (const auto& u : units) ASSERT_TRUE(rig.units_tx.send_blocking(u));
  // Dropping the sender lets the thread end after the sixth unit, which later ends the receive
  // loop without waiting for its timeout.
  rig.units_tx = {};
  // Nobody reads until the thread is done: two pictures wait, the rest are dropped.
  (void)qk_test::eventually_blocking([&] { return rig.signals->frames_decoded.load() >= 6; });
  // The wait above ignores its own result, so this check is what reports a thread that fell short.
  EXPECT_EQ(rig.signals->frames_decoded.load(), 6u);
  std::size_t received = 0;
  while (rig.frames_rx.recv_blocking_for(2s)) ++received;
  EXPECT_EQ(received, 2u);
}

}  // namespace
}  // namespace qk_encode::pipeline
