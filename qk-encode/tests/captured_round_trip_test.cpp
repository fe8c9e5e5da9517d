/*
 * Takes pictures of an X11 desktop through capture, sizing and software H.264 encoding, and checks
 * what arrives at the far end. One test calls the stages by hand and decodes each picture to
 * measure the loss. The others start run_capture_encode_thread and read its messages, which begin
 * with PipelineStarted, go on with PipelineFrame and close with PipelineFailed. Test and thread
 * share a bounded channel and an atomic stop flag. Two tests need an X server of their own, one
 * for its exact size and one to kill it. Without a DISPLAY the tests skip instead of failing.
 */
#include <gtest/gtest.h>

#if defined(QK_HAVE_X11)

#include <X11/Xlib.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "private_x_server.h"
#include "qk_capture/desktop_capture.h"
#include "qk_encode/convert.h"
#include "qk_encode/pipeline/capture_encode_thread.h"
#include "qk_encode/pipeline/capture_sizing.h"
#include "qk_encode/soft_h264_encoder.h"
#include "qk_encode/video_decoder.h"
#include "qk_runtime/thread.h"
#include "support/media_helpers.h"

namespace qk_encode {
namespace {

using namespace std::chrono_literals;

// Paints a desktop-like scene: a background, coloured panels and thin text-like stripes.
void paint_scene(Display* d, unsigned w, unsigned h, int shift) {
  // The shift moves the panels and stripes sideways over a fixed background, so pictures painted
  // with different shifts differ. Panel i starts at x = 40 + 110 * i + shift: with a shift of 8
  // the last one, i = 4, covers x 488 to 587 and y 180 to 319.
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, 0x204060);
  XFillRectangle(d, root, gc, 0, 0, w, h);
  const unsigned long colours[] = {0xe0e0e0, 0xc03030, 0x30a040, 0x3050c0, 0xf0c020};
  for (int i = 0; i < 5; ++i) {
    XSetForeground(d, gc, colours[i]);
    XFillRectangle(d, root, gc, 40 + i * 110 + shift, 60 + i * 30, 100, 140);
  }
  XSetForeground(d, gc, 0x101010);
  // 17 stripes, from y = 80 to y = 176, each two rows high, all on top of the first panel: fine,
  // high-contrast detail that a lossy encoder finds hard to keep.
  for (int y = 80; y < 180; y += 6) XFillRectangle(d, root, gc, 50 + shift, y, 80, 2);
  XFreeGC(d, gc);
  // Waits until the server has carried out the drawing, where a mere flush would only send it. A
  // capture made after this returns can count on the finished scene.
  XSync(d, False);
}

// Runs the stages one after the other on the test's own thread, so each picture that went into the
// encoder is still at hand when its decoded counterpart comes out.
TEST(CapturedRoundTrip, DesktopPicturesSurviveEncodingAbove35dB) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set";
  Display* painter = XOpenDisplay(nullptr);
  ASSERT_NE(painter, nullptr);
  auto source = qk_capture::open_desktop_capture();
  ASSERT_TRUE(source.has_value()) << qk_capture::to_string(source.error());
  // A height cap keeps the test quick on large screens (and takes the scaling path there).
  const auto [ew, eh] = pipeline::encoder_size((*source)->width(), (*source)->height(), 360u);
  auto encoder = SoftH264Encoder::create(EncoderParams{ew, eh, 30, pipeline::initial_bitrate(ew, eh, 30, 0)});
  ASSERT_TRUE(encoder.has_value());
  auto decoder = OpenH264Decoder::create();
  ASSERT_TRUE(decoder.has_value());

  // Bounds, not pauses: the X server is shared with the other tests and can be slow to answer.
  ASSERT_TRUE((*source)->next_frame(5s).has_value());
  // The scene moves 4 pixels per round, so the second and third pictures give the encoder motion
  // to predict from the picture before.
  for (int i = 0; i < 3; ++i) {
    paint_scene(painter, (*source)->width(), (*source)->height(), i * 4);
    auto frame = (*source)->next_frame(5s);
    ASSERT_TRUE(frame.has_value()) << qk_capture::to_string(frame.error());
    // The captured frame is moved into fit_frame and must not be read afterwards; from here on the
    // fitted one is the reference.
    auto fitted = pipeline::fit_frame(std::move(*frame), ew, eh);
    ASSERT_TRUE(fitted.has_value());
    auto unit = (*encoder)->encode(*fitted);
    // Two layers to check: the outer value is missing when encoding failed, the inner one when it
    // gave no unit. The decoder's result below has the same shape.
    ASSERT_TRUE(unit.has_value() && unit->has_value());
    // A fresh encoder has nothing to predict from, so picture 0 must be a keyframe; the later ones
    // must build on it.
    EXPECT_EQ((*unit)->keyframe, i == 0);
    auto picture = (*decoder)->decode((*unit)->data);
    ASSERT_TRUE(picture.has_value() && picture->has_value());
    const auto rgba = convert_i420_to_rgba(**picture);
    // The reference is the fitted frame after colour_round_trip, not the scene as painted, so the
    // figure does not depend on what else the desktop shows. With a peak of 255, 35 dB means a
    // mean squared error of about 20.6, or some 4.5 levels per channel.
    const double psnr = test::psnr_rgba(test::colour_round_trip(*fitted), rgba);
    EXPECT_GE(psnr, 35.0) << "picture " << i;
  }
  XCloseDisplay(painter);
}

