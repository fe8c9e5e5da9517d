// Counters and durations that stop at their largest value: the edge of each type,
// and durations that are negative, below a microsecond or beyond 32 bits.
#include "qk_runtime/saturating.h"

#include <gtest/gtest.h>

namespace qk_runtime {
namespace {

using namespace std::chrono_literals;

TEST(Saturating, SumsStopAtTheLargestValue) {
  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint32_t a, b, sum;
  };
  const Case cases32[] = {
      {0, 0, 0},
      {1, 2, 3},
      {u32_max - 1, 1, u32_max},
      {u32_max, 1, u32_max},
      {u32_max - 1, 5, u32_max},
      {u32_max, u32_max, u32_max},
  };
  for (const auto& c : cases32) EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
  EXPECT_EQ(saturating_add(u64_max - 2, 2), u64_max);
  EXPECT_EQ(saturating_add(u64_max - 2, 3), u64_max);
  // A narrower addend joins a wider counter.
  EXPECT_EQ(saturating_add(std::uint64_t{u32_max}, u32_max), std::uint64_t{u32_max} * 2);
}

TEST(Saturating, WholeMicrosecondsInThirtyTwoBits) {
  struct Case {
    std::chrono::nanoseconds d;
    std::uint32_t us;
  };
  const Case cases[] = {
      {0ns, 0},
      {999ns, 0},
      {1'999ns, 1},  // rounded down
      {-1ns, 0},
      {-5s, 0},
      {4'294'967'295us, 4'294'967'295u},
      {4'294'967'296us, 4'294'967'295u},
      {std::chrono::hours(2), 4'294'967'295u},
      {std::chrono::nanoseconds::max(), 4'294'967'295u},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_micros_u32(c.d), c.us) << c.d.count() << " ns";
}

}  // namespace
}  // namespace qk_runtime
