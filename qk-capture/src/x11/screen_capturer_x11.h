#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

#include <chrono>
#include <memory>
#include <vector>

#include <tl/expected.hpp>

#include "qk_capture/capture_source.h"
#include "x11/monitor_x11.h"

namespace qk_capture::x11 {

inline constexpr const char* DISPLAY_LOST_TEXT = "connection to the X server lost";

// Captures one monitor of an X screen: XShm into a reused segment (plain XGetImage when the
// segment cannot be attached, e.g. across container boundaries), change detection through
// XDamage (or by comparing pictures when the server lacks it), and RandR screen-change events.
class ScreenCapturerX11 final : public CaptureSource {
 public:
  // Opens the display named by DISPLAY.
  static tl::expected<std::unique_ptr<ScreenCapturerX11>, CaptureError> open();
  ~ScreenCapturerX11() override;

  tl::expected<CapturedFrame, CaptureError> next_frame(std::chrono::nanoseconds timeout) override;
  std::uint32_t width() const override { return monitor_.width; }
  std::uint32_t height() const override { return monitor_.height; }
  ScreenOrigin origin() const override { return {monitor_.x, monitor_.y}; }

  void recycle(std::vector<std::uint8_t> pixels) override {
    if (pixels.size() == static_cast<std::size_t>(monitor_.width) * 4 * monitor_.height) spare_ = std::move(pixels);
  }

  // Called when the connection to the X server broke: every later call fails with
  // Backend DISPLAY_LOST_TEXT and no X call is made any more.
  void mark_lost() { lost_ = true; }

 private:
  // The tests' way in (defined only in the tests): marks a screen change where the
  // test server cannot resize.
  friend class ScreenCapturerX11TestPeer;

  explicit ScreenCapturerX11(Display* display);

  tl::expected<void, CaptureError> init();
  tl::expected<void, CaptureError> create_image();
  void destroy_image();
  // Handles the queued events: damage on this monitor marks the picture dirty, a RandR
  // screen change sets screen_changed_.
  void drain_events();
  // Waits for X events until `deadline`; false when the deadline passed.
  bool wait_events(std::chrono::steady_clock::time_point deadline);
  // Re-reads the monitor; true when its geometry changed and the capture was rebuilt.
  tl::expected<bool, CaptureError> check_geometry();
  tl::expected<bool, CaptureError> grab(std::vector<std::uint8_t>& out);

  Display* display_;
  Window root_ = 0;
  MonitorRect monitor_;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  bool shm_attached_ = false;
  bool have_damage_ = false;
  Damage damage_ = 0;
  int damage_event_base_ = 0;
  bool have_randr_ = false;
  int randr_event_base_ = 0;
  bool dirty_ = true;
  bool screen_changed_ = false;
  std::chrono::nanoseconds refresh_interval_{16'666'667};
  std::chrono::steady_clock::time_point last_delivery_{};
  std::vector<std::uint8_t> previous_;
  std::vector<std::uint8_t> spare_;  // a finished picture's buffer, grabbed into next
  bool lost_ = false;
  std::uint64_t counter_ = 0;
};

}  // namespace qk_capture::x11