TEST(CapturedRoundTrip, TheCaptureThreadStreamsTheDesktop) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set";
  Display* painter = XOpenDisplay(nullptr);
  ASSERT_NE(painter, nullptr);
  // The capture belongs to the thread here, so the test asks the server itself for the screen
  // size, to paint with and to work out the expected width.
  XWindowAttributes attrs{};
  XGetWindowAttributes(painter, DefaultRootWindow(painter), &attrs);

  auto [tx, rx] = qk_runtime::bounded_channel<pipeline::PipelineMessage>(pipeline::VIDEO_SEND_QUEUE_CAPACITY);
  // No report is sent in this test; qtx merely stays alive until the end, so the thread's receiver
  // keeps a sender.
  auto [qtx, qrx] = qk_runtime::bounded_channel<pipeline::QualityReport>(pipeline::QUALITY_REPORT_CAPACITY);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  pipeline::CaptureParams params;
  params.fps = 30;
  params.max_height = 360;
  // Parameters and stop flag are captured by value: a failed ASSERT leaves the test without
  // joining the thread, which then still owns all it uses. The lambda is mutable because it moves
  // the channel ends on.
  ASSERT_TRUE(qk_runtime::spawn_thread("capture", [params, stop, tx = std::move(tx), qrx = std::move(qrx)]() mutable {
    pipeline::run_capture_encode_thread(params, std::make_shared<std::atomic<bool>>(true), stop, std::move(tx),
                                        std::move(qrx));
  }));
  auto first = rx.recv_blocking_for(10s);
  ASSERT_TRUE(first && std::holds_alternative<pipeline::PipelineStarted>(*first));
  const auto& started = std::get<pipeline::PipelineStarted>(*first);
  EXPECT_EQ(started.capture_label, "X11 capture");
  EXPECT_EQ(started.encoder_label, "openh264 software (fallback)");
  EXPECT_EQ(started.height, 360u);
  EXPECT_EQ(started.width, pipeline::encoder_size(static_cast<std::uint32_t>(attrs.width),
                                                  static_cast<std::uint32_t>(attrs.height), 360u)
                               .first);

  auto decoder = OpenH264Decoder::create();
  ASSERT_TRUE(decoder.has_value());
  int pictures = 0;
  bool first_is_key = false;
  for (int i = 0; i < 3; ++i) {
    paint_scene(painter, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height), i * 8);
    auto m = rx.recv_blocking_for(10s);
    ASSERT_TRUE(m && std::holds_alternative<pipeline::PipelineFrame>(*m));
    const auto& frame = std::get<pipeline::PipelineFrame>(*m);
    if (i == 0) first_is_key = frame.unit.keyframe;
    auto picture = (*decoder)->decode(frame.unit.data);
    ASSERT_TRUE(picture.has_value());
    // An empty picture is no failure at this point, but it is not counted, so the total of 3 below
    // fails if the decoder held one back.
    if (*picture) {
      EXPECT_EQ((*picture)->width, started.width);
      EXPECT_EQ((*picture)->height, started.height);
      ++pictures;
    }
  }
  EXPECT_TRUE(first_is_key);
  EXPECT_EQ(pictures, 3);
  stop->store(true);
  // A requested stop also ends with PipelineFailed, only without a reason. Frames queued before
  // the stop took effect come first and are passed over.
  for (;;) {
    auto m = rx.recv_blocking_for(10s);
    ASSERT_TRUE(m);
    if (auto* failed = std::get_if<pipeline::PipelineFailed>(&*m)) {
      EXPECT_FALSE(failed->reason);
      break;
    }
  }
  XCloseDisplay(painter);
}

