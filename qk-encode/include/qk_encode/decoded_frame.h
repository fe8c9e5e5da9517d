#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "qk_encode/convert.h"
#include "qk_runtime/channel.h"

namespace qk_encode {

// One decoded picture, in one of two forms: the decoder's planes as they came (`i420`), which
// the viewer draws from without an RGBA picture in between, or RGBA bytes (`pixels`), for
// pictures that come as images. Immutable once published; share it by handle.
struct DecodedFrame {
  // R, G, B, A per pixel (A 255), rows top to bottom without padding, exactly
  // width * height * 4 bytes; empty when the picture is held as planes.
  std::vector<std::uint8_t> pixels;
  // Planar I420 (BT.601 limited range): the Y plane (width x height), then U, then V (each
  // (width + 1) / 2 x (height + 1) / 2), rows without padding; empty when the picture is RGBA.
  std::vector<std::uint8_t> i420;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The stream's numbering of the access unit this picture came from, and its wire timestamp
  // (the host's wall clock in microseconds since 1970 when it was captured), so the viewer can
  // measure glass-to-decode latency. 0 when the unit carried none.
  std::uint64_t frame_no = 0;
  std::uint64_t timestamp_us = 0;
  // Time the decode thread spent decoding the unit and copying its planes into the picture
  // (microseconds, saturated), for the viewer's statistics.
  std::uint32_t decode_us = 0;
  std::uint32_t convert_us = 0;

  // The bytes `i420` holds for a picture of width x height.
  static std::size_t i420_size(std::uint32_t width, std::uint32_t height);
  // Whether `pixels` or `i420` holds exactly a picture of width x height (a non-empty one).
  bool has_rgba() const;
  bool has_planes() const;
  // The planes of `i420`; meaningful when has_planes().
  I420View planes() const;
};

// The picture as RGBA (width * height * 4 bytes, as `pixels` holds it): a copy of `pixels`, or
// the planes converted (convert_i420_to_rgba); empty when the frame holds neither. For tests and
// tools that look at the pixels: the viewer's own drawing never makes it.
std::vector<std::uint8_t> rgba_pixels(const DecodedFrame& frame);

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
