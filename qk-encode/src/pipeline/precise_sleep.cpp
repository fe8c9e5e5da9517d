/*
 * Sleeps until a steady_clock instant with clock_nanosleep; a relative sleep becomes a deadline
 * first, so both share one retry loop.
 */
#include "pipeline/precise_sleep.h"

#include <cerrno>
#include <ctime>
#include <thread>

namespace qk_encode::pipeline {
namespace {

timespec to_timespec(std::chrono::nanoseconds d) {
  timespec ts{};
  // tv_nsec has to stay below one second: 1'500'000'000 ns splits into 1 s and 500'000'000 ns.
  ts.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
  return ts;
}

}  // namespace

void precise_sleep_until(std::chrono::steady_clock::time_point deadline) {
  const timespec ts = to_timespec(deadline.time_since_epoch());
  for (;;) {
    const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    if (rc == 0) return;
    // After a signal the same absolute ts is used again, so interruptions do not lengthen the
    // sleep.
    if (rc != EINTR) break;
  }
  // The timer could not be used: fall back to the standard sleep.
  std::this_thread::sleep_until(deadline);
}

void precise_sleep_for(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return;
  precise_sleep_until(std::chrono::steady_clock::now() + duration);
}

}  // namespace qk_encode::pipeline