// At the screen's own size (cropped by one column and row) the source converts on its grab
// thread, straight from its image: the stream is byte for byte the one the same picture gives
// through a BGRA capture and the encoder's own conversion.
TEST(CapturedRoundTrip, PicturesConvertedOnTheGrabThreadEncodeExactlyLikeBgra) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set";
  qk_test::PrivateXServer server("641x361x24");
  if (!server.is_private()) GTEST_SKIP() << "no private Xvfb";
  // Opened after the private server is up, since neither this call nor open_desktop_capture names
  // a display. The scene is painted once, so both captures below see the same picture.
  Display* painter = XOpenDisplay(nullptr);
  ASSERT_NE(painter, nullptr);
  paint_scene(painter, 641, 361, 0);

  // The reference outlives the block, while its capture source is closed at the end of it, before
  // the thread opens another.
  std::optional<qk_capture::CapturedFrame> reference;
  {
    auto source = qk_capture::open_desktop_capture();
    ASSERT_TRUE(source.has_value()) << qk_capture::to_string(source.error());
    auto frame = (*source)->next_frame(1s);
    ASSERT_TRUE(frame.has_value()) << qk_capture::to_string(frame.error());
    // An empty i420 shows that this frame came as BGRA, so the encoder has to do the conversion.
    // Otherwise the test would compare the source's conversion with itself.
    ASSERT_TRUE(frame->i420.empty());
    auto fitted = pipeline::fit_frame(std::move(*frame), 640, 360);
    ASSERT_TRUE(fitted.has_value());
    reference = std::move(*fitted);
  }
  // Size, frame rate and starting bitrate must match what the thread picks for itself, and the
  // encoder must be fresh: the bytes depend on settings and on earlier pictures.
  auto encoder = SoftH264Encoder::create(EncoderParams{640, 360, 30, pipeline::initial_bitrate(640, 360, 30, 0)});
  ASSERT_TRUE(encoder.has_value());
  auto expected = (*encoder)->encode(*reference);
  ASSERT_TRUE(expected.has_value() && expected->has_value());

  auto [video_tx, video_rx] =
      qk_runtime::bounded_channel<pipeline::PipelineMessage>(pipeline::VIDEO_SEND_QUEUE_CAPACITY);
  auto [report_tx, report_rx] = qk_runtime::bounded_channel<pipeline::QualityReport>(pipeline::QUALITY_REPORT_CAPACITY);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  pipeline::CaptureParams params;
  params.fps = 30;
  std::thread thread([&, tx = std::move(video_tx), rx = std::move(report_rx)]() mutable {
    pipeline::run_capture_encode_thread(params, std::make_shared<std::atomic<bool>>(true), stop, std::move(tx),
                                        std::move(rx));
  });
  auto started = video_rx.recv_blocking_for(10s);
  ASSERT_TRUE(started && std::holds_alternative<pipeline::PipelineStarted>(*started));
  EXPECT_EQ(std::get<pipeline::PipelineStarted>(*started).width, 640u);
  auto first = video_rx.recv_blocking_for(10s);
  // Stop, give up the receiver, then join: nobody reads the bounded queue while join() waits, so
  // it must not be left there to fill up. The message in first is already the test's own and stays
  // valid.
  stop->store(true);
  video_rx = {};
  thread.join();
  XCloseDisplay(painter);
  ASSERT_TRUE(first && std::holds_alternative<pipeline::PipelineFrame>(*first));
  const auto& unit = std::get<pipeline::PipelineFrame>(*first).unit;
  EXPECT_TRUE(unit.keyframe);
  EXPECT_EQ(unit.convert_us, 0u) << "converted by the source, not by the encoder";
  EXPECT_EQ(unit.data, (*expected)->data);
}

// The X server goes away in the middle of a session: the capture thread ends with the source's
// failure text, which ends the session, and the program (this test) keeps running.
TEST(CapturedRoundTrip, ALostXServerEndsTheSessionWithItsFailureText) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set";
  qk_test::PrivateXServer server("320x240x24");
  if (!server.is_private()) GTEST_SKIP() << "no private Xvfb";
  auto [video_tx, video_rx] =
      qk_runtime::bounded_channel<pipeline::PipelineMessage>(pipeline::VIDEO_SEND_QUEUE_CAPACITY);
  auto [report_tx, report_rx] = qk_runtime::bounded_channel<pipeline::QualityReport>(pipeline::QUALITY_REPORT_CAPACITY);
  auto force_keyframe = std::make_shared<std::atomic<bool>>(true);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  pipeline::CaptureParams params;
  params.fps = 30;
  std::thread thread([&, tx = std::move(video_tx), rx = std::move(report_rx)]() mutable {
    pipeline::run_capture_encode_thread(params, force_keyframe, stop, std::move(tx), std::move(rx));
  });
  auto started = video_rx.recv_blocking_for(10s);
  ASSERT_TRUE(started && std::holds_alternative<pipeline::PipelineStarted>(*started));
  // Waiting for one frame proves that the session was running, so the loss below hits it midway
  // and not during start-up.
  auto first = video_rx.recv_blocking_for(10s);
  ASSERT_TRUE(first && std::holds_alternative<pipeline::PipelineFrame>(*first));

  server.kill_server();
  std::optional<pipeline::PipelineFailed> failed;
  // Frames sent before the loss are skipped. The loop also ends when no message comes within 10
  // seconds; failed is then still empty and the check after the join reports it.
  while (auto message = video_rx.recv_blocking_for(10s)) {
    if (auto* f = std::get_if<pipeline::PipelineFailed>(&*message)) {
      failed = *f;
      break;
    }
  }
  stop->store(true);
  video_rx = {};
  thread.join();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->reason, "capture ended: capture backend error: connection to the X server lost");
}

}  // namespace
}  // namespace qk_encode

#endif  // QK_HAVE_X11
