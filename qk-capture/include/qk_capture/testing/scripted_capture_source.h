#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "qk_capture/capture_source.h"

namespace qk_capture::testing {

// A capture source that plays back a script of pictures and errors, then repeats its last
// picture (or, with no picture scripted, times out after the timeout).
class ScriptedCaptureSource final : public qk_capture::CaptureSource {
 public:
  using Step = std::variant<qk_capture::CapturedFrame, qk_capture::CaptureError>;

  ScriptedCaptureSource(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}

  // A solid picture of the given size (BGRA, alpha 255).
  static qk_capture::CapturedFrame solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g,
                                         std::uint8_t r) {
    qk_capture::CapturedFrame f;
    f.width = w;
    f.height = h;
    f.pixels.resize(static_cast<std::size_t>(w) * 4 * h);
    for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
      f.pixels[i] = b;
      f.pixels[i + 1] = g;
      f.pixels[i + 2] = r;
      f.pixels[i + 3] = 255;
    }
    return f;
  }

  void push(Step step) { script_.push_back(std::move(step)); }
  // Where the captured area lies on the screen.
  void set_origin(qk_capture::ScreenOrigin origin) { origin_ = origin; }
  // When set, pictures keep coming after the script ends (the last picture again).
  void repeat_last(bool on) { repeat_last_ = on; }

  tl::expected<qk_capture::CapturedFrame, qk_capture::CaptureError> next_frame(
      std::chrono::nanoseconds timeout) override {
    ++calls_;
    if (!script_.empty()) {
      Step step = std::move(script_.front());
      script_.pop_front();
      if (auto* err = std::get_if<qk_capture::CaptureError>(&step)) return tl::unexpected(*err);
      auto frame = std::get<qk_capture::CapturedFrame>(std::move(step));
      frame.frame_no = delivered_++;
      last_ = frame;
      return frame;
    }
    if (repeat_last_ && last_) {
      auto frame = *last_;
      frame.frame_no = delivered_++;
      return frame;
    }
    std::this_thread::sleep_for(timeout);
    return tl::unexpected(qk_capture::CaptureError::timed_out());
  }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  qk_capture::ScreenOrigin origin() const override { return origin_; }

  std::uint64_t calls() const { return calls_; }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  qk_capture::ScreenOrigin origin_;
  std::deque<Step> script_;
  bool repeat_last_ = false;
  std::optional<qk_capture::CapturedFrame> last_;
  std::uint64_t delivered_ = 0;
  std::uint64_t calls_ = 0;
};

}  // namespace qk_capture::testing
