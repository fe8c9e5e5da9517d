/*
 * Turns the picture of one X monitor into frames: open connects and runs init, which picks the
 * monitor, asks for RandR and damage events and builds the X image. Each next_frame call loops
 * through drain_events, the pacing check, read_image and convert_out or copy_out until it has a
 * picture, a timeout or an error. The flags dirty_, screen_changed_ and lost_ carry what events
 * and the broken-connection callback found into that loop. read_ may alias the reused image_, so
 * it must be released before image_ is destroyed.
 */
#if defined(QK_HAVE_X11)
#include "x11/screen_capturer_x11.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "qk_capture/desktop_capture.h"
#include "qk_runtime/log.h"
#include "x11/display_guard.h"
#include "x11/x_error_trap.h"

namespace qk_capture::x11 {
namespace {

using clock = std::chrono::steady_clock;

// Turns a refresh rate into the shortest gap between two frames. Rates outside 10 to 500 Hz,
// including the 0 of an unknown rate, count as 60; the negated test also catches NaN, which fails
// both comparisons. 60 Hz gives 16,666,667 ns.
std::chrono::nanoseconds interval_for(double hz) {
  if (!(hz >= 10.0 && hz <= 500.0)) hz = 60.0;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(1e9 / hz)));
}

// Byte offsets of blue, green and red inside one 32-bit pixel of the image.
struct PixelLayout {
  int b, g, r;
};

// Accepts only 32-bit pixels with these exact colour masks, so the byte order alone decides the
// offsets. The value 0x00RRGGBB lies in memory as BB GG RR 00 with LSBFirst, hence 0, 1, 2, and as
// 00 RR GG BB otherwise, hence 3, 2, 1.
std::optional<PixelLayout> layout_of(const XImage* image) {
  if (image->bits_per_pixel != 32) return std::nullopt;
  if (image->red_mask != 0xff0000 || image->green_mask != 0x00ff00 || image->blue_mask != 0x0000ff) {
    return std::nullopt;
  }
  if (image->byte_order == LSBFirst) return PixelLayout{0, 1, 2};
  return PixelLayout{3, 2, 1};
}

// Copies one row of B,G,R,X pixels and sets every alpha byte to 255 in the same pass.
void copy_row_opaque(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels) {
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  std::size_t i = 0;
  for (; i + 4 <= pixels; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_or_si128(v, alpha));
  }
  for (; i < pixels; ++i) {
    std::memcpy(dst + i * 4, src + i * 4, 3);
    dst[i * 4 + 3] = 255;
  }
}

// Called by Xlib instead of exiting the process when the connection to the X server breaks.
void on_display_lost(Display*, void* user_data) { static_cast<ScreenCapturerX11*>(user_data)->mark_lost(); }

}  // namespace

tl::expected<std::unique_ptr<ScreenCapturerX11>, CaptureError> ScreenCapturerX11::open(
    const DesktopCaptureOptions& options) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return tl::unexpected(CaptureError::unsupported(NO_DISPLAY_TEXT));
  std::unique_ptr<ScreenCapturerX11> capturer(new ScreenCapturerX11(display, options));
  if (auto ok = capturer->init(); !ok) return tl::unexpected(ok.error());
  return capturer;
}

ScreenCapturerX11::ScreenCapturerX11(Display* display, const DesktopCaptureOptions& options)
    : display_(display), options_(options) {
  // A lost X server must end this source, not the whole program.
  guard_display(display_, on_display_lost, this);
}

ScreenCapturerX11::~ScreenCapturerX11() {
  release_read_image();
  if (!lost_) {
    destroy_image();
    if (have_damage_ && damage_ != 0) XDamageDestroy(display_, damage_);
  } else {
    // No request may go to a lost server; free what lives on this side only.
    if (shm_.shmaddr != nullptr) shmdt(shm_.shmaddr);
    if (image_ != nullptr) {
      // XDestroyImage frees the data pointer too, and this one pointed into the segment just
      // detached, not at heap memory.
      image_->data = nullptr;
      XDestroyImage(image_);
    }
  }
  XCloseDisplay(display_);
  unguard_display(display_);
}

