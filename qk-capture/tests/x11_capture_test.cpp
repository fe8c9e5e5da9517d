#include <gtest/gtest.h>

#if defined(QK_HAVE_X11)

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <private_x_server.h>
#include <screen_resizer.h>
#include "qk_capture/desktop_capture.h"
#include "qk_capture/synthetic_source.h"
#include "x11/monitor_x11.h"
#include "x11/screen_capturer_x11.h"

namespace qk_capture::x11 {

class ScreenCapturerX11TestPeer {
 public:
  // Treats the next capture as if the screen size had changed.
  static void simulate_screen_change(ScreenCapturerX11& capturer) { capturer.screen_changed_ = true; }
};

namespace {

using namespace std::chrono_literals;

// How long a test waits for a picture that is due. The source hands it over as soon as it is
// read, so only a capture that has stalled runs this out; on a loaded machine the first read of
// a full screen alone can take longer than a refresh interval or two.
constexpr auto PICTURE_DEADLINE = 10s;

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

// A second client that draws on the root window.
class Painter {
 public:
  Painter() : display_(XOpenDisplay(nullptr)) {
    if (display_ != nullptr) {
      root_ = DefaultRootWindow(display_);
      gc_ = XCreateGC(display_, root_, 0, nullptr);
    }
  }
  ~Painter() {
    if (display_ == nullptr) return;
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    XSetForeground(display_, gc_, rgb);
    XFillRectangle(display_, root_, gc_, x, y, w, h);
    XSync(display_, False);
  }

 private:
  Display* display_;
  Window root_ = 0;
  GC gc_ = nullptr;
};

struct Bgra {
  int b, g, r, a;
  bool operator==(const Bgra&) const = default;
};

Bgra pixel_at(const CapturedFrame& f, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * f.width + x) * 4;
  return {f.pixels[i], f.pixels[i + 1], f.pixels[i + 2], f.pixels[i + 3]};
}

TEST(MonitorChoice, PrefersTheMonitorAtTheOrigin) {
  std::vector<MonitorRect> monitors = {{1920, 0, 1280, 1024, 60}, {0, 0, 1920, 1080, 60}};
  auto chosen = choose_monitor(monitors);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->x, 0);
  EXPECT_EQ(chosen->width, 1920u);

  monitors = {{1920, 0, 1280, 1024, 60}, {3200, 0, 800, 600, 60}};
  chosen = choose_monitor(monitors);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->x, 1920);
  EXPECT_FALSE(choose_monitor({}));
}

TEST(DesktopCapture, NoDisplayIsUnsupported) {
  const char* was = std::getenv("DISPLAY");
  const std::string saved = was ? was : "";
  unsetenv("DISPLAY");
  auto source = open_desktop_capture();
  if (was != nullptr) setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(to_string(source.error()),
            "capture unsupported: no desktop-attached display output found (headless, display asleep, or the "
            "desktop is on a virtual/unsupported adapter)");
}

class X11CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
    server_ = std::make_unique<qk_test::PrivateXServer>();
  }
  void TearDown() override { server_.reset(); }

  std::unique_ptr<qk_test::PrivateXServer> server_;
};

