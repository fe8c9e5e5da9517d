#pragma once

#include <chrono>

namespace qk_encode::pipeline {

// Sleeps on the monotonic clock for `duration`, resuming after signals; never returns early.
void precise_sleep_for(std::chrono::nanoseconds duration);

// Sleeps until the monotonic instant `deadline` (steady_clock is the monotonic clock here).
void precise_sleep_until(std::chrono::steady_clock::time_point deadline);

}  // namespace qk_encode::pipeline
