// The figures of the host's once-a-second statistics: the codec label byte and
// the host's tick over its window counters and the transport's send queue (with
// the link-quality grade of session/link_quality.h).
//
//   StatsWindow window{.frames = 30, .bytes = 750'000, .encode_us = 240'000};
//   HostTick tick = host_stats_tick(window, 1s, rtt, loss, conn.datagram_send_buffer_space(),
//                                   now - session_start, codec);
//   report(tick.stats);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qk_client_core/channels/event_types.h"

namespace qk_client_core::host {

enum class StatsCodec : std::uint8_t {
  HardwareEncode = 0,
  SoftwareEncode = 1,
  SoftwareDecode = 2,
};

// "hardware H.264 (encode)", "openh264 on the CPU (encode)", "openh264 on the CPU (decode)";
// "" for another byte.
std::string_view stats_codec_label(std::uint8_t codec);

// What the pipeline counted since the previous tick.
struct StatsWindow {
  std::uint32_t frames = 0;
  std::uint64_t bytes = 0;      // access-unit bytes, keyframes included
  std::uint64_t encode_us = 0;  // summed encode time
};

// The send queue against a fixed 256 KiB reference.
inline constexpr std::size_t SEND_QUEUE_REFERENCE = 262'144;
struct SendQueueFigures {
  std::uint64_t queued_bytes = 0;
  std::uint64_t queue_pct = 0;
  float queue_ms = 0.0f;  // +inf when data waits and nothing leaves
};
SendQueueFigures send_queue_figures(std::size_t free_space, float mbps);

struct HostTick {
  SessionStats stats;
  SendQueueFigures queue;
};

// One tick: the window is raised to at least 1 ms; loss is clamped to 0..1.
HostTick host_stats_tick(const StatsWindow& window, std::chrono::nanoseconds window_length,
                         std::chrono::nanoseconds rtt, float loss, std::size_t free_space,
                         std::chrono::nanoseconds since_start, std::uint8_t codec);

}  // namespace qk_client_core::host
