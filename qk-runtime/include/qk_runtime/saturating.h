// Sums and durations that stop at their type's largest value instead of wrapping
// round, for counters and figures fed from outside.
//
//   bytes = saturating_add(bytes, unit.size());
//   report.rtt_us = whole_micros_u32(rtt);
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace qk_runtime {

template <std::unsigned_integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) {
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

// A duration in whole microseconds (rounded toward zero): 0 for a negative one,
// capped at 4,294,967,295.
constexpr std::uint32_t whole_micros_u32(std::chrono::nanoseconds d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us <= 0) return 0;
  constexpr auto cap = std::numeric_limits<std::uint32_t>::max();
  return us >= cap ? cap : static_cast<std::uint32_t>(us);
}

}  // namespace qk_runtime
