#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "qk_capture/capture_source.h"
#include "qk_capture/synthetic_source.h"
#include "qk_encode/decoded_frame.h"

namespace qk_encode::test {

// PSNR in dB between a BGRA picture and an RGBA picture of the same size, over R, G and B.
inline double psnr_bgra_rgba(const std::vector<std::uint8_t>& bgra, const std::vector<std::uint8_t>& rgba) {
  if (bgra.size() != rgba.size() || bgra.empty()) return 0.0;
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    const double db = double(bgra[i]) - rgba[i + 2];
    const double dg = double(bgra[i + 1]) - rgba[i + 1];
    const double dr = double(bgra[i + 2]) - rgba[i];
    sum += db * db + dg * dg + dr * dr;
    n += 3;
  }
  const double mse = sum / double(n);
  if (mse == 0.0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// PSNR in dB between two RGBA pictures of the same size, over R, G and B.
inline double psnr_rgba(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      const double d = double(a[i + c]) - b[i + c];
      sum += d * d;
    }
    n += 3;
  }
  const double mse = sum / double(n);
  if (mse == 0.0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The picture as the viewer would see it without any coding loss: BGRA through I420 and back.
std::vector<std::uint8_t> colour_round_trip(const qk_capture::CapturedFrame& frame);

inline qk_capture::CapturedFrame synthetic_frame(std::uint64_t n, std::uint32_t w, std::uint32_t h,
                                                 std::uint32_t fps = 30) {
  qk_capture::CapturedFrame f;
  f.width = w;
  f.height = h;
  f.frame_no = n;
  f.timestamp_us = n * 1'000'000 / fps;
  f.pixels.resize(static_cast<std::size_t>(w) * 4 * h);
  qk_capture::draw_synthetic_pattern(n, w, h, f.pixels);
  return f;
}

inline qk_capture::CapturedFrame grey_frame(std::uint32_t w, std::uint32_t h, std::uint8_t level = 128) {
  qk_capture::CapturedFrame f;
  f.width = w;
  f.height = h;
  f.pixels.assign(static_cast<std::size_t>(w) * 4 * h, level);
  for (std::size_t i = 3; i < f.pixels.size(); i += 4) f.pixels[i] = 255;
  return f;
}

// Decodes one unit to RGBA with OpenH264's output converted as the viewer does.
struct DecodedPicture {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace qk_encode::test