TEST_F(X11CaptureTest, CapturesADrawnRectangleWithExactColours) {
  Painter painter;
  ASSERT_TRUE(painter.ok());
  auto capturer = ScreenCapturerX11::open();
  ASSERT_TRUE(capturer.has_value()) << to_string(capturer.error());
  auto& source = **capturer;
  ASSERT_GE(source.width(), 200u);
  ASSERT_GE(source.height(), 120u);

  auto first = source.next_frame(PICTURE_DEADLINE);  // the first picture comes at once
  ASSERT_TRUE(first.has_value()) << to_string(first.error());
  EXPECT_EQ(first->frame_no, 0u);

  painter.fill(0, 0, source.width(), source.height(), 0x000000);
  painter.fill(100, 50, 40, 30, 0x3366cc);
  auto frame = source.next_frame(PICTURE_DEADLINE);
  ASSERT_TRUE(frame.has_value()) << to_string(frame.error());
  EXPECT_EQ(frame->frame_no, 1u);
  EXPECT_EQ(frame->width, source.width());
  EXPECT_EQ(frame->pixels.size(), static_cast<std::size_t>(frame->width) * 4 * frame->height);
  EXPECT_EQ(pixel_at(*frame, 100, 50), (Bgra{0xcc, 0x66, 0x33, 255}));
  EXPECT_EQ(pixel_at(*frame, 139, 79), (Bgra{0xcc, 0x66, 0x33, 255}));
  EXPECT_EQ(pixel_at(*frame, 140, 79), (Bgra{0, 0, 0, 255}));
  EXPECT_EQ(pixel_at(*frame, 99, 50), (Bgra{0, 0, 0, 255}));
  EXPECT_EQ(pixel_at(*frame, 100, 80), (Bgra{0, 0, 0, 255}));
  EXPECT_GT(frame->timestamp_us, 1'600'000'000'000'000u);

  // Nothing changes: the source waits about the timeout and reports TimedOut.
  const auto start = std::chrono::steady_clock::now();
  auto still = source.next_frame(120ms);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(still.has_value());
  EXPECT_EQ(still.error(), CaptureError::timed_out());
  EXPECT_GE(waited, 100ms);

  // Another change is delivered, not faster than one refresh interval after the last one.
  painter.fill(10, 10, 5, 5, 0xffffff);
  auto again = source.next_frame(PICTURE_DEADLINE);
  ASSERT_TRUE(again.has_value()) << to_string(again.error());
  EXPECT_EQ(again->frame_no, 2u);
  EXPECT_EQ(pixel_at(*again, 12, 12), (Bgra{255, 255, 255, 255}));
}

// Grabbing on the caller's thread, and on a grab thread of its own.
TEST_F(X11CaptureTest, OpenDesktopCaptureGivesAWorkingSource) {
  DesktopCaptureOptions with_grab_thread;
  with_grab_thread.start_grab_thread = [](qk_runtime::UniqueFunction<void()> body) {
    return qk_runtime::start_joined_thread("grab", std::move(body));
  };
  for (const DesktopCaptureOptions& options : {DesktopCaptureOptions{}, with_grab_thread}) {
    auto source = open_desktop_capture(options);
    ASSERT_TRUE(source.has_value()) << to_string(source.error());
    EXPECT_GT((*source)->width(), 0u);
    auto frame = (*source)->next_frame(PICTURE_DEADLINE);
    ASSERT_TRUE(frame.has_value());
    for (std::size_t i = 3; i < frame->pixels.size(); i += 4) ASSERT_EQ(frame->pixels[i], 255);
  }
}

TEST_F(X11CaptureTest, AScreenSizeChangeRebuildsTheCaptureAndTimesOutOnce) {
  Painter painter;
  ASSERT_TRUE(painter.ok());
  auto capturer = ScreenCapturerX11::open();
  ASSERT_TRUE(capturer.has_value());
  auto& source = **capturer;
  const auto w0 = source.width();
  const auto h0 = source.height();
  ASSERT_TRUE(source.next_frame(PICTURE_DEADLINE).has_value());

  test::ScreenResizer resizer(painter.display());
  const bool resized = w0 > 400 && h0 > 300 && resizer.shrink_to(400, 300);
  if (!resized) ScreenCapturerX11TestPeer::simulate_screen_change(source);

  auto lost = source.next_frame(500ms);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), CaptureError::timed_out());
  if (resized) {
    EXPECT_EQ(source.width(), 400u);
    EXPECT_EQ(source.height(), 300u);
  } else {
    EXPECT_EQ(source.width(), w0);
    EXPECT_EQ(source.height(), h0);
  }
  // The next picture has the new size.
  auto frame = source.next_frame(PICTURE_DEADLINE);
  ASSERT_TRUE(frame.has_value()) << to_string(frame.error());
  EXPECT_EQ(frame->width, source.width());
  EXPECT_EQ(frame->height, source.height());
  EXPECT_EQ(frame->pixels.size(), static_cast<std::size_t>(frame->width) * 4 * frame->height);
  if (!resized) std::printf("note: the X server cannot resize its screen; the change was injected\n");
}

TEST_F(X11CaptureTest, AMonitorAwayFromTheCornerReportsItsOriginAndIsCapturedThere) {
  Painter painter;
  ASSERT_TRUE(painter.ok());
  test::ScreenResizer resizer(painter.display());
  if (!resizer.shrink_to(400, 300, 200, 100, true)) GTEST_SKIP() << "the X server cannot move its monitor";
  painter.fill(0, 0, 1280, 720, 0x000000);
  painter.fill(200, 100, 10, 10, 0x00ff00);
  auto capturer = ScreenCapturerX11::open();
  ASSERT_TRUE(capturer.has_value()) << to_string(capturer.error());
  auto& source = **capturer;
  EXPECT_EQ(source.origin(), (ScreenOrigin{200, 100}));
  EXPECT_EQ(source.width(), 400u);
  EXPECT_EQ(source.height(), 300u);
  auto frame = source.next_frame(PICTURE_DEADLINE);
  ASSERT_TRUE(frame.has_value()) << to_string(frame.error());
  // The monitor's corner on the screen is the picture's corner.
  EXPECT_EQ(pixel_at(*frame, 0, 0), (Bgra{0, 255, 0, 255}));
  EXPECT_EQ(pixel_at(*frame, 10, 10), (Bgra{0, 0, 0, 255}));
}

