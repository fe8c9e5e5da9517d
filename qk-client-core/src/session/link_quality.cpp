/*
 * Turns a round-trip time and a loss share into a grade, worst limits first: 50 ms with 0.05 loss
 * passes the Poor test but is Fair.
 */
#include "session/link_quality.h"

#include <qk_runtime/saturating.h>

namespace qk_client_core {

float grade_rtt_ms(std::chrono::nanoseconds rtt) {
  return static_cast<float>(qk_runtime::whole_micros_u32(rtt)) / 1000.0f;
}

QualityGrade quality_grade(float rtt_ms, float loss) {
  if (rtt_ms > 200.0f || loss > 0.10f) return QualityGrade::Poor;
  if (rtt_ms > 100.0f || loss > 0.03f) return QualityGrade::Fair;
  if (rtt_ms > 40.0f) return QualityGrade::Good;
  return QualityGrade::Excellent;
}

}  // namespace qk_client_core
