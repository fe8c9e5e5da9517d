#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "qk_capture/error.h"

namespace qk_capture {

// One picture of the screen, owned by whoever received it.
struct CapturedFrame {
  // BGRA bytes (blue, green, red, alpha), rows top to bottom without padding:
  // exactly width * 4 * height bytes; empty when the picture came as `i420` instead.
  std::vector<std::uint8_t> pixels;
  // The picture as planar I420, when the source converted it itself (see
  // CaptureSource::convert_to_i420): the Y plane, then U, then V, rows without padding, exactly
  // width * height * 3 / 2 bytes; empty otherwise.
  std::vector<std::uint8_t> i420;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // How long the source spent converting to `i420`, in microseconds (0 when it did not).
  std::uint32_t convert_us = 0;
  // The source's own count of delivered pictures, starting at 0.
  std::uint64_t frame_no = 0;
  // Capture time in microseconds (wall clock for the desktop, stream time for the synthetic source).
  std::uint64_t timestamp_us = 0;
  // The monotonic instant the picture was taken; the default (epoch) when the source did not say.
  std::chrono::steady_clock::time_point captured_at{};
  // The monotonic instant the picture was complete in `pixels` or `i420`; the default when not said.
  std::chrono::steady_clock::time_point ready_at{};
};

// Where the captured picture's top-left pixel lies in the screen's own coordinates (the root
// window on X11), for mapping positions in the picture back to the screen.
struct ScreenOrigin {
  std::int32_t x = 0;
  std::int32_t y = 0;

  bool operator==(const ScreenOrigin&) const = default;
};

// Converts the top-left width x height of a picture of B,G,R,X pixels (the fourth byte is not
// looked at) whose rows lie `stride` bytes apart into I420 planes back to back in `i420`, which
// holds width * height * 3 / 2 bytes. width and height are even.
using I420Converter = void (*)(const std::uint8_t* bgrx, std::size_t stride, std::uint32_t width, std::uint32_t height,
                               std::span<std::uint8_t> i420);

// A source of screen pictures. Owned and driven by one thread; no method is called from two threads.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  // Waits at most about `timeout` for a new picture.
  virtual tl::expected<CapturedFrame, CaptureError> next_frame(std::chrono::nanoseconds timeout) = 0;
  // Current picture size in pixels.
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  // Screen position of the captured area's top-left corner; (0, 0) for sources without a screen.
  virtual ScreenOrigin origin() const { return {}; }
  // Hands back a picture the caller has finished with, so the next picture can be grabbed into
  // its buffers without a fresh allocation. Sources may ignore it.
  virtual void recycle(CapturedFrame picture) { (void)picture; }
  // Asks for later pictures as I420 of width x height made by `convert`, where the source can
  // convert straight from its own image: a picture of that size, or one pixel larger in either
  // direction (cropped to its top-left part). Any other picture still comes as BGRA. Sources
  // without an image of their own ignore it.
  virtual void convert_to_i420(std::uint32_t width, std::uint32_t height, I420Converter convert) {
    (void)width;
    (void)height;
    (void)convert;
  }
  // Says that the next picture will be asked for by `ready_by` (a late reckoning: most often
  // sooner) and must not be taken before `not_before`. A source that grabs on a thread of its own
  // starts then, so the picture is ready when asked for and not before; others ignore it.
  virtual void prefetch(std::chrono::steady_clock::time_point not_before,
                        std::chrono::steady_clock::time_point ready_by) {
    (void)not_before;
    (void)ready_by;
  }
};

// A timeout in whole milliseconds (rounded down), saturated at 4,294,967,295.
std::uint32_t timeout_millis(std::chrono::nanoseconds timeout);

// Wall-clock microseconds since 1970-01-01 00:00:00 UTC; 0 for a clock before 1970.
std::uint64_t wall_clock_us();

}  // namespace qk_capture
