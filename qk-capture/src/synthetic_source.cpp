/*
 * Paces and draws a test picture whose content depends only on the frame number and size. Each
 * call first waits for the due time or gives up at the timeout, then moves the due time on, draws
 * into the reused buffer and hands out a copy. The frame counter drives the drawing, the frame
 * number and the timestamp, and it advances only when a picture is delivered.
 */
#include "qk_capture/synthetic_source.h"

#include <algorithm>
#include <array>
#include <thread>

namespace qk_capture {
namespace {

struct Bar {
  std::uint8_t b, g, r;
};

constexpr std::array<Bar, 8> BARS{{{255, 255, 255},
                                   {0, 255, 255},
                                   {255, 255, 0},
                                   {0, 255, 0},
                                   {255, 0, 255},
                                   {0, 0, 255},
                                   {255, 0, 0},
                                   {30, 30, 30}}};

// Triangle wave between 0 and s.
std::uint64_t bounce(std::uint64_t v, std::uint64_t s) {
  // With s = 10, v = 13 gives m = 13 and so 7, on the way back down. An s of 0 would divide by
  // zero, hence the callers' minimum of 1.
  const std::uint64_t m = v % (2 * s);
  return m < s ? m : 2 * s - m;
}

}  // namespace

void draw_synthetic_pattern(std::uint64_t n, std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> bgra) {
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  if (bgra.size() < w * h * 4) return;
  const std::uint64_t box = std::max<std::uint64_t>(std::min(w, h) / 6, 8);
  // Signed, because the box is at least 8 wide: a width of 4 gives -4, raised to 1, where unsigned
  // arithmetic would wrap.
  const std::uint64_t sx = std::max<std::int64_t>(static_cast<std::int64_t>(w) - static_cast<std::int64_t>(box), 1);
  const std::uint64_t sy = std::max<std::int64_t>(static_cast<std::int64_t>(h) - static_cast<std::int64_t>(box), 1);
  const std::uint64_t x0 = bounce(n * 7, sx);
  const std::uint64_t y0 = bounce(n * 5, sy);
  const std::uint64_t bar_width = std::max<std::uint64_t>(w / 8, 1);

  std::uint8_t* p = bgra.data();
  for (std::uint64_t y = 0; y < h; ++y) {
    const bool box_row = y >= y0 && y < y0 + box;
    for (std::uint64_t x = 0; x < w; ++x, p += 4) {
      if (box_row && x >= x0 && x < x0 + box) {
        p[0] = 20;
        p[1] = 220;
        p[2] = 240;
      } else {
        // At width 640 a bar is 80 wide, so x = 100 in frame 0 falls in bar 1; each frame shifts
        // the bars 3 pixels left.
        const Bar& bar = BARS[((3 * n + x) / bar_width) % 8];
        const std::uint64_t ramp = (2 * n + x + y) % 256;
        p[0] = bar.b;
        p[1] = static_cast<std::uint8_t>(std::min<std::uint64_t>(bar.g + ramp / 6, 255));
        p[2] = static_cast<std::uint8_t>(std::min<std::uint64_t>(bar.r + ramp / 4, 255));
      }
      p[3] = 255;
    }
  }
}

SyntheticSource::SyntheticSource(std::uint32_t width, std::uint32_t height, std::uint32_t fps)
    : buffer_(static_cast<std::size_t>(width) * 4 * height, 0),
      width_(width),
      height_(height),
      fps_(std::max<std::uint32_t>(fps, 1)),
      interval_(std::chrono::nanoseconds((1'000'000'000LL + fps_ / 2) / fps_)) {}

tl::expected<CapturedFrame, CaptureError> SyntheticSource::next_frame(std::chrono::nanoseconds timeout) {
  using clock = std::chrono::steady_clock;
  auto now = clock::now();
  if (counter_ > 0 && now < next_due_) {
    // Giving up leaves the counter and due time untouched, so the next call waits for the same
    // picture.
    if (next_due_ - now > timeout) {
      std::this_thread::sleep_for(timeout);
      return tl::unexpected(CaptureError::timed_out());
    }
    std::this_thread::sleep_until(next_due_);
    now = std::max(clock::now(), next_due_);
  }
  // One picture per interval on a steady grid; after a late call the grid starts afresh, so a
  // slow caller never gets a burst of catch-up pictures.
  if (counter_ > 0 && now - next_due_ < interval_) {
    next_due_ += interval_;
  } else {
    next_due_ = now + interval_;
  }

  const std::uint64_t n = counter_;
  draw_synthetic_pattern(n, width_, height_, buffer_);
  CapturedFrame frame;
  frame.pixels = buffer_;
  frame.width = width_;
  frame.height = height_;
  frame.frame_no = n;
  // Computed from the frame number, so the interval's rounding never adds up: at 60 fps, frame 60
  // is exactly 1,000,000.
  frame.timestamp_us = n * 1'000'000u / fps_;
  frame.captured_at = clock::now();
  ++counter_;
  return frame;
}

}  // namespace qk_capture
