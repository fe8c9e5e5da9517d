// The link-quality grade both sides show: its thresholds on the round-trip time
// and the loss, and the round-trip time it compares.
#include "session/link_quality.h"

#include <gtest/gtest.h>

namespace qk_client_core {
namespace {

using namespace std::chrono_literals;

struct GradeCase {
  std::chrono::nanoseconds rtt;
  float loss;
  QualityGrade grade;
};

TEST(QualityGradeTest, StrictThresholdsOnRoundTripAndLoss) {
  const GradeCase cases[] = {
      {200ms, 0.10f, QualityGrade::Fair},  // both exactly at the poor limits
      {200'001us, 0.0f, QualityGrade::Poor},  {10ms, 0.101f, QualityGrade::Poor},
      {100ms, 0.0f, QualityGrade::Good},      {100'001us, 0.0f, QualityGrade::Fair},
      {10ms, 0.03f, QualityGrade::Excellent},  // 3 % is not above 3 %
      {10ms, 0.031f, QualityGrade::Fair},     {40ms, 0.0f, QualityGrade::Excellent},
      {40'001us, 0.0f, QualityGrade::Good},   {40'000'999ns, 0.0f, QualityGrade::Excellent},  // whole microseconds only
      {0ns, 0.0f, QualityGrade::Excellent},   {std::chrono::hours(2), 0.0f, QualityGrade::Poor},  // capped, still poor
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quality_grade(grade_rtt_ms(c.rtt), c.loss), c.grade) << "rtt " << c.rtt.count() << " ns, loss " << c.loss;
  }
  EXPECT_FLOAT_EQ(grade_rtt_ms(std::chrono::hours(2)), 4'294'967.295f);
}

}  // namespace
}  // namespace qk_client_core