// The capture paths: XShm with XDamage, and the fallbacks (plain XGetImage when shared memory
// cannot be used, comparing pictures when the server has no XDamage), forced by the options or
// by a server started without the extension. Each must deliver exact colours, stay quiet on a
// still screen and see a one-pixel change.
TEST(X11CaptureFallbacks, EveryPathCapturesExactlyAndSeesSmallChanges) {
  if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    DesktopCaptureOptions options;
    bool shm, damage;
  };
  const Case cases[] = {
      {"XShm and XDamage", {}, {}, true, true},
      {"XGetImage (shared memory refused)", {}, {.shared_memory = false}, false, true},
      {"no XDamage (switched off)", {}, {.damage = false}, true, false},
      {"no XDamage on the server", {"-extension", "DAMAGE"}, {}, true, false},
      {"neither", {"-extension", "DAMAGE"}, {.shared_memory = false}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qk_test::PrivateXServer server("640x360x24", c.server_args);
    if (!server.is_private()) GTEST_SKIP() << "no private Xvfb";
    Painter painter;
    ASSERT_TRUE(painter.ok());
    painter.fill(0, 0, 640, 360, 0x000000);
    auto capturer = ScreenCapturerX11::open(c.options);
    ASSERT_TRUE(capturer.has_value()) << to_string(capturer.error());
    auto& source = **capturer;
    EXPECT_EQ(source.uses_shared_memory(), c.shm);
    EXPECT_EQ(source.uses_damage(), c.damage);

    auto first = source.next_frame(PICTURE_DEADLINE);
    ASSERT_TRUE(first.has_value()) << to_string(first.error());
    EXPECT_EQ(pixel_at(*first, 5, 5), (Bgra{0, 0, 0, 255}));

    painter.fill(100, 50, 40, 30, 0x3366cc);
    auto frame = source.next_frame(PICTURE_DEADLINE);
    ASSERT_TRUE(frame.has_value()) << to_string(frame.error());
    EXPECT_EQ(pixel_at(*frame, 100, 50), (Bgra{0xcc, 0x66, 0x33, 255}));
    EXPECT_EQ(pixel_at(*frame, 140, 79), (Bgra{0, 0, 0, 255}));
    for (std::size_t i = 3; i < frame->pixels.size(); i += 4) ASSERT_EQ(frame->pixels[i], 255);

    // A still screen gives nothing.
    auto still = source.next_frame(150ms);
    ASSERT_FALSE(still.has_value());
    EXPECT_EQ(still.error(), CaptureError::timed_out());

    // One pixel in the last row is enough.
    painter.fill(639, 359, 1, 1, 0xffffff);
    auto small = source.next_frame(PICTURE_DEADLINE);
    ASSERT_TRUE(small.has_value()) << to_string(small.error());
    EXPECT_EQ(pixel_at(*small, 639, 359), (Bgra{255, 255, 255, 255}));
    EXPECT_EQ(pixel_at(*small, 100, 50), (Bgra{0xcc, 0x66, 0x33, 255}));
  }
}

// A stand-in for the encoder's converter: Y is each pixel's blue byte, U its green byte and V its
// red byte at the top-left pixel of each 2x2 block. Enough to see that it reads the live image,
// row stride and cropping included.
void blue_green_red_planes(const std::uint8_t* bgrx, std::size_t stride, std::uint32_t w, std::uint32_t h,
                           std::span<std::uint8_t> i420) {
  const std::size_t luma = std::size_t{w} * h;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* px = bgrx + y * stride + x * 4;
      i420[y * w + x] = px[0];
      if (x % 2 == 0 && y % 2 == 0) {
        i420[luma + (y / 2) * (w / 2) + x / 2] = px[1];
        i420[luma + luma / 4 + (y / 2) * (w / 2) + x / 2] = px[2];
      }
    }
  }
}

