// The link-quality grade both sides of a session show with their statistics,
// from the connection's round-trip time and the share of pictures lost.
//
//   stats.quality = static_cast<std::uint8_t>(quality_grade(grade_rtt_ms(rtt), loss));
#pragma once

#include <chrono>
#include <cstdint>

namespace qk_client_core {

enum class QualityGrade : std::uint8_t {
  Poor = 1,
  Fair = 2,
  Good = 3,
  Excellent = 4,
};

// The round-trip time in milliseconds that the grade compares: whole
// microseconds, capped at the u32 maximum, divided by 1000.
float grade_rtt_ms(std::chrono::nanoseconds rtt);
// Strict comparisons: above 200 ms or 10 % poor, above 100 ms or 3 % fair,
// above 40 ms good, else excellent.
QualityGrade quality_grade(float rtt_ms, float loss);

}  // namespace qk_client_core