tl::expected<void, CaptureError> ScreenCapturerX11::init() {
  root_ = DefaultRootWindow(display_);
  auto monitor = find_capture_monitor(display_, root_);
  if (!monitor) return tl::unexpected(CaptureError::unsupported(NO_DISPLAY_TEXT));
  monitor_ = *monitor;
  refresh_interval_ = interval_for(monitor_.refresh_hz);

  int error_base = 0;
  if (XRRQueryExtension(display_, &randr_event_base_, &error_base)) {
    have_randr_ = true;
    XRRSelectInput(display_, root_, RRScreenChangeNotifyMask);
  }
  int fixes_event = 0;
  int fixes_error = 0;
  int damage_error = 0;
  if (options_.damage && XFixesQueryExtension(display_, &fixes_event, &fixes_error) &&
      XDamageQueryExtension(display_, &damage_event_base_, &damage_error)) {
    // XDamageCreate has no reply, so a refusal shows only as an X error. The trap collects it, and
    // a failure leaves have_damage_ false, which switches next_frame to comparing pictures.
    XErrorTrap trap(display_);
    damage_ = XDamageCreate(display_, root_, XDamageReportNonEmpty);
    have_damage_ = trap.release() == Success && damage_ != 0;
  }
  if (!have_damage_) {
    ::qk_runtime::log::debug("qk_capture::x11", "XDamage unavailable; finding changes by comparing pictures");
  }
  return create_image();
}

tl::expected<void, CaptureError> ScreenCapturerX11::create_image() {
  destroy_image();
  Visual* visual = DefaultVisual(display_, DefaultScreen(display_));
  const int depth = DefaultDepth(display_, DefaultScreen(display_));
  if (options_.shared_memory && XShmQueryExtension(display_)) {
    image_ = XShmCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_, monitor_.width,
                             monitor_.height);
    if (image_ != nullptr) {
      const std::size_t size = static_cast<std::size_t>(image_->bytes_per_line) * image_->height;
      shm_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
      if (shm_.shmid >= 0) {
        void* addr = shmat(shm_.shmid, nullptr, 0);
        if (addr != reinterpret_cast<void*>(-1)) {
          shm_.shmaddr = image_->data = static_cast<char*>(addr);
          shm_.readOnly = False;
          XErrorTrap trap(display_);
          const Bool attached = XShmAttach(display_, &shm_);
          // The server may refuse the segment with an X error even though the call itself returned
          // true, so both results must be good before shared memory is used.
          shm_attached_ = trap.release() == Success && attached;
        }
        // The segment goes away once both sides have detached.
        shmctl(shm_.shmid, IPC_RMID, nullptr);
      }
      if (!shm_attached_) destroy_image();
    }
  }
  if (!shm_attached_) {
    ::qk_runtime::log::debug("qk_capture::x11", "shared memory capture unavailable; using XGetImage");
  }
  if (image_ != nullptr) {
    if (!layout_of(image_)) {
      destroy_image();
      return tl::unexpected(CaptureError::unsupported("unsupported X11 pixel format (need 32-bit BGRX)"));
    }
  }
  // A new image holds no picture yet, and rows kept from the old one must not be compared with it,
  // so the next read counts as a change either way.
  dirty_ = true;
  previous_.clear();
  return {};
}

// read_ may be the same image, so it is let go first. The server is told to detach, and XSync
// waits until it has, before the local mapping goes. Clearing data then keeps XDestroyImage from
// freeing segment memory.
void ScreenCapturerX11::destroy_image() {
  release_read_image();
  if (image_ == nullptr) return;
  if (shm_attached_) {
    XShmDetach(display_, &shm_);
    XSync(display_, False);
    shm_attached_ = false;
  }
  if (shm_.shmaddr != nullptr) {
    shmdt(shm_.shmaddr);
    shm_.shmaddr = nullptr;
  }
  image_->data = nullptr;
  XDestroyImage(image_);
  image_ = nullptr;
  shm_ = {};
}

