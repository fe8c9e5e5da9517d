#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

namespace qk_capture {

// The last N durations of something that repeats (a grab, an encode), and a quantile of them:
// what the timing of the next one is planned by. Fixed room, no allocation; one thread at a time.
template <std::size_t N>
class RecentDurations {
 public:
  void add(std::chrono::nanoseconds d) {
    samples_[next_] = d;
    next_ = (next_ + 1) % N;
    count_ = std::min(count_ + 1, N);
  }
  std::size_t size() const { return count_; }

  // The sample at rank ceil(n * q) (at least 1) of the n kept, q clamped to 0..1; zero while
  // there are none.
  std::chrono::nanoseconds quantile(double q) const {
    if (count_ == 0) return {};
    std::array<std::chrono::nanoseconds, N> sorted = samples_;
    const double clamped = std::clamp(q, 0.0, 1.0);
    std::size_t rank = static_cast<std::size_t>(clamped * static_cast<double>(count_));
    if (static_cast<double>(rank) < clamped * static_cast<double>(count_)) ++rank;
    rank = std::clamp<std::size_t>(rank, 1, count_);
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank - 1),
                     sorted.begin() + static_cast<std::ptrdiff_t>(count_));
    return sorted[rank - 1];
  }

 private:
  std::array<std::chrono::nanoseconds, N> samples_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

}  // namespace qk_capture
