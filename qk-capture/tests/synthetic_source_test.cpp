#include <gtest/gtest.h>

#include <chrono>

#include "qk_capture/synthetic_source.h"

namespace qk_capture {
namespace {

struct Bgra {
  int b, g, r, a;
  bool operator==(const Bgra&) const = default;
};

Bgra pixel_at(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
  return {px[i], px[i + 1], px[i + 2], px[i + 3]};
}

std::vector<std::uint8_t> draw(std::uint64_t n, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * 4 * h, 7);
  draw_synthetic_pattern(n, w, h, px);
  return px;
}

TEST(SyntheticPattern, GoldenPixels) {
  struct Case {
    std::uint64_t n;
    std::uint32_t x, y;
    Bgra expected;
  };
  const Case cases[] = {
      // Frame 0: the 120x120 box at the top-left corner.
      {0, 0, 0, {20, 220, 240, 255}},
      {0, 119, 119, {20, 220, 240, 255}},
      // Just outside the box: bar 0 (white) stays saturated.
      {0, 120, 0, {255, 255, 255, 255}},
      // Bar 1 with ramp 400 mod 256 = 144.
      {0, 200, 200, {0, 255, 255, 255}},
      // Bar 7 (30, 30, 30) in the far corner: ramp (1279 + 719) mod 256 = 206.
      {0, 1279, 719, {30, 30 + 206 / 6, 30 + 206 / 4, 255}},
      // Bar 3 (0, 255, 0): red grows by ramp / 4; x = 500, y = 10, ramp 510 mod 256 = 254.
      {0, 500, 10, {0, 255, 254 / 4, 255}},
      // Frame 10: box moved to (70, 50); bars scrolled by 30 pixels.
      {10, 70, 50, {20, 220, 240, 255}},
      {10, 69, 50, {255, 255, 255, 255}},
      // Frame 200: the box bounced back: x0 = 2320 - 1400 = 920, y0 = 1200 - 1000 = 200.
      {200, 920, 200, {20, 220, 240, 255}},
      {200, 1039, 319, {20, 220, 240, 255}},
  };
  for (const auto& c : cases) {
    const auto px = draw(c.n, 1280, 720);
    EXPECT_EQ(pixel_at(px, 1280, c.x, c.y), c.expected) << "frame " << c.n << " at " << c.x << "," << c.y;
  }
  // The scroll: at frame 10 the bar boundary (160 pixels) sits 30 pixels further left.
  const auto px = draw(10, 1280, 720);
  const Bgra bar1 = pixel_at(px, 1280, 130, 400);
  EXPECT_EQ(bar1.b, 0);
  const Bgra bar0 = pixel_at(px, 1280, 129, 400);
  EXPECT_EQ(bar0.b, 255);
  EXPECT_EQ(bar0.r, 255);
}

TEST(SyntheticPattern, SmallSizesKeepTheMinimumBoxAndBarWidth) {
  // 16x10: box max(10 / 6, 8) = 8, bar width 2.
  const auto px = draw(0, 16, 10);
  EXPECT_EQ(pixel_at(px, 16, 7, 7), (Bgra{20, 220, 240, 255}));
  EXPECT_NE(pixel_at(px, 16, 8, 0), (Bgra{20, 220, 240, 255}));
  for (std::size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(px[i], 255);
}

TEST(SyntheticSource, FramesCarryCountersAndStreamTimestamps) {
  SyntheticSource source(64, 48, 30);
  EXPECT_EQ(source.width(), 64u);
  EXPECT_EQ(source.height(), 48u);
  const std::uint64_t expected_ts[] = {0, 33'333, 66'666, 100'000};
  for (std::uint64_t n = 0; n < 4; ++n) {
    auto frame = source.next_frame(std::chrono::seconds(1));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->frame_no, n);
    EXPECT_EQ(frame->timestamp_us, expected_ts[n]);
    EXPECT_EQ(frame->width, 64u);
    EXPECT_EQ(frame->height, 48u);
    EXPECT_EQ(frame->pixels, draw(n, 64, 48));
  }
}

TEST(SyntheticSource, DeliversAtTheFrameInterval) {
  SyntheticSource source(32, 32, 50);  // 20 ms per picture
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(source.next_frame(std::chrono::seconds(1)).has_value());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(95));  // five waits of 20 ms

  // Asked with a timeout shorter than the wait: TimedOut, and the counter does not move.
  SyntheticSource slow(32, 32, 1);  // one picture a second
  ASSERT_TRUE(slow.next_frame(std::chrono::seconds(1)).has_value());
  auto early = slow.next_frame(std::chrono::milliseconds(10));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), CaptureError::timed_out());
  auto next = slow.next_frame(std::chrono::seconds(2));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->frame_no, 1u);
  EXPECT_EQ(next->timestamp_us, 1'000'000u);
}

TEST(CaptureTypes, TimeoutMillis) {
  using namespace std::chrono;
  EXPECT_EQ(timeout_millis(nanoseconds(0)), 0u);
  EXPECT_EQ(timeout_millis(milliseconds(1500)), 1500u);
  EXPECT_EQ(timeout_millis(nanoseconds(16'666'667)), 16u);
  EXPECT_EQ(timeout_millis(nanoseconds(33'333'333)), 33u);
  EXPECT_EQ(timeout_millis(nanoseconds(66'666'667)), 66u);
  EXPECT_EQ(timeout_millis(hours(24 * 50)), 4'294'967'295u);
  EXPECT_EQ(timeout_millis(nanoseconds(-5)), 0u);
}

TEST(CaptureTypes, ErrorTexts) {
  EXPECT_EQ(to_string(CaptureError::timed_out()), "capture timed out");
  EXPECT_EQ(to_string(CaptureError::access_lost("x")), "capture access lost: x");
  EXPECT_EQ(to_string(CaptureError::unsupported("y")), "capture unsupported: y");
  EXPECT_EQ(to_string(CaptureError::backend("z")), "capture backend error: z");
  EXPECT_EQ(to_debug_string(CaptureError::timed_out()), "TimedOut");
  EXPECT_EQ(to_debug_string(CaptureError::backend("z")), "Backend(z)");
  EXPECT_EQ(to_debug_string(CaptureError::access_lost("a b")), "AccessLost(a b)");
}

}  // namespace
}  // namespace qk_capture