void ScreenCapturerX11::drain_events() {
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (have_damage_ && event.type == damage_event_base_ + XDamageNotify) {
      // Fetch the damaged area and start over; only damage on our monitor counts.
      XserverRegion region = XFixesCreateRegion(display_, nullptr, 0);
      // Moving the damage into region empties it on the server. With XDamageReportNonEmpty an
      // event comes only when damage goes from empty to non-empty, so without this step no further
      // change would be reported.
      XDamageSubtract(display_, damage_, None, region);
      int count = 0;
      XRectangle bounds{};
      XRectangle* rects = XFixesFetchRegionAndBounds(display_, region, &count, &bounds);
      if (rects != nullptr) XFree(rects);
      XFixesDestroyRegion(display_, region);
      const int right = monitor_.x + static_cast<int>(monitor_.width);
      const int bottom = monitor_.y + static_cast<int>(monitor_.height);
      // Tests for overlap, with right and bottom exclusive: on a monitor at x 0 and 1920 wide,
      // damage starting at 1920 fails bounds.x < right. The bounds enclose all damaged rectangles,
      // so damage on both sides of the monitor can count as well, which costs one extra picture.
      if (count > 0 && bounds.x < right && bounds.y < bottom && bounds.x + bounds.width > monitor_.x &&
          bounds.y + bounds.height > monitor_.y) {
        dirty_ = true;
      }
    } else if (have_randr_ && event.type == randr_event_base_ + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&event);
      screen_changed_ = true;
    }
  }
}

// True means only that it is worth looking again: poll may have timed out or been interrupted, and
// the next call then finds the deadline passed. Requests are flushed first, since the server
// cannot answer what still sits in the output buffer.
bool ScreenCapturerX11::wait_events(clock::time_point deadline) {
  XFlush(display_);
  const auto now = clock::now();
  if (now >= deadline) return false;
  // Events already read into Xlib's queue would not wake poll, which sees only the socket.
  if (XPending(display_) > 0) return true;
  pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
  // The cast cuts off fractions, so one is added: 0.4 ms left becomes 1 rather than 0, which would
  // spin until the deadline.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
  ::poll(&pfd, 1, static_cast<int>(left));
  return true;
}

tl::expected<bool, CaptureError> ScreenCapturerX11::check_geometry() {
  screen_changed_ = false;
  ::qk_runtime::log::warn("qk_capture::x11", "X11 screen changed; recreating capture");
  auto monitor = find_capture_monitor(display_, root_);
  if (!monitor) return tl::unexpected(CaptureError::unsupported(NO_DISPLAY_TEXT));
  // Forced changes (tests) rebuild even at an unchanged size.
  monitor_ = *monitor;
  refresh_interval_ = interval_for(monitor_.refresh_hz);
  if (auto ok = create_image(); !ok) return tl::unexpected(ok.error());
  return true;
}

tl::expected<bool, CaptureError> ScreenCapturerX11::read_image() {
  release_read_image();
  XImage* image = nullptr;
  {
    // The trap first waits until the server has caught up with this connection, finishing the
    // drawing of other clients it was in the middle of: the picture shows the screen of then.
    XErrorTrap trap(display_);
    read_at_ = clock::now();
    if (shm_attached_) {
      XShmGetImage(display_, root_, image_, monitor_.x, monitor_.y, AllPlanes);
      image = image_;
    } else {
      image = XGetImage(display_, root_, monitor_.x, monitor_.y, monitor_.width, monitor_.height, AllPlanes, ZPixmap);
    }
    // Both image requests are answered by a reply (or their error), which has come by now.
    if (trap.release_after_reply() != Success || image == nullptr) {
      if (image != nullptr && image != image_) XDestroyImage(image);
      return false;
    }
  }
  read_ = image;
  if (!layout_of(read_)) {
    release_read_image();
    return tl::unexpected(CaptureError::unsupported("unsupported X11 pixel format (need 32-bit BGRX)"));
  }
  return true;
}

