#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "qk_runtime/channel.h"

namespace qk_encode {

// One decoded picture: RGBA bytes (R, G, B, A per pixel, A 255), rows top to bottom without
// padding, exactly width * height * 4 bytes. Immutable once published; share it by handle.
struct DecodedFrame {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The stream's numbering of the access unit this picture came from, and its wire timestamp
  // (the host's wall clock in microseconds since 1970 when it was captured), so the viewer can
  // measure glass-to-decode latency. 0 when the unit carried none.
  std::uint64_t frame_no = 0;
  std::uint64_t timestamp_us = 0;
  // Time the decode thread spent decoding the unit and converting the picture to RGBA
  // (microseconds, saturated), for the viewer's statistics.
  std::uint32_t decode_us = 0;
  std::uint32_t convert_us = 0;
};

using DecodedFrameHandle = std::shared_ptr<const DecodedFrame>;

// Decoded pictures from the decode thread to the frame pump; the decode thread only try-sends,
// dropping a picture while two wait.
inline constexpr std::size_t FRAME_CHANNEL_CAPACITY = 2;
using FrameSender = qk_runtime::Sender<DecodedFrameHandle>;
using FrameReceiver = qk_runtime::Receiver<DecodedFrameHandle>;

inline std::pair<FrameSender, FrameReceiver> frame_channel() {
  return qk_runtime::bounded_channel<DecodedFrameHandle>(FRAME_CHANNEL_CAPACITY);
}

}  // namespace qk_encode
