#pragma once
// Reads the stamped desktop's number back from what a viewer shows on its own X server: the
// stamp's place in a window (or the root) is polled every half millisecond from a connection of
// its own, and each number seen for the first time is told with the instant it was read. Both the
// program's window benchmark and the comparison with other viewers read the screen this way, so
// their glass-to-screen figures are alike.
//
// Include after the project's own headers: Xlib's macros (None, Status, Bool) would change them.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "stamped_desktop.h"

namespace qk_bench {

// Where the stamp is in the drawable, in its pixels, and how many of them one stamp pixel
// takes; scale 0 while nothing shows.
struct StampPlace {
  std::mutex m;
  double x0 = 0, y0 = 0, scale = 0;

  void set(double x, double y, double s) {
    std::lock_guard lock(m);
    x0 = x;
    y0 = y;
    scale = s;
  }
};

class ScreenReader {
 public:
  using clock_type = std::chrono::steady_clock;
  // A number read for the first time in a row, with the steady clock's instant (ns) of its read.
  using Seen = std::function<void(std::uint32_t n, std::int64_t at_ns)>;

  // `drawable` (a window, or the root) of width x height pixels on `display`.
  ScreenReader(const std::string& display, unsigned long drawable, int width, int height, StampPlace& place, Seen seen)
      : drawable_(drawable), width_(width), height_(height), place_(place), seen_(std::move(seen)) {
    // A busy server's listening socket can refuse a connection for a moment.
    for (int attempt = 0; attempt < 20 && display_ == nullptr; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      display_ = XOpenDisplay(display.c_str());
    }
    if (display_ != nullptr) thread_ = std::thread([this] { run(); });
  }
  ~ScreenReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;
  bool ok() const { return display_ != nullptr; }

 private:
  void run() {
    std::optional<std::uint32_t> last;
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      double x0, y0, scale;
      {
        std::lock_guard lock(place_.m);
        x0 = place_.x0;
        y0 = place_.y0;
        scale = place_.scale;
      }
      if (scale <= 0) continue;
      const int x = static_cast<int>(x0), y = static_cast<int>(y0);
      const auto w = static_cast<unsigned>(STAMP_WIDTH * scale + 2);
      const auto h = static_cast<unsigned>(STAMP_BLOCK * scale + 2);
      // Outside the drawable the server refuses the request (and Xlib's handler would end the run).
      if (x < 0 || y < 0 || x + static_cast<int>(w) > width_ || y + static_cast<int>(h) > height_) continue;
      XImage* img = XGetImage(display_, drawable_, x, y, w, h, AllPlanes, ZPixmap);
      if (img == nullptr) continue;
      const std::int64_t at = clock_type::now().time_since_epoch().count();
      auto luma = [&](int px, int py) {
        const unsigned long p = XGetPixel(img, px - x, py - y);
        return static_cast<int>(((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff)) / 3;
      };
      const auto n = read_stamp_scaled(luma, x0, y0, scale);
      XDestroyImage(img);
      if (n && n != last) {
        last = n;
        seen_(*n, at);
      }
    }
  }

  Display* display_ = nullptr;
  unsigned long drawable_;
  int width_, height_;
  StampPlace& place_;
  Seen seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qk_bench
