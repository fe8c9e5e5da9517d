/*
 * Cuts a wait down to whole milliseconds and reads the wall clock in microseconds, each giving 0
 * where it has no usable value.
 */
#include "qk_capture/capture_source.h"

#include <ctime>
#include <limits>

namespace qk_capture {

std::uint32_t timeout_millis(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) return 0;
  // Rounds down: 1,999,999 ns becomes 1 ms, and a wait under 1 ms becomes 0.
  const auto ms = static_cast<std::uint64_t>(timeout.count()) / 1'000'000u;
  constexpr std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms > max ? max : ms);
}

std::uint64_t wall_clock_us() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace qk_capture