void ScreenCapturerX11::release_read_image() {
  if (read_ != nullptr && read_ != image_) XDestroyImage(read_);
  read_ = nullptr;
}

bool ScreenCapturerX11::image_changed() {
  const std::size_t row_bytes = static_cast<std::size_t>(monitor_.width) * 4;
  const std::size_t h = monitor_.height;
  const auto* src = reinterpret_cast<const std::uint8_t*>(read_->data);
  const auto stride = static_cast<std::size_t>(read_->bytes_per_line);
  // No kept picture of this size, as after create_image: store all rows and report a change.
  // previous_ holds rows without padding, so 1920 by 1080 takes 7680 * 1080 = 8,294,400 bytes,
  // while src advances by stride.
  if (previous_.size() != row_bytes * h) {
    previous_.resize(row_bytes * h);
    for (std::size_t y = 0; y < h; ++y) std::memcpy(previous_.data() + y * row_bytes, src + y * stride, row_bytes);
    return true;
  }
  // Row by row: an unchanged row costs one comparison and no copy; a changed one is kept.
  bool changed = false;
  for (std::size_t y = 0; y < h; ++y) {
    std::uint8_t* kept = previous_.data() + y * row_bytes;
    const std::uint8_t* now = src + y * stride;
    if (std::memcmp(kept, now, row_bytes) != 0) {
      std::memcpy(kept, now, row_bytes);
      changed = true;
    }
  }
  return changed;
}

void ScreenCapturerX11::copy_out(std::vector<std::uint8_t>& out) const {
  const auto layout = *layout_of(read_);
  const std::size_t w = monitor_.width;
  const std::size_t h = monitor_.height;
  // The output has no row padding, so dst advances by w * 4 while src follows bytes_per_line. A
  // recycled buffer that is large enough needs no new allocation.
  out.resize(w * 4 * h);
  const auto* src_base = reinterpret_cast<const std::uint8_t*>(read_->data);
  std::uint8_t* dst = out.data();
  const bool bgrx = layout.b == 0 && layout.g == 1 && layout.r == 2;
  for (std::size_t y = 0; y < h; ++y, dst += w * 4) {
    const std::uint8_t* src = src_base + y * static_cast<std::size_t>(read_->bytes_per_line);
    if (bgrx) {
      copy_row_opaque(src, dst, w);
      continue;
    }
    std::uint8_t* d = dst;
    for (std::size_t x = 0; x < w; ++x, src += 4, d += 4) {
      d[0] = src[layout.b];
      d[1] = src[layout.g];
      d[2] = src[layout.r];
      d[3] = 255;
    }
  }
}

bool ScreenCapturerX11::convert_out(CapturedFrame& frame) {
  if (convert_ == nullptr) return false;
  const std::uint32_t w = i420_width_;
  const std::uint32_t h = i420_height_;
  // Only a size the converter can take by cropping at most one column and one row.
  if (w == 0 || h == 0 || w % 2 != 0 || h % 2 != 0) return false;
  // The order matters: the sizes are unsigned, so the subtractions hold only once the monitor is
  // known to be at least as large. A 1367 by 768 monitor passes for 1366 by 768 and loses its last
  // column.
  if (monitor_.width < w || monitor_.height < h || monitor_.width - w > 1 || monitor_.height - h > 1) return false;
  const auto layout = *layout_of(read_);
  if (layout.b != 0 || layout.g != 1 || layout.r != 2) return false;
  std::vector<std::uint8_t> planes = std::move(spare_i420_);
  spare_i420_.clear();
  planes.resize(static_cast<std::size_t>(w) * h * 3 / 2);
  const auto start = clock::now();
  convert_(reinterpret_cast<const std::uint8_t*>(read_->data), static_cast<std::size_t>(read_->bytes_per_line), w, h,
           planes);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start).count();
  frame.i420 = std::move(planes);
  frame.width = w;
  frame.height = h;
  frame.convert_us = static_cast<std::uint32_t>(std::clamp<std::int64_t>(us, 0, 0xffffffff));
  return true;
}

