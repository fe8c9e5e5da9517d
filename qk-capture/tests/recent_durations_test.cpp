// The recent durations a grab or an encode is planned by: the quantile of the kept samples by
// nearest rank, only the last N kept.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "qk_capture/recent_durations.h"

namespace qk_capture {
namespace {

using namespace std::chrono_literals;

TEST(RecentDurations, QuantileOfTheLastSamplesByNearestRank) {
  struct Case {
    const char* name;
    std::vector<int> ms;  // added in this order
    double q;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {"none yet", {}, 0.5, 0ms},
      {"one", {7}, 0.9, 7ms},
      {"the middle of three, whatever their order", {9, 1, 5}, 0.5, 5ms},
      {"nine in ten of ten: the ninth", {10, 1, 9, 2, 8, 3, 7, 4, 6, 5}, 0.9, 9ms},
      {"nine in ten of four: the largest", {1, 40, 2, 3}, 0.9, 40ms},
      {"the smallest and the largest", {4, 2, 6}, 0.0, 2ms},
      {"beyond one is the largest", {4, 2, 6}, 2.0, 6ms},
      // Room for eight: the first two (100 and 90 ms) are gone.
      {"only the last eight count", {100, 90, 1, 2, 3, 4, 5, 6, 7, 8}, 1.0, 8ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecentDurations<8> recent;
    for (int ms : c.ms) recent.add(std::chrono::milliseconds(ms));
    EXPECT_EQ(recent.size(), std::min<std::size_t>(c.ms.size(), 8));
    EXPECT_EQ(recent.quantile(c.q), c.want);
  }
}

}  // namespace
}  // namespace qk_capture
