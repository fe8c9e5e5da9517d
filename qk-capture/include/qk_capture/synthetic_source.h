#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "qk_capture/capture_source.h"

namespace qk_capture {

// Display name of the synthetic source.
inline constexpr const char* SYNTHETIC_CAPTURE_LABEL = "synthetic (forced)";

// Draws frame `n` of the moving test pattern (a bouncing box over eight scrolling bars with a
// diagonal ramp) into `bgra`, which must hold width * 4 * height bytes.
void draw_synthetic_pattern(std::uint64_t n, std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> bgra);

// A test-pattern source that needs no display. It delivers one picture per frame interval
// (1 / fps): a call made before the next picture is due waits for it, at most for the timeout.
class SyntheticSource final : public CaptureSource {
 public:
  // width and height at least 2, fps at least 1.
  SyntheticSource(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

  tl::expected<CapturedFrame, CaptureError> next_frame(std::chrono::nanoseconds timeout) override;
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::uint64_t counter_ = 0;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t fps_;
  std::chrono::nanoseconds interval_;
  std::chrono::steady_clock::time_point next_due_{};
};

}  // namespace qk_capture
