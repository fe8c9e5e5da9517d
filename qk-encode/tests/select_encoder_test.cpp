/*
 * Checks how select_encoder chooses between a hardware H.264 encoder and OpenH264, and what it
 * logs on the way. The availability check and the hardware factory are passed in as
 * EncoderBackends, so hardware that fails and hardware that works can both be played without a
 * device. Software is the fallback when hardware is absent or fails to start, and an error comes
 * back only when software cannot be created either.
 */
#include <gtest/gtest.h>

#include "qk_encode/select_encoder.h"
#include "qk_encode/testing/recording_encoder.h"
#include "qk_runtime/log.h"

namespace qk_encode {
namespace {

using qk_runtime::log::Level;

// Both dimensions are even, which OpenH264 requires, so the software fallback can succeed with
// these.
const EncoderParams PARAMS{640, 360, 30, 2'000'000};

TEST(SelectEncoder, WithoutHardwareUsesOpenH264) {
  qk_runtime::log::ScopedCapture logs;
  // The rest of the test depends on this: it uses the default backends, so it needs a machine
  // where they find no hardware encoder.
  EXPECT_FALSE(hardware_h264_available());
  auto selected = select_encoder(PARAMS);
  ASSERT_TRUE(selected.has_value()) << to_string(selected.error());
  EXPECT_EQ(selected->kind, EncoderKind::OpenH264);
  ASSERT_TRUE(selected->encoder);
  EXPECT_TRUE(logs->contains(Level::Info, "qk_encode", "no hardware H.264 MFT enumerated"));
  EXPECT_TRUE(logs->contains(Level::Info, "qk_encode", "selected encoder: openh264 software (fallback)"));
  EXPECT_EQ(to_string(EncoderKind::MediaFoundation), "Media Foundation hardware H.264 MFT");
  EXPECT_EQ(to_string(create_hardware_encoder(PARAMS).error()), "no codec available: no hardware H.264 MFT");
}

TEST(SelectEncoder, FailingHardwareFallsBackWithAWarning) {
  qk_runtime::log::ScopedCapture logs;
  EncoderBackends backends;
  backends.hardware_available = [] { return true; };
  backends.create_hardware = [](const EncoderParams&) -> tl::expected<std::unique_ptr<VideoEncoder>, CodecError> {
    return tl::unexpected(CodecError::no_codec("hardware MFT is async-only; falling back (M5 adds the async loop)"));
  };
  auto selected = select_encoder(PARAMS, backends);
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(selected->kind, EncoderKind::OpenH264);
  auto warning = logs->find("hardware MFT present but init failed; falling back", "qk_encode");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, Level::Warn);
  EXPECT_EQ(warning->raw_field("error"),
            "no codec available: hardware MFT is async-only; falling back (M5 adds the async loop)");
  // Hardware that is present but fails must not also be reported as absent.
  EXPECT_FALSE(logs->find("no hardware H.264 MFT enumerated"));
  EXPECT_TRUE(logs->contains(Level::Info, "qk_encode", "selected encoder: openh264 software (fallback)"));
}

TEST(SelectEncoder, WorkingHardwareIsChosen) {
  qk_runtime::log::ScopedCapture logs;
  // Shared by the test and the fake encoder, so what the encoder records can be read here.
  auto seen = std::make_shared<testing::EncoderLog>();
  EncoderBackends backends;
  backends.hardware_available = [] { return true; };
  backends.create_hardware = [seen](const EncoderParams& p) -> tl::expected<std::unique_ptr<VideoEncoder>, CodecError> {
    return std::make_unique<testing::RecordingEncoder>(p, seen);
  };
  auto selected = select_encoder(PARAMS, backends);
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(selected->kind, EncoderKind::MediaFoundation);
  // The factory received the caller's own parameters.
  EXPECT_EQ(seen->params.width, 640u);
  EXPECT_TRUE(logs->contains(Level::Info, "qk_encode", "selected encoder: Media Foundation hardware H.264 MFT"));
}

TEST(SelectEncoder, NoSoftwareEncoderIsAnError) {
  // An odd width, which the software encoder refuses. With no hardware to take it, the software
  // encoder's error is returned to the caller unchanged.
  auto selected = select_encoder(EncoderParams{641, 360, 30, 2'000'000});
  ASSERT_FALSE(selected.has_value());
  EXPECT_EQ(to_string(selected.error()), "codec backend error: openh264 requires even dimensions, got 641x360");
  EXPECT_EQ(to_debug_string(selected.error()), "Backend(openh264 requires even dimensions, got 641x360)");
}

}  // namespace
}  // namespace qk_encode
