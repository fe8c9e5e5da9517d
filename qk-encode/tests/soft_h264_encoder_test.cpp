/*
 * Tests the OpenH264 software encoder by itself and together with the decoder. Creation and each
 * encode call report problems as error values, and the tests pin down the exact texts. Pictures
 * may arrive as BGRA or as I420 planes, and both have to give the same stream. Because an encoder
 * carries state from picture to picture, the tests feed pictures in order and watch where
 * keyframes fall, including after a request or a bitrate change. Quality is measured by decoding
 * the units again.
 */
#include <gtest/gtest.h>

#include "qk_encode/convert.h"
#include "qk_encode/soft_h264_encoder.h"
#include "qk_encode/video_decoder.h"
#include "qk_runtime/log.h"
#include "support/media_helpers.h"

namespace qk_encode {
namespace {

// Returns null after recording a failure, so a caller that wants to stop cleanly has to check the
// pointer.
std::unique_ptr<SoftH264Encoder> make(std::uint32_t w, std::uint32_t h, std::uint32_t bitrate = 4'000'000) {
  auto enc = SoftH264Encoder::create(EncoderParams{w, h, 30, bitrate}, 4);
  EXPECT_TRUE(enc.has_value()) << (enc ? "" : to_string(enc.error()));
  return enc ? std::move(*enc) : nullptr;
}

TEST(SoftH264Encoder, ThreadCount) {
  // The expected values fit a range of 2 to 8 threads, with 4 used for a count of zero: 1 is
  // raised to 2, 6 stays as it is and 16 is cut to 8.
  EXPECT_EQ(soft_encoder_thread_count(0), 4);
  EXPECT_EQ(soft_encoder_thread_count(1), 2);
  EXPECT_EQ(soft_encoder_thread_count(6), 6);
  EXPECT_EQ(soft_encoder_thread_count(16), 8);
  auto enc = SoftH264Encoder::create(EncoderParams{64, 64, 30, 2'000'000}, 1);
  ASSERT_TRUE(enc.has_value());
  // create puts its argument through the same rule, so asking for 1 gives 2.
  EXPECT_EQ((*enc)->thread_count(), 2);
}

// Odd sizes are turned away at creation, unlike pictures above the size limit, which are refused
// only when encoded.
TEST(SoftH264Encoder, RefusesOddDimensions) {
  auto enc = SoftH264Encoder::create(EncoderParams{1921, 1080, 30, 6'000'000});
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(to_string(enc.error()), "codec backend error: openh264 requires even dimensions, got 1921x1080");
}

TEST(SoftH264Encoder, ChecksEachPicture) {
  auto enc = make(64, 48);
  auto wrong_size = enc->encode(test::synthetic_frame(0, 32, 48));
  ASSERT_FALSE(wrong_size.has_value());
  EXPECT_EQ(to_string(wrong_size.error()), "codec backend error: frame 32x48 != encoder 64x48");

  auto frame = test::synthetic_frame(0, 64, 48);
  // A 64x48 BGRA picture takes 64 * 48 * 4 = 12288 bytes, and this leaves 12287.
  frame.pixels.pop_back();
  auto short_buffer = enc->encode(frame);
  ASSERT_FALSE(short_buffer.has_value());
  EXPECT_EQ(to_string(short_buffer.error()), "codec backend error: bgra len 12287 != expected 12288");

  qk_capture::CapturedFrame planar;
  planar.width = 64;
  planar.height = 48;
  // I420 takes 64 * 48 * 3 / 2 = 4608 bytes, so this is one short. With pixels left empty and i420
  // filled, the encoder checks the planes instead of the BGRA length.
  planar.i420.resize(64 * 48 * 3 / 2 - 1);
  auto short_planes = enc->encode(planar);
  ASSERT_FALSE(short_planes.has_value());
  EXPECT_EQ(to_string(short_planes.error()), "codec backend error: i420 len 4607 != expected 4608");
}

// A picture the source converted itself encodes to exactly the bytes of the same picture as BGRA,
// and reports no conversion time of the encoder's own.
TEST(SoftH264Encoder, APictureConvertedByTheSourceEncodesLikeItsBgra) {
  // Two encoders with equal settings, because each picture is coded against that encoder's own
  // earlier ones. Sharing one would make the outputs differ for reasons unrelated to the input
  // format.
  auto from_bgra = make(320, 240);
  auto from_i420 = make(320, 240);
  ASSERT_TRUE(from_bgra && from_i420);
  EXPECT_TRUE(from_i420->accepts_i420());
  for (std::uint64_t n = 0; n < 4; ++n) {
    const auto frame = test::synthetic_frame(n, 320, 240);
    qk_capture::CapturedFrame planar;
    planar.width = frame.width;
    planar.height = frame.height;
    planar.timestamp_us = frame.timestamp_us;
    planar.i420.resize(320 * 240 * 3 / 2);
    bgrx_to_i420(frame.pixels.data(), 320 * 4, 320, 240, planar.i420);
    auto a = from_bgra->encode(frame);
    auto b = from_i420->encode(planar);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->has_value() && b->has_value());
    // Checked over four pictures, so the comparison covers the pictures coded from earlier ones as
    // well as the opening keyframe.
    EXPECT_EQ((*b)->data, (*a)->data) << "picture " << n;
    EXPECT_EQ((*b)->keyframe, (*a)->keyframe);
    EXPECT_EQ((*b)->capture_timestamp_us, frame.timestamp_us);
    EXPECT_EQ((*b)->convert_us, 0u);
  }
}

TEST(SoftH264Encoder, SizeLimit) {
  struct Case {
    std::uint32_t w, h;
    bool ok;
  };
  // The limit is on the sides, not the area: 2560x2560 has fewer pixels than 3840x2160 but is
  // refused, since 2560 exceeds the 2160 allowed for the shorter side. 4096x2160 fails on its
  // longer side.
  const Case cases[] = {{3840, 2160, true}, {2160, 3840, true}, {4096, 2160, false}, {2560, 2560, false}};
  for (const auto& c : cases) {
    // Creation succeeds even for the sizes that are too large; the error appears at the first
    // encode.
    auto enc = make(c.w, c.h, 20'000'000);
    ASSERT_TRUE(enc);
    auto frame = test::grey_frame(c.w, c.h);
    auto unit = enc->encode(frame);
    if (c.ok) {
      ASSERT_TRUE(unit.has_value()) << c.w << "x" << c.h << ": " << to_string(unit.error());
      ASSERT_TRUE(unit->has_value());
      EXPECT_TRUE((*unit)->keyframe);
    } else {
      ASSERT_FALSE(unit.has_value()) << c.w << "x" << c.h;
      EXPECT_EQ(to_string(unit.error()),
                "codec backend error: openh264 encode: Encoder max resolution 3840x2160 horizontal or "
                "2160x3840 vertical");
    }
  }
}

// A decode error fails the test here, while a unit that yields no picture just returns nullopt and
// is left to the caller's assertion. Converting to RGBA gives the result its own storage,
// independent of the decoder's buffers.
std::optional<test::DecodedPicture> decode(VideoDecoder& decoder, const EncodedUnit& unit) {
  auto picture = decoder.decode(unit.data);
  EXPECT_TRUE(picture.has_value()) << (picture ? "" : to_string(picture.error()));
  if (!picture || !*picture) return std::nullopt;
  return test::DecodedPicture{convert_i420_to_rgba(**picture), (*picture)->width, (*picture)->height};
}

TEST(SoftH264Encoder, SyntheticFramesRoundTripAbove35dB) {
  auto enc = make(1280, 720, 6'000'000);
  auto decoder = OpenH264Decoder::create();
  ASSERT_TRUE(decoder.has_value()) << to_string(decoder.error());
  // Starts far above any real value so that the first picture replaces it. Keeping the minimum
  // means one bad picture cannot hide behind a good average.
  double worst = 1e9;
  int decoded = 0;
  for (std::uint64_t n = 0; n < 8; ++n) {
    const auto frame = test::synthetic_frame(n, 1280, 720);
    auto unit = enc->encode(frame);
    ASSERT_TRUE(unit.has_value()) << to_string(unit.error());
    ASSERT_TRUE(unit->has_value());
    EXPECT_EQ((*unit)->capture_timestamp_us, frame.timestamp_us);
    EXPECT_EQ((*unit)->keyframe, n == 0) << "frame " << n;
    // Annex B: every unit starts with a start code.
    ASSERT_GE((*unit)->data.size(), 4u);
    EXPECT_EQ((*unit)->data[0], 0);
    EXPECT_EQ((*unit)->data[1], 0);
    // Each unit has to give its picture straight away, so neither encoder nor decoder may hold one
    // back. The same decoder is used throughout because later units depend on earlier ones.
    auto picture = decode(**decoder, **unit);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, 1280u);
    ASSERT_EQ(picture->height, 720u);
    // Coding loss alone: against the picture's own colour round trip (4:2:0 subsampling of
    // colour edges at odd columns costs a few dB by itself, whatever the codec does).
    worst = std::min(worst, test::psnr_rgba(test::colour_round_trip(frame), picture->rgba));
    ++decoded;
  }
  EXPECT_EQ(decoded, 8);
  EXPECT_GE(worst, 35.0);
}

