/*
 * Turns timing samples into a text report: a headline with frames, wall time and rate, then a line
 * for each stage that has samples. Percentiles use the nearest rank, so the value shown is a
 * measured sample, not an interpolation.
 */
#include "qk_encode/stage_stats.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace qk_encode {

std::uint64_t percentile(std::span<const std::uint64_t> samples, double p) {
  if (samples.empty()) return 0;
  std::vector<std::uint64_t> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  // The negated test also catches NaN, which fails every comparison, and turns it into 0.
  if (!(p >= 0.0)) p = 0.0;
  p = std::min(p, 1.0);
  const std::size_t n = sorted.size();
  // With 5 samples, p = 0.5 gives ceil(2.5) = 3, the third smallest. p = 0 gives rank 0, which the
  // clamp lifts to 1 so that rank - 1 cannot wrap.
  auto rank = static_cast<std::size_t>(std::ceil(static_cast<double>(n) * p));
  rank = std::clamp<std::size_t>(rank, 1, n);
  return sorted[rank - 1];
}

std::uint64_t StageStats::micros(std::chrono::nanoseconds d) {
  // A negative count would become huge once cast to unsigned.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1000u;
}

std::string StageStats::summary() const {
  const double wall_secs = static_cast<double>(wall.count()) / 1e9;
  const double fps = wall_secs > 0.0 ? static_cast<double>(frames) / wall_secs : 0.0;
  std::string out = fmt::format("frames: {}   wall: {:.2f}s   fps: {:.1f}", frames, wall_secs, fps);
  const std::pair<const char*, const std::vector<std::uint64_t>*> stages[] = {
      {"capture", &capture}, {"convert", &convert}, {"encode", &encode},
      {"network", &network}, {"decode", &decode},   {"display", &display}};
  for (const auto& [name, list] : stages) {
    if (list->empty()) continue;
    const auto [min_it, max_it] = std::minmax_element(list->begin(), list->end());
    // 128 bits keep the sum of 64-bit samples from overflowing.
    unsigned __int128 sum = 0;
    for (std::uint64_t v : *list) sum += v;
    const auto mean = static_cast<std::uint64_t>(sum / list->size());
    out += fmt::format(
        "\n  {:<8} n={:<5} min={:>7}\u00b5s  median={:>7}\u00b5s  p99={:>7}\u00b5s  max={:>7}\u00b5s  "
        "mean={:>7}\u00b5s",
        name, list->size(), *min_it, percentile(*list, 0.5), percentile(*list, 0.99), *max_it, mean);
  }
  return out;
}

}  // namespace qk_encode
