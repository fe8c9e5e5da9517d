#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qk_encode {

// Nearest-rank percentile: the sample at rank ceil(n * p) (at least 1) of the sorted samples,
// with p clamped to 0..1; 0 for no samples.
std::uint64_t percentile(std::span<const std::uint64_t> samples, double p);

// Per-stage durations of the video pipeline, in microseconds.
struct StageStats {
  std::vector<std::uint64_t> capture;
  std::vector<std::uint64_t> convert;
  std::vector<std::uint64_t> encode;
  std::vector<std::uint64_t> network;
  std::vector<std::uint64_t> decode;
  std::vector<std::uint64_t> display;
  std::chrono::nanoseconds wall{0};
  std::uint64_t frames = 0;

  // A duration in whole microseconds (rounded down, saturated).
  static std::uint64_t micros(std::chrono::nanoseconds d);

  // A paragraph for the debug log: a "frames/wall/fps" line, then one line per stage that has
  // samples (count, min, median, p99, max, mean), separated by line feeds.
  std::string summary() const;
};

}  // namespace qk_encode
