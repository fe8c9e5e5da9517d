#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>

#include <chrono>
#include <memory>
#include <vector>

#include <tl/expected.hpp>

#include "qk_capture/capture_source.h"
#include "qk_capture/desktop_capture.h"
#include "x11/monitor_x11.h"

namespace qk_capture::x11 {

inline constexpr const char* DISPLAY_LOST_TEXT = "connection to the X server lost";

// Captures one monitor of an X screen: XShm into a reused segment (plain XGetImage when the
// segment cannot be attached, e.g. across container boundaries), change detection through
// XDamage (or by comparing pictures when the server lacks it), and RandR screen-change events.
class ScreenCapturerX11 final : public CaptureSource {
 public:
  // Opens the display named by DISPLAY.
  static tl::expected<std::unique_ptr<ScreenCapturerX11>, CaptureError> open(const DesktopCaptureOptions& options = {});
  ~ScreenCapturerX11() override;

  tl::expected<CapturedFrame, CaptureError> next_frame(std::chrono::nanoseconds timeout) override;
  std::uint32_t width() const override { return monitor_.width; }
  std::uint32_t height() const override { return monitor_.height; }
  ScreenOrigin origin() const override { return {monitor_.x, monitor_.y}; }

  void recycle(CapturedFrame picture) override {
    if (picture.pixels.capacity() > 0) spare_ = std::move(picture.pixels);
    if (picture.i420.capacity() > 0) spare_i420_ = std::move(picture.i420);
  }
  void convert_to_i420(std::uint32_t width, std::uint32_t height, I420Converter convert) override {
    i420_width_ = width;
    i420_height_ = height;
    convert_ = convert;
  }

  // Called when the connection to the X server broke: every later call fails with
  // Backend DISPLAY_LOST_TEXT and no X call is made any more.
  void mark_lost() { lost_ = true; }
  bool lost() const { return lost_; }
  // How pictures are read and changes found (for tests of the fallback paths).
  bool uses_shared_memory() const { return shm_attached_; }
  bool uses_damage() const { return have_damage_; }

 private:
  // The tests' way in (defined only in the tests): marks a screen change where the
  // test server cannot resize.
  friend class ScreenCapturerX11TestPeer;

  ScreenCapturerX11(Display* display, const DesktopCaptureOptions& options);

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
  // Reads the monitor into the X image (a fresh one without shared memory), noting in read_at_
  // the instant the picture shows; false when the server refused (most likely the screen changed
  // under us).
  tl::expected<bool, CaptureError> read_image();
  void release_read_image();
  // Without XDamage: compares the read image with the last one row by row, keeping the changed
  // rows; true when anything changed.
  bool image_changed();
  // Copies the read image into `out` as B,G,R,A.
  void copy_out(std::vector<std::uint8_t>& out) const;
  // Converts the read image straight into `frame`'s I420 planes when asked to and its size and
  // layout allow; false when the picture is to be copied out as B,G,R,A instead.
  bool convert_out(CapturedFrame& frame);

  Display* display_;
  DesktopCaptureOptions options_;
  Window root_ = 0;
  MonitorRect monitor_;
  XImage* image_ = nullptr;
  XImage* read_ = nullptr;  // the image last read: image_, or a fresh one from XGetImage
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
  std::chrono::steady_clock::time_point read_at_{};
  std::vector<std::uint8_t> previous_;    // without XDamage: the last picture's image rows
  std::vector<std::uint8_t> spare_;       // a finished picture's buffer, grabbed into next
  std::vector<std::uint8_t> spare_i420_;  // and its I420 buffer
  // The caller's wish for I420 pictures (convert_to_i420), or none.
  I420Converter convert_ = nullptr;
  std::uint32_t i420_width_ = 0;
  std::uint32_t i420_height_ = 0;
  bool lost_ = false;
  std::uint64_t counter_ = 0;
};

}  // namespace qk_capture::x11
