// The sizing and rate pieces of the capture-to-encode loop: the encoder's picture size, its
// starting bitrate and frame interval, the bitrate adapter fed by the viewer's reports, and
// the fitting of a captured picture to the encoder size. The capture thread uses them, and so
// does the pipeline benchmark, which drives the same stages by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "qk_capture/capture_source.h"
#include "qk_encode/pipeline/capture_encode_thread.h"  // QualityReport

namespace qk_encode::pipeline {

// 2 below 3, else v rounded down to even.
std::uint32_t even_size(std::uint32_t v);

// The encoder size for a source of width x height under an optional height cap, both even.
std::pair<std::uint32_t, std::uint32_t> encoder_size(std::uint32_t width, std::uint32_t height,
                                                     std::optional<std::uint32_t> max_height);

// 0.1 bit per pixel per frame within 2..30 Mbit/s, scaled for the sharpest and fastest presets.
std::uint32_t initial_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint8_t preset);

// 1 / fps seconds to the nearest nanosecond.
std::chrono::nanoseconds frame_interval(std::uint32_t fps);

// Target bitrate from the viewer's reports, and when to hand it to the encoder.
class BitrateAdapter {
 public:
  BitrateAdapter(std::uint32_t bitrate, bool adaptive) : current_(bitrate), target_(bitrate), adaptive_(adaptive) {}

  void on_report(const QualityReport& report);
  // The new encoder bitrate when the target has moved far enough from the current one.
  std::optional<std::uint32_t> take_change();

  std::uint32_t current() const { return current_; }
  std::uint32_t target() const { return target_; }

 private:
  std::uint32_t current_;
  std::uint32_t target_;
  bool adaptive_;
  bool good_report_ = false;
};

// Brings a picture to the encoder size: as is, cropped to the top-left corner when at most one
// pixel larger per side, else box-filtered down. A smaller picture is an error (the end text), and
// so is one of another size that came without BGRA pixels (the source converted it itself).
tl::expected<qk_capture::CapturedFrame, std::string> fit_frame(qk_capture::CapturedFrame frame, std::uint32_t ew,
                                                               std::uint32_t eh);

}  // namespace qk_encode::pipeline
