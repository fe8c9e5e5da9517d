/*
 * Pins down the figures StageStats reports and the exact text they are printed in. The cases cover
 * the percentile rule, the layout of summary(), which stages appear, and rounding to whole
 * microseconds. Most strings are compared character for character, so column widths and spacing
 * are part of what is tested.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "qk_encode/stage_stats.h"

namespace qk_encode {
namespace {

TEST(Percentile, NearestRank) {
  // Out of order, so percentile() has to rank the values as 1, 3, 5. For 0.5 the rank is ceil(1.5)
  // = 2, which gives 3; fractions outside 0 to 1 give the smallest or largest value.
  const std::vector<std::uint64_t> three = {5, 1, 3};
  EXPECT_EQ(percentile(three, 0.5), 3u);
  EXPECT_EQ(percentile(three, 0.99), 5u);
  EXPECT_EQ(percentile(three, 0.0), 1u);
  EXPECT_EQ(percentile(three, 1.5), 5u);
  EXPECT_EQ(percentile(three, -1.0), 1u);
  EXPECT_EQ(percentile(std::vector<std::uint64_t>{42}, 0.0), 42u);
  EXPECT_EQ(percentile(std::vector<std::uint64_t>{42}, 0.73), 42u);
  EXPECT_EQ(percentile(std::vector<std::uint64_t>{}, 0.5), 0u);

  std::vector<std::uint64_t> hundred(100);
  std::iota(hundred.begin(), hundred.end(), 1);
  // Over 1 to 100 the rank equals the value, so 0.99 must give 99 and not the maximum.
  EXPECT_EQ(percentile(hundred, 0.5), 50u);
  EXPECT_EQ(percentile(hundred, 0.99), 99u);
}

TEST(StageStats, SummaryText) {
  StageStats stats;
  stats.frames = 300;
  stats.wall = std::chrono::milliseconds(10'500);
  // 300 / 10.5 is 28.57, shown with one decimal.
  EXPECT_EQ(stats.summary(), "frames: 300   wall: 10.50s   fps: 28.6");

  stats.capture = {10, 20, 30};
  EXPECT_EQ(stats.summary(),
            "frames: 300   wall: 10.50s   fps: 28.6\n"
            "  capture  n=3     min=     10\u00b5s  median=     20\u00b5s  p99=     30\u00b5s  max=     30\u00b5s  "
            "mean=     20\u00b5s");

  // Stages keep their fixed order; empty ones are left out; the mean rounds down.
  stats.encode = {1, 2};
  stats.display = {7};
  const std::string text = stats.summary();
  EXPECT_NE(text.find("\n  encode   n=2     min=      1\u00b5s  median=      1\u00b5s  p99=      2\u00b5s  max=      "
                      "2\u00b5s  mean=      1\u00b5s\n  display  n=1 "),
            std::string::npos)
      << text;
  // The text ends in the unit, with no trailing newline.
  EXPECT_EQ(text.back(), 's');

  StageStats idle;
  // A zero wall time must print 0.0 fps, not the result of a division by zero.
  EXPECT_EQ(idle.summary(), "frames: 0   wall: 0.00s   fps: 0.0");
}

TEST(StageStats, MeanDoesNotOverflow) {
  StageStats stats;
  stats.wall = std::chrono::seconds(1);
  const std::uint64_t big = 0xffff'ffff'ffff'fff0ull;
  stats.network = {big, big};
  // A plain 64-bit sum of the two values would wrap and halve to a far smaller mean.
  EXPECT_NE(stats.summary().find("mean=" + std::to_string(big)), std::string::npos);
  EXPECT_EQ(StageStats::micros(std::chrono::nanoseconds(1'999)), 1u);
  EXPECT_EQ(StageStats::micros(std::chrono::seconds(2) + std::chrono::nanoseconds(500)), 2'000'000u);
}

}  // namespace
}  // namespace qk_encode
