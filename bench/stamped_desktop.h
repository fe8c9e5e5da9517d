#pragma once
// The host's screen of the session benchmarks: the pipeline benchmark's animated desktop at
// 60 Hz with each picture's number stamped into its top-left corner (sixteen black or white
// blocks, then a white and a black guard block), remembering when each number reached the
// screen; and the reading of that stamp back from a picture, scaled or not.
//
// Include after the project's own headers: Xlib's macros (None, Status, Bool) would change them.

#include <qk_capture/capture_source.h>
#include <qk_encode/decoded_frame.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "busy_desktop.h"

namespace qk_bench {

inline constexpr int STAMP_BITS = 16;
inline constexpr int STAMP_BLOCK = 16;
inline constexpr int STAMP_GUARD_X = STAMP_BITS * STAMP_BLOCK;  // a white block, then a black one
inline constexpr int STAMP_WIDTH = STAMP_GUARD_X + 2 * STAMP_BLOCK;

class StampedDesktop {
 public:
  using clock_type = std::chrono::steady_clock;

  explicit StampedDesktop(const std::string& display) : drawn_(65536) {
    // A busy server's listening socket can refuse a connection for a moment (EAGAIN), also
    // right after another client's connection went through.
    for (int attempt = 0; attempt < 20 && display_ == nullptr; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      display_ = XOpenDisplay(display.c_str());
    }
    if (display_ != nullptr) thread_ = std::thread([this] { run(); });
  }
  ~StampedDesktop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  StampedDesktop(const StampedDesktop&) = delete;
  StampedDesktop& operator=(const StampedDesktop&) = delete;
  bool ok() const { return display_ != nullptr; }
  // When picture `n` had been drawn (ns on the steady clock), 0 when unknown.
  std::int64_t drawn_at(std::uint32_t n) const { return drawn_[n & 0xFFFF].load(); }

 private:
  void run() {
    Window root = DefaultRootWindow(display_);
    GC gc = XCreateGC(display_, root, 0, nullptr);
    XWindowAttributes attrs{};
    XGetWindowAttributes(display_, root, &attrs);
    const int w = attrs.width, h = attrs.height;
    auto next = clock_type::now();
    for (std::uint32_t n = 1; !stop_; ++n) {
      draw_busy_desktop(display_, root, gc, w, h, static_cast<int>(n & 0xFFFFFF));
      for (int bit = 0; bit < STAMP_BITS; ++bit) {
        XSetForeground(display_, gc, ((n >> bit) & 1) ? 0xffffff : 0x000000);
        XFillRectangle(display_, root, gc, bit * STAMP_BLOCK, 0, STAMP_BLOCK, STAMP_BLOCK);
      }
      XSetForeground(display_, gc, 0xffffff);
      XFillRectangle(display_, root, gc, STAMP_GUARD_X, 0, STAMP_BLOCK, STAMP_BLOCK);
      XSetForeground(display_, gc, 0x000000);
      XFillRectangle(display_, root, gc, STAMP_GUARD_X + STAMP_BLOCK, 0, STAMP_BLOCK, STAMP_BLOCK);
      XSync(display_, False);
      drawn_[n & 0xFFFF].store(clock_type::now().time_since_epoch().count());
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
    }
    XFreeGC(display_, gc);
  }

  Display* display_ = nullptr;
  std::vector<std::atomic<std::int64_t>> drawn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The stamped number of a picture whose brightness at (x, y) `luma` gives (0..255), the stamp
// drawn `scale` times its size from (x0, y0); none when it does not read cleanly.
template <class Luma>
std::optional<std::uint32_t> read_stamp_scaled(const Luma& luma, double x0, double y0, double scale) {
  const double block = STAMP_BLOCK * scale;
  auto at = [&](int index) {
    return luma(static_cast<int>(x0 + (index + 0.5) * block), static_cast<int>(y0 + block / 2));
  };
  if (at(STAMP_BITS) < 200 || at(STAMP_BITS + 1) > 55) return std::nullopt;
  std::uint32_t n = 0;
  for (int bit = 0; bit < STAMP_BITS; ++bit) {
    const int v = at(bit);
    if (v > 70 && v < 185) return std::nullopt;
    if (v >= 185) n |= 1u << bit;
  }
  return n;
}

// The stamped number of a decoded picture, RGBA or planes (read from its luma, brought to
// full range).
inline std::optional<std::uint32_t> read_stamp(const qk_encode::DecodedFrame& f) {
  if (f.width < STAMP_WIDTH || f.height < STAMP_BLOCK) return std::nullopt;
  if (f.has_planes()) {
    const qk_encode::I420View planes = f.planes();
    auto luma = [&](int x, int y) {
      const int v = planes.y[std::size_t(y) * planes.y_stride + std::size_t(x)];
      return std::clamp((v - 16) * 255 / 219, 0, 255);
    };
    return read_stamp_scaled(luma, 0, 0, 1.0);
  }
  if (!f.has_rgba()) return std::nullopt;
  auto luma = [&](int x, int y) {
    const std::uint8_t* p = &f.pixels[(std::size_t(y) * f.width + std::size_t(x)) * 4];
    return (int(p[0]) + int(p[1]) + int(p[2])) / 3;
  };
  return read_stamp_scaled(luma, 0, 0, 1.0);
}

// The stamped number of a captured picture, BGRA or I420 (read from its luma as above).
inline std::optional<std::uint32_t> read_stamp(const qk_capture::CapturedFrame& f) {
  if (f.width < STAMP_WIDTH || f.height < STAMP_BLOCK) return std::nullopt;
  if (!f.i420.empty()) {
    auto luma = [&](int x, int y) {
      const int v = f.i420[std::size_t(y) * f.width + std::size_t(x)];
      return std::clamp((v - 16) * 255 / 219, 0, 255);
    };
    return read_stamp_scaled(luma, 0, 0, 1.0);
  }
  if (f.pixels.size() < std::size_t{f.width} * f.height * 4) return std::nullopt;
  auto luma = [&](int x, int y) {
    const std::uint8_t* p = &f.pixels[(std::size_t(y) * f.width + std::size_t(x)) * 4];
    return (int(p[0]) + int(p[1]) + int(p[2])) / 3;
  };
  return read_stamp_scaled(luma, 0, 0, 1.0);
}

}  // namespace qk_bench
