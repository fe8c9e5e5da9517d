// The viewer's reception report, sent on the control stream once a second: what
// the host's encoder adapts its bitrate to.
#pragma once

#include <cstdint>
#include <string_view>

namespace qk_proto {

struct QualityReport {
  std::uint32_t frames_received = 0;
  std::uint32_t frames_dropped = 0;
  std::uint32_t jitter_us = 0;
  std::uint32_t rtt_us = 0;

  static constexpr std::string_view NAME = "QualityReport";
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("frames_received", s.frames_received);
    f("frames_dropped", s.frames_dropped);
    f("jitter_us", s.jitter_us);
    f("rtt_us", s.rtt_us);
  }
  bool operator==(const QualityReport&) const = default;
};

}  // namespace qk_proto
