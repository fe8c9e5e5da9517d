// The once-a-second statistics: the codec labels and the host's figures from
// its window counters and the transport's send queue.
#include "host/streaming/session_stats.h"
#include "session/link_quality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qk_client_core::host {
namespace {

using namespace std::chrono_literals;

// Feeds fixed inputs to three pure functions and compares the results with figures worked out by
// hand, with no session, clock or network. Send-queue figures are tested alone first, because the
// once-a-second record contains them: host_stats_tick turns a counter window and its length into
// rates, then uses the resulting bit rate for the queue's waiting time. The table rows hold
// ordinary values beside the edges, such as zero frames, a negative window and a rate too low to
// divide by.
TEST(StatsCodecTest, Labels) {
  EXPECT_EQ(stats_codec_label(0), "hardware H.264 (encode)");
  EXPECT_EQ(stats_codec_label(1), "openh264 on the CPU (encode)");
  EXPECT_EQ(stats_codec_label(2), "openh264 on the CPU (decode)");
  EXPECT_EQ(stats_codec_label(3), "");
}

// The first two fields are the inputs and the other three the expected results. Bytes waiting are
// 262,144 minus the free space, and never below zero when the buffer is larger than that.
struct QueueCase {
  std::size_t free_space;
  float mbps;
  std::uint64_t queued_bytes;
  std::uint64_t queue_pct;
  float queue_ms;  // infinity: stalled
};

// First row: 262,144 - 131,072 leaves 131,072 bytes, which is 50 percent, and 1,048,576 bits at 8
// Mbit/s take 131.072 ms.
TEST(SendQueueTest, FiguresAgainstTheFixedReference) {
  const float inf = std::numeric_limits<float>::infinity();
  const QueueCase cases[] = {
      {131'072, 8.0f, 131'072, 50, 131.072f},
      {131'072, 0.005f, 131'072, 50, inf},
      {131'072, 0.01f, 131'072, 50, inf},  // not above 0.01 Mbit/s
      {262'144, 8.0f, 0, 0, 0.0f},
      {1'048'576, 0.0f, 0, 0, 0.0f},  // a bigger buffer with nothing waiting
      {0, 8.0f, 262'144, 100, 262.144f},
      {262'143, 8.0f, 1, 0, 0.001f},  // the percentage rounds down
  };
  for (const auto& c : cases) {
    const auto q = send_queue_figures(c.free_space, c.mbps);
    EXPECT_EQ(q.queued_bytes, c.queued_bytes) << c.free_space;
    EXPECT_EQ(q.queue_pct, c.queue_pct) << c.free_space;
    // Infinity minus infinity is NaN, which fits no tolerance, so stalled rows are checked with
    // isinf instead.
    if (std::isinf(c.queue_ms)) {
      EXPECT_TRUE(std::isinf(q.queue_ms)) << c.free_space << " at " << c.mbps;
    } else {
      EXPECT_NEAR(q.queue_ms, c.queue_ms, 1e-3) << c.free_space << " at " << c.mbps;
    }
  }
}

struct TickCase {
  const char* name;
  StatsWindow window;
  std::chrono::nanoseconds length;
  float fps, mbps, encode_ms;
};

TEST(HostTickTest, WindowFigures) {
  const TickCase cases[] = {
      {"a second of video", {30, 750'000, 240'000}, 1s, 30.0f, 6.0f, 8.0f},
      {"0.2 ms counts as 1 ms", {1, 125, 500}, 200us, 1000.0f, 1.0f, 0.5f},
      {"no frame", {0, 0, 0}, 1s, 0.0f, 0.0f, 0.0f},
      {"a clock that reads earlier", {1, 0, 0}, -5ms, 1000.0f, 0.0f, 0.0f},
      {"half a second", {15, 500'000, 150'000}, 500ms, 30.0f, 8.0f, 10.0f},
  };
  for (const auto& c : cases) {
    // A window shorter than 1 ms, or negative, is taken as 1 ms: 125 bytes are 1000 bits, which in
    // 1 ms make 1 Mbit/s. Encode time is an average per frame, 240,000 us over 30 frames being 8
    // ms, and it is 0 when there was no frame to divide by.
    const HostTick t = host_stats_tick(c.window, c.length, 25ms, 0.0f, 262'144, 90s, 1);
    EXPECT_FLOAT_EQ(t.stats.fps, c.fps) << c.name;
    EXPECT_FLOAT_EQ(t.stats.mbps, c.mbps) << c.name;
    EXPECT_FLOAT_EQ(t.stats.encode_ms, c.encode_ms) << c.name;
  }
}

TEST(HostTickTest, TheRestOfTheRecord) {
  const HostTick t = host_stats_tick({30, 1'000'000, 0}, 1s, 150'500us, 0.02f, 131'072, 90s + 250ms, 1);
  EXPECT_FLOAT_EQ(t.stats.rtt_ms, 150.5f);
  EXPECT_FLOAT_EQ(t.stats.loss, 0.02f);
  EXPECT_EQ(t.stats.duration, 90s + 250ms);
  EXPECT_EQ(t.stats.codec, 1);
  EXPECT_EQ(t.stats.quality, static_cast<std::uint8_t>(QualityGrade::Fair));
  EXPECT_EQ(t.queue.queued_bytes, 131'072u);
  EXPECT_NEAR(t.stats.queue_ms, 131.072f, 1e-3);  // at 8 Mbit/s

  // Loss is clamped; a negative duration counts as none.
  EXPECT_FLOAT_EQ(host_stats_tick({}, 1s, 0ns, 1.5f, 262'144, -1s, 0).stats.loss, 1.0f);
  EXPECT_FLOAT_EQ(host_stats_tick({}, 1s, 0ns, -0.5f, 262'144, -1s, 0).stats.loss, 0.0f);
  // Comparisons with NaN are false, so bounds checks alone can let it through; it has to come out
  // as no loss.
  EXPECT_FLOAT_EQ(host_stats_tick({}, 1s, 0ns, std::nanf(""), 262'144, 0s, 0).stats.loss, 0.0f);
  EXPECT_EQ(host_stats_tick({}, 1s, 0ns, 0.0f, 262'144, -1s, 0).stats.duration, 0ns);
  EXPECT_EQ(host_stats_tick({}, 1s, 0ns, 0.5f, 262'144, 0s, 0).stats.quality,
            static_cast<std::uint8_t>(QualityGrade::Poor));
}

}  // namespace
}  // namespace qk_client_core::host