tl::expected<CapturedFrame, CaptureError> ScreenCapturerX11::next_frame(std::chrono::nanoseconds timeout) {
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_millis(timeout));
  for (;;) {
    if (lost_) return tl::unexpected(CaptureError::backend(DISPLAY_LOST_TEXT));
    drain_events();
    if (lost_) return tl::unexpected(CaptureError::backend(DISPLAY_LOST_TEXT));
    if (screen_changed_) {
      auto rebuilt = check_geometry();
      if (!rebuilt) return tl::unexpected(rebuilt.error());
      // The rebuild ends the call as a timeout, so the caller gets control back before a picture
      // of possibly another size. create_image has set dirty_, so the next call reads without
      // waiting for damage.
      return tl::unexpected(CaptureError::timed_out());
    }
    // Never deliver faster than the display refreshes.
    if (counter_ > 0) {
      const auto earliest = last_delivery_ + refresh_interval_;
      if (clock::now() < earliest) {
        // The next frame is due only after the deadline: at 60 Hz, 5 ms after the last one, 11.7
        // ms are still missing, too long for a 4 ms timeout. Events are handled until the
        // deadline, and dirty_ stays set for the next call.
        if (earliest > deadline) {
          while (!lost_ && wait_events(deadline)) drain_events();
          return tl::unexpected(CaptureError::timed_out());
        }
        std::this_thread::sleep_until(earliest);
        continue;
      }
    }
    if (have_damage_ && !dirty_) {
      if (!wait_events(deadline)) return tl::unexpected(CaptureError::timed_out());
      continue;
    }
    // Cleared before the read, not after: damage that arrives while the picture is taken sets it
    // again at a later drain, so the change is not lost.
    dirty_ = false;

    auto read = read_image();
    // Tested before the result, because a broken connection can also look like a refused read, and
    // that path would send more requests.
    if (lost_) {
      release_read_image();
      return tl::unexpected(CaptureError::backend(DISPLAY_LOST_TEXT));
    }
    if (!read) return tl::unexpected(read.error());
    if (!*read) {
      // The screen most likely changed under us; rebuild at the current size.
      auto rebuilt = check_geometry();
      if (!rebuilt) return tl::unexpected(rebuilt.error());
      return tl::unexpected(CaptureError::timed_out());
    }
    if (!have_damage_ && !image_changed()) {
      release_read_image();
      // No change yet; look again after one refresh interval.
      const auto again = std::min(deadline, clock::now() + refresh_interval_);
      if (again >= deadline) {
        std::this_thread::sleep_until(deadline);
        return tl::unexpected(CaptureError::timed_out());
      }
      std::this_thread::sleep_until(again);
      dirty_ = true;
      continue;
    }
    CapturedFrame frame;
    if (!convert_out(frame)) {
      std::vector<std::uint8_t> pixels = std::move(spare_);
      spare_.clear();
      copy_out(pixels);
      frame.pixels = std::move(pixels);
      frame.width = monitor_.width;
      frame.height = monitor_.height;
    }
    release_read_image();
    frame.frame_no = counter_++;
    frame.timestamp_us = wall_clock_us();
    // Pacing counts from the instant of the read rather than from now, so time spent converting
    // does not lengthen the gap between frames.
    frame.captured_at = last_delivery_ = read_at_;
    frame.ready_at = clock::now();
    return frame;
  }
}

}  // namespace qk_capture::x11
#endif  // QK_HAVE_X11