TEST(SoftH264Encoder, KeyframesOnRequestAndAfterABitrateChange) {
  qk_runtime::log::ScopedCapture logs;
  auto enc = make(320, 240, 2'000'000);
  // Reports whether the picture was a keyframe. A failed encode is recorded as a failure and then
  // counts as false.
  auto encode = [&](std::uint64_t n) {
    auto unit = enc->encode(test::synthetic_frame(n, 320, 240));
    EXPECT_TRUE(unit.has_value() && unit->has_value());
    return unit && *unit ? (*unit)->keyframe : false;
  };
  EXPECT_TRUE(encode(0));
  EXPECT_FALSE(encode(1));
  enc->request_keyframe();
  EXPECT_TRUE(encode(2));
  // A request covers one picture only.
  EXPECT_FALSE(encode(3));

  // The same bitrate is no change; a new one rebuilds once and forces an IDR picture.
  enc->set_bitrate(2'000'000);
  // The count includes the instance built by create, so 1 means no rebuild has happened.
  EXPECT_EQ(enc->instances_built(), 1u);
  enc->set_bitrate(3'000'000);
  enc->set_bitrate(3'000'000);
  // Two calls with the same new value add one instance, as the second finds the bitrate already
  // set.
  EXPECT_EQ(enc->instances_built(), 2u);
  EXPECT_EQ(enc->bitrate(), 3'000'000u);
  EXPECT_EQ(logs->count("openh264 rebuilt at new bitrate"), 1u);
  auto record = logs->find("openh264 rebuilt at new bitrate", "qk_encode::soft");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, qk_runtime::log::Level::Debug);
  EXPECT_EQ(record->field("bps"), "3000000");
  // No request was made here: the keyframe comes from the rebuild, and the picture after it is an
  // ordinary one again.
  EXPECT_TRUE(encode(4));
  EXPECT_FALSE(encode(5));
}

TEST(OpenH264Decoder, GarbageIsADecodeError) {
  auto decoder = OpenH264Decoder::create();
  ASSERT_TRUE(decoder.has_value());
  std::vector<std::uint8_t> garbage = {0, 0, 0, 1, 0x65, 0xff, 0x00, 0x13, 0x37, 0x42};
  auto result = (*decoder)->decode(garbage);
  ASSERT_FALSE(result.has_value());
  // Only the start of the message is fixed, because what follows comes from the decoder's own
  // report.
  EXPECT_EQ(to_string(result.error()).rfind("codec backend error: openh264 decode: ", 0), 0u)
      << to_string(result.error());
}

}  // namespace
}  // namespace qk_encode
