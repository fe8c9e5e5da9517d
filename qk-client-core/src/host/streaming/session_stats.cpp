/*
 * Turns raw counters and transport readings into one tick's figures, with each odd input (negative
 * time, empty window, NaN loss) given a defined result. The bit rate is computed before the send
 * queue, because the queue's drain time is derived from it, and the quality grade uses the already
 * clamped loss.
 */
#include "host/streaming/session_stats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "session/link_quality.h"

namespace qk_client_core::host {

std::string_view stats_codec_label(std::uint8_t codec) {
  switch (codec) {
    case 0:
      return "hardware H.264 (encode)";
    case 1:
      return "openh264 on the CPU (encode)";
    case 2:
      return "openh264 on the CPU (decode)";
    default:
      return "";
  }
}

SendQueueFigures send_queue_figures(std::size_t free_space, float mbps) {
  SendQueueFigures q;
  // Free space of 196608 leaves 65536 bytes queued, which is 25 percent; at 4 Mbit/s they take
  // about 131 ms to leave. Free space at or above the reference counts as empty, so the unsigned
  // subtraction cannot wrap.
  q.queued_bytes = free_space >= SEND_QUEUE_REFERENCE ? 0 : SEND_QUEUE_REFERENCE - free_space;
  q.queue_pct = q.queued_bytes * 100 / SEND_QUEUE_REFERENCE;
  if (q.queued_bytes == 0) {
    q.queue_ms = 0.0f;
  } else if (mbps > 0.01f) {
    q.queue_ms =
        static_cast<float>(static_cast<double>(q.queued_bytes) * 8.0 / (static_cast<double>(mbps) * 1e6) * 1000.0);
  } else {
    q.queue_ms = std::numeric_limits<float>::infinity();
  }
  return q;
}

namespace {
float seconds_of(std::chrono::nanoseconds d) {
  if (d.count() < 0) return 0.0f;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<float>(s.count()) + static_cast<float>((d - s).count()) / 1e9f;
}
}  // namespace

HostTick host_stats_tick(const StatsWindow& window, std::chrono::nanoseconds window_length,
                         std::chrono::nanoseconds rtt, float loss, std::size_t free_space,
                         std::chrono::nanoseconds since_start, std::uint8_t codec) {
  HostTick t;
  // The floor keeps the divisions below finite when two ticks fall together.
  const float w = std::max(seconds_of(window_length), 0.001f);
  SessionStats& s = t.stats;
  s.fps = static_cast<float>(window.frames) / w;
  s.encode_ms =
      window.frames > 0 ? static_cast<float>(static_cast<double>(window.encode_us) / window.frames / 1000.0) : 0.0f;
  s.rtt_ms = seconds_of(rtt) * 1000.0f;
  s.mbps = static_cast<float>(static_cast<double>(window.bytes) * 8.0 / w / 1e6);
  // NaN is caught first because clamp would pass it through.
  s.loss = std::isnan(loss) ? 0.0f : std::clamp(loss, 0.0f, 1.0f);
  t.queue = send_queue_figures(free_space, s.mbps);
  s.queue_ms = t.queue.queue_ms;
  s.duration = since_start.count() < 0 ? std::chrono::nanoseconds{0} : since_start;
  s.codec = codec;
  s.quality = static_cast<std::uint8_t>(quality_grade(grade_rtt_ms(rtt), s.loss));
  return t;
}

}  // namespace qk_client_core::host