// Asked for I420, the source converts straight from its image, on either read path, at the
// screen's size or cropped by one column and row; a size it cannot reach by cropping still comes
// as BGRA. A returned picture's buffers are grabbed into again.
TEST(X11CaptureI420, PicturesComeConvertedFromTheImageWhenTheSizeAllows) {
  if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
  struct Case {
    const char* name;
    const char* screen;
    bool shm;
    std::uint32_t w, h;
    bool converted;
  };
  const Case cases[] = {
      {"XShm, same size", "640x360x24", true, 640, 360, true},
      {"XGetImage, same size", "640x360x24", false, 640, 360, true},
      {"XShm, one column and row cropped", "641x361x24", true, 640, 360, true},
      {"XShm, half size (to be scaled down)", "640x360x24", true, 320, 180, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qk_test::PrivateXServer server(c.screen);
    if (!server.is_private()) GTEST_SKIP() << "no private Xvfb";
    Painter painter;
    ASSERT_TRUE(painter.ok());
    painter.fill(0, 0, 641, 361, 0x000000);
    painter.fill(100, 50, 40, 30, 0x3366cc);
    painter.fill(638, 358, 3, 3, 0x102030);
    auto capturer = ScreenCapturerX11::open({.shared_memory = c.shm});
    ASSERT_TRUE(capturer.has_value()) << to_string(capturer.error());
    auto& source = **capturer;
    source.convert_to_i420(c.w, c.h, &blue_green_red_planes);

    auto frame = source.next_frame(PICTURE_DEADLINE);
    ASSERT_TRUE(frame.has_value()) << to_string(frame.error());
    if (!c.converted) {
      EXPECT_TRUE(frame->i420.empty());
      EXPECT_EQ(frame->width, 640u);
      EXPECT_EQ(frame->pixels.size(), 640u * 360 * 4);
      EXPECT_EQ(pixel_at(*frame, 100, 50), (Bgra{0xcc, 0x66, 0x33, 255}));
      continue;
    }
    ASSERT_EQ(frame->width, c.w);
    ASSERT_EQ(frame->height, c.h);
    EXPECT_TRUE(frame->pixels.empty());
    const std::size_t luma = std::size_t{c.w} * c.h;
    ASSERT_EQ(frame->i420.size(), luma * 3 / 2);
    const auto& p = frame->i420;
    EXPECT_EQ(p[50 * c.w + 100], 0xcc);
    EXPECT_EQ(p[luma + 25 * (c.w / 2) + 50], 0x66);
    EXPECT_EQ(p[luma + luma / 4 + 25 * (c.w / 2) + 50], 0x33);
    EXPECT_EQ(p[49 * c.w + 100], 0);
    EXPECT_EQ(p[359 * c.w + 639], 0x30);  // the last kept pixel
    EXPECT_NE(frame->captured_at, std::chrono::steady_clock::time_point{});
    EXPECT_GE(frame->ready_at, frame->captured_at);

    // The next picture reuses the returned buffer and shows the change.
    const std::uint8_t* planes = frame->i420.data();
    source.recycle(std::move(*frame));
    painter.fill(100, 50, 40, 30, 0x000000);
    auto next = source.next_frame(PICTURE_DEADLINE);
    ASSERT_TRUE(next.has_value()) << to_string(next.error());
    ASSERT_EQ(next->i420.size(), luma * 3 / 2);
    EXPECT_EQ(next->i420.data(), planes);
    EXPECT_EQ(next->i420[50 * c.w + 100], 0);
  }
}

// A lost X server ends the capture source with a failure value; the process (this test) goes on
// and can capture from another server afterwards.
TEST(X11CaptureLostDisplay, AKilledServerFailsTheSourceAndTheProgramGoesOn) {
  if (!have_display()) GTEST_SKIP() << "DISPLAY is not set";
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "XShm" : "XGetImage");
    qk_test::PrivateXServer server("320x240x24");
    if (!server.is_private()) GTEST_SKIP() << "no private Xvfb";
    auto capturer = ScreenCapturerX11::open({.shared_memory = shm});
    ASSERT_TRUE(capturer.has_value()) << to_string(capturer.error());
    auto& source = **capturer;
    ASSERT_TRUE(source.next_frame(PICTURE_DEADLINE).has_value());

    server.kill_server();
    std::optional<CaptureError> error;
    const auto until = std::chrono::steady_clock::now() + PICTURE_DEADLINE;
    while (!error && std::chrono::steady_clock::now() < until) {
      auto next = source.next_frame(100ms);
      if (!next && next.error().kind() != CaptureError::Kind::TimedOut) error = next.error();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, CaptureError::backend(DISPLAY_LOST_TEXT));
    EXPECT_TRUE(source.lost());
    // It stays failed, and dropping it is safe.
    EXPECT_EQ(source.next_frame(10ms).error(), CaptureError::backend(DISPLAY_LOST_TEXT));
    capturer->reset();
  }
  qk_test::PrivateXServer again("320x240x24");
  auto capturer = ScreenCapturerX11::open();
  ASSERT_TRUE(capturer.has_value()) << to_string(capturer.error());
  EXPECT_TRUE((*capturer)->next_frame(PICTURE_DEADLINE).has_value());
}

TEST(CaptureTypes, SourcesWithoutAScreenSitAtTheOrigin) {
  SyntheticSource synthetic(64, 48, 30);
  EXPECT_EQ(synthetic.origin(), (ScreenOrigin{0, 0}));
  const auto before = std::chrono::steady_clock::now();
  auto frame = synthetic.next_frame(100ms);
  ASSERT_TRUE(frame.has_value());
  EXPECT_GE(frame->captured_at, before);
  EXPECT_LE(frame->captured_at, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace qk_capture::x11

#endif  // QK_HAVE_X11
