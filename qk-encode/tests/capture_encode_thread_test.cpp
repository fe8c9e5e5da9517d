#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <thread>

#include "qk_encode/video_decoder.h"

#include "qk_capture/desktop_capture.h"
#include "qk_capture/testing/scripted_capture_source.h"
#include "qk_encode/pipeline/capture_encode_thread.h"
#include "qk_encode/pipeline/capture_sizing.h"
#include "qk_encode/testing/recording_encoder.h"
#include "qk_runtime/log.h"

namespace qk_encode::pipeline {
namespace {

using namespace std::chrono_literals;
using qk_capture::CaptureError;
using qk_capture::testing::ScriptedCaptureSource;
using qk_runtime::log::Level;

// Runs the capture thread against a scripted source and a recording encoder.
class Harness {
 public:
  Harness() {
    auto [tx, rx] = qk_runtime::bounded_channel<PipelineMessage>(VIDEO_SEND_QUEUE_CAPACITY);
    video_tx_ = std::move(tx);
    video_rx_ = std::move(rx);
    auto [qtx, qrx] = qk_runtime::bounded_channel<QualityReport>(QUALITY_REPORT_CAPACITY);
    reports_tx = std::move(qtx);
    reports_rx_ = std::move(qrx);
    env.encoders.hardware_available = [] { return false; };
    env.encoders.create_software =
        [this](const EncoderParams& p) -> tl::expected<std::unique_ptr<VideoEncoder>, CodecError> {
      auto enc = std::make_unique<testing::RecordingEncoder>(p, encoder);
      if (configure_encoder) configure_encoder(*enc);
      return enc;
    };
  }
  ~Harness() {
    stop->store(true);
    video_rx_ = {};  // unblocks a waiting send
    if (thread_.joinable()) thread_.join();
  }

  void use_source(std::unique_ptr<ScriptedCaptureSource> source) {
    auto holder = std::make_shared<std::unique_ptr<qk_capture::CaptureSource>>(std::move(source));
    env.open_desktop = [holder]() -> tl::expected<std::unique_ptr<qk_capture::CaptureSource>, CaptureError> {
      return std::move(*holder);
    };
  }

  void start(CaptureParams params) {
    thread_ = std::thread([this, params] {
      run_capture_encode_thread(params, force_keyframe, stop, std::move(video_tx_), std::move(reports_rx_), env);
    });
  }

  std::optional<PipelineMessage> next(std::chrono::nanoseconds timeout = 3s) {
    return video_rx_.recv_blocking_for(timeout);
  }
  PipelineStarted expect_started() {
    auto m = next();
    EXPECT_TRUE(m && std::holds_alternative<PipelineStarted>(*m));
    return m && std::holds_alternative<PipelineStarted>(*m) ? std::get<PipelineStarted>(*m) : PipelineStarted{};
  }
  // Skips frames until the Failed message.
  std::optional<PipelineFailed> until_failed(std::size_t* frames = nullptr) {
    for (;;) {
      auto m = next();
      if (!m) return std::nullopt;
      if (auto* f = std::get_if<PipelineFailed>(&*m)) return *f;
      if (frames && std::holds_alternative<PipelineFrame>(*m)) ++*frames;
    }
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void drop_receiver() { video_rx_ = {}; }

  CaptureEnvironment env;
  std::shared_ptr<testing::EncoderLog> encoder = std::make_shared<testing::EncoderLog>();
  std::function<void(testing::RecordingEncoder&)> configure_encoder;
  SharedFlag force_keyframe = std::make_shared<std::atomic<bool>>(true);
  SharedFlag stop = std::make_shared<std::atomic<bool>>(false);
  qk_runtime::Sender<QualityReport> reports_tx;

 private:
  VideoSendQueueSender video_tx_;
  qk_runtime::Receiver<PipelineMessage> video_rx_;
  QualityReportReceiver reports_rx_;
  std::thread thread_;
};

std::unique_ptr<ScriptedCaptureSource> steady_source(std::uint32_t w, std::uint32_t h) {
  auto source = std::make_unique<ScriptedCaptureSource>(w, h);
  source->push(ScriptedCaptureSource::solid(w, h, 10, 20, 30));
  source->repeat_last(true);
  return source;
}

CaptureParams params_at(std::uint32_t fps, std::uint8_t preset = 0) {
  CaptureParams p;
  p.fps = fps;
  p.preset = preset;
  return p;
}

TEST(CaptureSizing, EncoderSizeTable) {
  struct Case {
    std::uint32_t w, h;
    std::optional<std::uint32_t> cap;
    std::uint32_t ew, eh;
  };
  const Case cases[] = {
      {2560, 1440, 1080, 1920, 1080},       {2560, 1440, 720, 1280, 720},   {1366, 768, 540, 960, 540},
      {1367, 769, std::nullopt, 1366, 768}, {1920, 1080, 1080, 1920, 1080}, {1280, 720, 1080, 1280, 720},
      {1001, 563, 540, 960, 540},  // 1001 * 540 / 563 = 960.1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoder_size(c.w, c.h, c.cap), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h;
  }
  EXPECT_EQ(even_size(0), 2u);
  EXPECT_EQ(even_size(2), 2u);
  EXPECT_EQ(even_size(3), 2u);
  EXPECT_EQ(even_size(1281), 1280u);
}

TEST(CaptureSizing, CropScaleOrRefuse) {
  // One pixel larger per side: the top-left part, rows taken at the picture's stride.
  qk_capture::CapturedFrame big;
  big.width = 5;
  big.height = 3;
  big.frame_no = 9;
  big.timestamp_us = 77;
  for (std::uint8_t i = 0; i < 15; ++i) big.pixels.insert(big.pixels.end(), {i, i, i, 255});
  auto cropped = fit_frame(big, 4, 2);
  ASSERT_TRUE(cropped.has_value());
  EXPECT_EQ(cropped->width, 4u);
  EXPECT_EQ(cropped->frame_no, 9u);
  EXPECT_EQ(cropped->timestamp_us, 77u);
  std::vector<std::uint8_t> firsts;
  for (std::size_t i = 0; i < cropped->pixels.size(); i += 4) firsts.push_back(cropped->pixels[i]);
  EXPECT_EQ(firsts, (std::vector<std::uint8_t>{0, 1, 2, 3, 5, 6, 7, 8}));

  // Two columns more: box filter over pairs of columns (rows one to one).
  qk_capture::CapturedFrame wide;
  wide.width = 4;
  wide.height = 2;
  wide.pixels = {10, 20, 30, 0, 11, 21, 31, 0, 100, 0,   0,   0, 103, 0,   0,   0,
                 0,  0,  0,  0, 1,  1,  1,  0, 255, 255, 255, 0, 255, 255, 254, 0};
  auto scaled = fit_frame(wide, 2, 2);
  ASSERT_TRUE(scaled.has_value());
  EXPECT_EQ(scaled->pixels,
            (std::vector<std::uint8_t>{10, 20, 30, 255, 101, 0, 0, 255, 0, 0, 0, 255, 255, 255, 254, 255}));

  // 3x3 to 1x1: one box of nine pixels, integer mean.
  qk_capture::CapturedFrame nine;
  nine.width = 3;
  nine.height = 3;
  for (std::uint8_t i = 1; i <= 9; ++i) nine.pixels.insert(nine.pixels.end(), {i, 0, 0, 0});
  auto one = fit_frame(nine, 1, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->pixels, (std::vector<std::uint8_t>{5, 0, 0, 255}));

  // 1368x768 into 1366x768 is scaled, 1367x769 cropped (checked on sizes only).
  auto s1 = fit_frame(ScriptedCaptureSource::solid(1368, 768, 1, 2, 3), 1366, 768);
  ASSERT_TRUE(s1.has_value());
  EXPECT_EQ(s1->pixels[0], 1);
  EXPECT_EQ(s1->pixels.size(), 1366u * 768u * 4u);

  auto smaller = fit_frame(ScriptedCaptureSource::solid(1280, 720, 0, 0, 0), 1920, 1080);
  ASSERT_FALSE(smaller.has_value());
  EXPECT_EQ(smaller.error(), "capture resolution changed (1280x720 < encoder 1920x1080)");
}

TEST(CaptureBitrate, InitialBitrateTable) {
  EXPECT_EQ(initial_bitrate(1920, 1080, 30, 0), 6'220'800u);
  EXPECT_EQ(initial_bitrate(1920, 1080, 30, 2), 6'220'800u);
  EXPECT_EQ(initial_bitrate(1920, 1080, 30, 1), 9'953'280u);
  EXPECT_EQ(initial_bitrate(1920, 1080, 30, 3), 3'421'440u);
  EXPECT_EQ(initial_bitrate(1280, 720, 15, 0), 2'000'000u);
  EXPECT_EQ(initial_bitrate(3840, 2160, 60, 0), 30'000'000u);
  EXPECT_EQ(initial_bitrate(3840, 2160, 60, 1), 30'000'000u);
  EXPECT_EQ(initial_bitrate(1280, 720, 15, 3), 2'000'000u);
  EXPECT_EQ(frame_interval(60), std::chrono::nanoseconds(16'666'667));
  EXPECT_EQ(frame_interval(30), std::chrono::nanoseconds(33'333'333));
  EXPECT_EQ(frame_interval(15), std::chrono::nanoseconds(66'666'667));
}

TEST(CaptureBitrate, AdaptationSequence) {
  const QualityReport good{100, 0, 0, 20'000};
  BitrateAdapter a(6'220'800, true);
  a.on_report(good);
  EXPECT_EQ(a.target(), 6'220'800u);
  a.on_report(good);
  EXPECT_EQ(a.target(), 7'776'000u);
  EXPECT_FALSE(a.take_change());  // 25 % up is below the 40 % step
  a.on_report(good);
  EXPECT_FALSE(a.take_change());
  a.on_report(good);
  EXPECT_EQ(a.target(), 9'720'000u);
  EXPECT_EQ(a.take_change(), 9'720'000u);
  EXPECT_EQ(a.current(), 9'720'000u);
  EXPECT_FALSE(a.take_change());

  // A bad report lowers at once.
  BitrateAdapter b(6'220'800, true);
  b.on_report(QualityReport{100, 0, 0, 200'000});
  EXPECT_EQ(b.target(), 4'665'600u);
  EXPECT_EQ(b.take_change(), 4'665'600u);
  // So does loss above 5 %, down to the floor.
  for (int i = 0; i < 10; ++i) b.on_report(QualityReport{90, 10, 0, 1'000});
  EXPECT_EQ(b.target(), 2'000'000u);

  // A middling report breaks a run of good ones.
  BitrateAdapter c(6'220'800, true);
  c.on_report(good);
  c.on_report(QualityReport{100, 0, 0, 100'000});
  c.on_report(good);
  EXPECT_EQ(c.target(), 6'220'800u);
  c.on_report(good);
  EXPECT_EQ(c.target(), 7'776'000u);

  // The fixed presets follow the reports in their target only.
  BitrateAdapter fixed(3'421'440, false);
  fixed.on_report(QualityReport{100, 0, 0, 200'000});
  EXPECT_EQ(fixed.target(), 2'566'080u);
  EXPECT_FALSE(fixed.take_change());

  // The ceiling.
  BitrateAdapter top(29'000'000, true);
  for (int i = 0; i < 4; ++i) top.on_report(good);
  EXPECT_EQ(top.target(), 30'000'000u);
}

TEST(CaptureThread, StartsWithTheSourceAndEncoderAndStreams) {
  qk_runtime::log::ScopedCapture logs;
  Harness h;
  h.use_source(steady_source(1280, 720));
  h.start(params_at(60));
  const auto started = h.expect_started();
  EXPECT_EQ(started.capture_label, qk_capture::DESKTOP_CAPTURE_LABEL);
  EXPECT_EQ(started.encoder_label, "openh264 software (fallback)");
  EXPECT_EQ(started.width, 1280u);
  EXPECT_EQ(started.height, 720u);
  EXPECT_EQ(started.encoder_kind, 1);
  EXPECT_TRUE(logs->contains(Level::Info, "qk_encode", "no hardware H.264 MFT enumerated"));
  EXPECT_TRUE(logs->contains(Level::Info, "qk_encode", "selected encoder: openh264 software (fallback)"));
  EXPECT_EQ(h.encoder->created_with().bitrate, 5'529'600u);
  EXPECT_EQ(h.encoder->created_with().fps, 60u);

  const auto before = qk_capture::wall_clock_us();
  auto m = h.next();
  ASSERT_TRUE(m && std::holds_alternative<PipelineFrame>(*m));
  const auto& frame = std::get<PipelineFrame>(*m);
  EXPECT_TRUE(frame.unit.keyframe);  // force_keyframe starts set
  EXPECT_GE(frame.wall_timestamp_us + 1'000'000, before);
  EXPECT_LT(frame.encode_us, 1'000'000u);
  EXPECT_EQ(h.encoder->keyframes_requested(), 1u);

  // A keyframe request from the viewer reaches the encoder once.
  h.force_keyframe->store(true);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.next());
  EXPECT_EQ(h.encoder->keyframes_requested(), 2u);
  EXPECT_FALSE(h.force_keyframe->load());

  h.stop->store(true);
  auto failed = h.until_failed();
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->reason);
  h.join();
  bool found = false;
  for (const auto& r : logs->records()) {
    if (r.message.rfind("capture thread ended: frames: ", 0) == 0) {
      found = true;
      EXPECT_EQ(r.level, Level::Debug);
      EXPECT_EQ(r.target, "qk_client_core::host::video");
      EXPECT_NE(r.message.find("\n  capture  n="), std::string::npos);
      EXPECT_NE(r.message.find("\n  encode   n="), std::string::npos);
    }
  }
  EXPECT_TRUE(found);
}

TEST(CaptureThread, AnnouncesTheCapturedAreaAndCarriesTheCaptureInstant) {
  Harness h;
  auto source = std::make_unique<ScriptedCaptureSource>(2560, 1440);
  source->set_origin({1920, 120});
  auto told = ScriptedCaptureSource::solid(2560, 1440, 1, 2, 3);
  const auto instant = std::chrono::steady_clock::now() - 5ms;
  told.captured_at = instant;  // the source says when it took the picture
  source->push(told);
  source->push(ScriptedCaptureSource::solid(2560, 1440, 1, 2, 3));  // this one does not
  h.use_source(std::move(source));
  CaptureParams p = params_at(60);
  p.max_height = 1080;
  h.start(p);
  const auto started = h.expect_started();
  EXPECT_EQ(started.origin, (qk_capture::ScreenOrigin{1920, 120}));
  EXPECT_EQ(started.source_width, 2560u);
  EXPECT_EQ(started.source_height, 1440u);
  EXPECT_EQ(started.width, 1920u);

  auto first = h.next();
  ASSERT_TRUE(first && std::holds_alternative<PipelineFrame>(*first));
  EXPECT_EQ(std::get<PipelineFrame>(*first).captured_at, instant);
  const auto before_second = std::chrono::steady_clock::now();
  auto second = h.next();
  ASSERT_TRUE(second && std::holds_alternative<PipelineFrame>(*second));
  // Without the source's word, the instant next_frame returned.
  const auto at = std::get<PipelineFrame>(*second).captured_at;
  EXPECT_GT(at, instant);
  EXPECT_LE(at, std::chrono::steady_clock::now());
  EXPECT_GE(at + 1s, before_second);
}

TEST(CaptureThread, StartupFailures) {
  {
    qk_runtime::log::ScopedCapture logs;
    Harness h;
    h.env.open_desktop = []() -> tl::expected<std::unique_ptr<qk_capture::CaptureSource>, CaptureError> {
      return tl::unexpected(CaptureError::unsupported(qk_capture::NO_DISPLAY_TEXT));
    };
    h.start(params_at(30));
    auto m = h.next();
    ASSERT_TRUE(m && std::holds_alternative<PipelineFailed>(*m));
    EXPECT_EQ(std::get<PipelineFailed>(*m).reason,
              "Screen capture unavailable: capture unsupported: no desktop-attached display output found "
              "(headless, display asleep, or the desktop is on a virtual/unsupported adapter)");
    EXPECT_FALSE(h.next(500ms));  // nothing more: the thread ended
    for (const auto& r : logs->records()) EXPECT_EQ(r.message.find("capture thread ended"), std::string::npos);
  }
  {
    Harness h;
    h.use_source(steady_source(64, 48));
    h.env.encoders.create_software =
        [](const EncoderParams&) -> tl::expected<std::unique_ptr<VideoEncoder>, CodecError> {
      return tl::unexpected(CodecError::backend("openh264 init: WelsCreateSVCEncoder failed with status 1"));
    };
    h.start(params_at(30));
    auto m = h.next();
    ASSERT_TRUE(m && std::holds_alternative<PipelineFailed>(*m));
    EXPECT_EQ(std::get<PipelineFailed>(*m).reason,
              "select encoder: codec backend error: openh264 init: WelsCreateSVCEncoder failed with status 1");
  }
  {
    // The pipeline has gone before Started: the thread ends without a word.
    Harness h;
    h.use_source(steady_source(64, 48));
    h.drop_receiver();
    h.start(params_at(30));
    h.join();
    EXPECT_EQ(h.encoder->encodes(), 0u);
  }
}

TEST(CaptureThread, SyntheticSourceIsForcedAtAnEvenSize) {
  Harness h;
  CaptureParams p = params_at(60);
  p.force_synthetic = true;
  p.synthetic_width = 321;
  p.synthetic_height = 241;
  h.start(p);
  const auto started = h.expect_started();
  EXPECT_EQ(started.capture_label, "synthetic (forced)");
  EXPECT_EQ(started.width, 320u);
  EXPECT_EQ(started.height, 240u);
  ASSERT_TRUE(h.next());
  ASSERT_TRUE(h.next());
  EXPECT_EQ(h.encoder->first_size(), std::make_pair(320u, 240u));
}

TEST(CaptureThread, EndReasons) {
  struct Case {
    const char* name;
    std::function<void(ScriptedCaptureSource&)> script;
    std::function<void(testing::RecordingEncoder&)> encoder;
    std::string reason;
  };
  const Case cases[] = {
      {"capture error",
       [](ScriptedCaptureSource& s) {
         s.push(ScriptedCaptureSource::solid(64, 48, 0, 0, 0));
         s.push(CaptureError::backend("gone"));
       },
       nullptr, "capture ended: capture backend error: gone"},
      {"smaller picture",
       [](ScriptedCaptureSource& s) {
         s.push(ScriptedCaptureSource::solid(64, 48, 0, 0, 0));
         s.push(ScriptedCaptureSource::solid(32, 24, 0, 0, 0));
       },
       nullptr, "capture resolution changed (32x24 < encoder 64x48)"},
      {"encode error",
       [](ScriptedCaptureSource& s) {
         s.push(ScriptedCaptureSource::solid(64, 48, 0, 0, 0));
         s.repeat_last(true);
       },
       [](testing::RecordingEncoder& e) { e.fail_at(1, CodecError::backend("bad")); },
       "encode failed: codec backend error: bad"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto source = std::make_unique<ScriptedCaptureSource>(64, 48);
    c.script(*source);
    h.use_source(std::move(source));
    h.configure_encoder = c.encoder;
    h.start(params_at(60));
    h.expect_started();
    std::size_t frames = 0;
    auto failed = h.until_failed(&frames);
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->reason, c.reason) << c.name;
    EXPECT_EQ(frames, 1u) << c.name;
  }
}

TEST(CaptureThread, AccessLostBacksOffAndGoesOn) {
  qk_runtime::log::ScopedCapture logs;
  Harness h;
  auto source = std::make_unique<ScriptedCaptureSource>(64, 48);
  source->push(CaptureError::access_lost("display mode change"));
  source->push(ScriptedCaptureSource::solid(64, 48, 1, 2, 3));
  h.use_source(std::move(source));
  // Taken before the thread starts: it may be well into its back-off by the time this thread
  // sees it started.
  const auto start = std::chrono::steady_clock::now();
  h.start(params_at(60));
  h.expect_started();
  auto m = h.next();
  ASSERT_TRUE(m && std::holds_alternative<PipelineFrame>(*m));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
  auto record = logs->find("capture access lost; backing off", "qk_client_core::host::video");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, Level::Debug);
  EXPECT_EQ(record->raw_field("error"), "capture access lost: display mode change");
}

TEST(CaptureThread, NothingEncodedSendsNothingAndTheRunLimitEnds) {
  Harness h;
  h.use_source(steady_source(64, 48));
  h.configure_encoder = [](testing::RecordingEncoder& e) { e.produce_nothing(true); };
  CaptureParams p = params_at(60);
  p.run_limit_secs = 1;
  const auto start = std::chrono::steady_clock::now();
  h.start(p);
  h.expect_started();
  auto m = h.next(3s);
  ASSERT_TRUE(m && std::holds_alternative<PipelineFailed>(*m));
  EXPECT_FALSE(std::get<PipelineFailed>(*m).reason);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_GT(h.encoder->encodes(), 2u);
}

TEST(CaptureThread, EncodesAtMostOnePicturePerFrameInterval) {
  Harness h;
  h.use_source(steady_source(64, 48));  // a picture is always ready
  h.start(params_at(50));               // 20 ms per picture
  h.expect_started();
  ASSERT_TRUE(h.next());
  const auto start = std::chrono::steady_clock::now();
  int frames = 0;
  while (std::chrono::steady_clock::now() - start < 400ms) {
    if (h.next(1s)) ++frames;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(frames, 1);
  // One picture per 20 ms slot, plus the two that may already wait in the queue.
  EXPECT_LE(frames, static_cast<int>(elapsed / 20ms) + 3) << "in " << elapsed.count() << " ns";
}

// A screen that changes all the time but makes every other call wait most of the timeout, like
// a damage-driven source whose change arrives late in the interval.
class LateSource final : public qk_capture::CaptureSource {
 public:
  tl::expected<qk_capture::CapturedFrame, CaptureError> next_frame(std::chrono::nanoseconds timeout) override {
    if (calls_++ % 2 == 0) std::this_thread::sleep_for(timeout * 8 / 10);
    auto frame = ScriptedCaptureSource::solid(64, 48, 1, 2, 3);
    frame.frame_no = delivered_++;
    frame.captured_at = std::chrono::steady_clock::now();
    return frame;
  }
  std::uint32_t width() const override { return 64; }
  std::uint32_t height() const override { return 48; }

 private:
  std::uint64_t calls_ = 0;
  std::uint64_t delivered_ = 0;
};

TEST(CaptureThread, PicturesAreNeverCloserThanOneFrameInterval) {
  Harness h;
  h.env.open_desktop = []() -> tl::expected<std::unique_ptr<qk_capture::CaptureSource>, CaptureError> {
    return std::make_unique<LateSource>();
  };
  h.start(params_at(30));  // 33.3 ms per picture
  h.expect_started();
  std::vector<std::chrono::steady_clock::time_point> taken;
  while (taken.size() < 12) {
    auto m = h.next();
    ASSERT_TRUE(m && std::holds_alternative<PipelineFrame>(*m));
    taken.push_back(std::get<PipelineFrame>(*m).captured_at);
  }
  auto closest = std::chrono::steady_clock::duration::max();
  for (std::size_t i = 1; i < taken.size(); ++i) closest = std::min(closest, taken[i] - taken[i - 1]);
  // The minimum, not the mean: a late picture must not pull the next one closer.
  EXPECT_GE(closest, frame_interval(30)) << std::chrono::duration<double, std::milli>(closest).count() << " ms";
}

// A source that grabs ahead: records each picture's instant and what it was asked to prefetch.
class PrefetchLog final : public qk_capture::CaptureSource {
 public:
  struct Entry {
    std::chrono::steady_clock::time_point captured_at, not_before, ready_by, asked;
  };
  explicit PrefetchLog(std::shared_ptr<std::vector<Entry>> log) : log_(std::move(log)) {}
  tl::expected<qk_capture::CapturedFrame, CaptureError> next_frame(std::chrono::nanoseconds) override {
    auto frame = ScriptedCaptureSource::solid(64, 48, 1, 2, 3);
    frame.frame_no = delivered_++;
    frame.captured_at = last_ = std::chrono::steady_clock::now();
    return frame;
  }
  void prefetch(std::chrono::steady_clock::time_point not_before,
                std::chrono::steady_clock::time_point ready_by) override {
    log_->push_back({last_, not_before, ready_by, std::chrono::steady_clock::now()});
  }
  std::uint32_t width() const override { return 64; }
  std::uint32_t height() const override { return 48; }

 private:
  std::shared_ptr<std::vector<Entry>> log_;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t delivered_ = 0;
};

TEST(CaptureThread, EachPictureAsksTheSourceToGrabTheNextOneIntervalLater) {
  Harness h;
  auto log = std::make_shared<std::vector<PrefetchLog::Entry>>();
  h.env.open_desktop = [log]() -> tl::expected<std::unique_ptr<qk_capture::CaptureSource>, CaptureError> {
    return std::make_unique<PrefetchLog>(log);
  };
  h.start(params_at(50));
  h.expect_started();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(h.next());
  h.stop->store(true);
  h.drop_receiver();
  h.join();
  ASSERT_GE(log->size(), 8u);
  for (const auto& e : *log) {
    // Asked while the picture is handled, never for a picture closer than one interval.
    EXPECT_EQ(e.not_before, e.captured_at + frame_interval(50));
    EXPECT_GE(e.ready_by, e.asked - 1ms);
    EXPECT_LT(e.ready_by, e.asked + 1s);
  }
}

// One picture in four keeps the encoder busy for 40 ms, the others hardly at all. The next grab
// is planned for when the thread will be back by a late reckoning of the recent pictures (nine
// in ten of them were handled sooner), not by their average: a picture grabbed for an average
// return would wait for the slow encode and be old when its own encode starts.
TEST(CaptureThread, TheNextGrabIsPlannedByALateReckoningOfTheEncodersBusyTime) {
  Harness h;
  auto log = std::make_shared<std::vector<PrefetchLog::Entry>>();
  h.env.open_desktop = [log]() -> tl::expected<std::unique_ptr<qk_capture::CaptureSource>, CaptureError> {
    return std::make_unique<PrefetchLog>(log);
  };
  constexpr auto SLOW = 40ms;
  h.configure_encoder = [SLOW](testing::RecordingEncoder& e) { e.busy_every(4, SLOW); };
  h.start(params_at(200));  // 5 ms per picture: the encoder, not the rate, sets the pace
  h.expect_started();
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(h.next());
  h.stop->store(true);
  h.drop_receiver();
  h.join();
  ASSERT_GE(log->size(), 16u);
  // From the fifth picture on, the slow ones are one in four or five of those seen.
  for (std::size_t i = 4; i < log->size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = (*log)[i];
    EXPECT_GE(e.ready_by - e.captured_at, SLOW);
    EXPECT_EQ(e.not_before, e.captured_at + frame_interval(200));
  }
}

// A source that converts to I420 once asked: two pictures, then a still screen. It records the
// wishes and what came back for reuse.
class PlanarSource final : public qk_capture::CaptureSource {
 public:
  struct Log {
    std::mutex m;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> wishes;
    std::vector<std::size_t> recycled_i420;
  };
  explicit PlanarSource(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  tl::expected<qk_capture::CapturedFrame, CaptureError> next_frame(std::chrono::nanoseconds timeout) override {
    if (delivered_ == 2) {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(timeout, 20ms));
      return tl::unexpected(CaptureError::timed_out());
    }
    qk_capture::CapturedFrame frame;
    if (convert_ != nullptr) {
      frame.width = w_;
      frame.height = h_;
      frame.i420.assign(std::size_t{w_} * h_ * 3 / 2, 7);
    } else {
      frame = ScriptedCaptureSource::solid(65, 49, 1, 2, 3);
    }
    frame.frame_no = delivered_++;
    frame.timestamp_us = 1000 + frame.frame_no;
    return frame;
  }
  std::uint32_t width() const override { return 65; }
  std::uint32_t height() const override { return 49; }
  void convert_to_i420(std::uint32_t w, std::uint32_t h, qk_capture::I420Converter convert) override {
    w_ = w;
    h_ = h;
    convert_ = convert;
    std::lock_guard lock(log_->m);
    log_->wishes.emplace_back(w, h);
  }
  void recycle(qk_capture::CapturedFrame picture) override {
    std::lock_guard lock(log_->m);
    log_->recycled_i420.push_back(picture.i420.size());
  }

 private:
  std::shared_ptr<Log> log_;
  std::uint64_t delivered_ = 0;
  std::uint32_t w_ = 0, h_ = 0;
  qk_capture::I420Converter convert_ = nullptr;
};

// An encoder that takes I420 has the source convert at the encoder's size (here the 65x49 screen
// cropped to 64x48); the pictures reach it as I420, a keyframe request on the still screen
// re-encodes the last one as it came, and a finished picture's planes go back to the source.
// An encoder that does not take I420 leaves the source at BGRA.
TEST(CaptureThread, TheSourceConvertsWhenTheEncoderTakesI420) {
  for (bool takes : {true, false}) {
    SCOPED_TRACE(takes ? "encoder takes I420" : "BGRA only");
    Harness h;
    auto log = std::make_shared<PlanarSource::Log>();
    h.env.open_desktop = [log]() -> tl::expected<std::unique_ptr<qk_capture::CaptureSource>, CaptureError> {
      return std::make_unique<PlanarSource>(log);
    };
    h.configure_encoder = [takes](testing::RecordingEncoder& enc) { enc.take_i420(takes); };
    h.start(params_at(60));
    h.expect_started();
    ASSERT_TRUE(h.next());
    ASSERT_TRUE(h.next());
    h.force_keyframe->store(true);
    auto again = h.next();
    ASSERT_TRUE(again && std::holds_alternative<PipelineFrame>(*again));
    EXPECT_EQ(std::get<PipelineFrame>(*again).unit.capture_timestamp_us, 1001u);
    h.stop->store(true);
    h.drop_receiver();
    h.join();

    const auto planar = h.encoder->planar_pictures();
    ASSERT_EQ(planar.size(), 3u);
    EXPECT_EQ(planar, std::vector<bool>(3, takes));
    EXPECT_EQ(h.encoder->first_size(), std::make_pair(64u, 48u));
    std::lock_guard lock(log->m);
    if (takes) {
      EXPECT_EQ(log->wishes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{64, 48}}));
      EXPECT_EQ(log->recycled_i420, (std::vector<std::size_t>{64 * 48 * 3 / 2}));
    } else {
      EXPECT_TRUE(log->wishes.empty());
    }
  }
}

TEST(CaptureThread, AKeyframeRequestOnAStillScreenReEncodesTheLastPicture) {
  Harness h;
  auto source = std::make_unique<ScriptedCaptureSource>(64, 48);
  source->push(ScriptedCaptureSource::solid(64, 48, 9, 8, 7));  // then the screen stands still
  h.use_source(std::move(source));
  h.start(params_at(60));
  h.expect_started();
  auto first = h.next();
  ASSERT_TRUE(first && std::holds_alternative<PipelineFrame>(*first));
  const auto first_unit = std::get<PipelineFrame>(*first).unit;
  EXPECT_TRUE(first_unit.keyframe);
  // Nothing is sent while the screen is still and nobody asks.
  EXPECT_FALSE(h.next(200ms));
  EXPECT_EQ(h.encoder->encodes(), 1u);

  // The viewer lost a picture and asks for a keyframe: it comes without any screen change.
  h.force_keyframe->store(true);
  auto again = h.next();
  ASSERT_TRUE(again && std::holds_alternative<PipelineFrame>(*again));
  const auto& unit = std::get<PipelineFrame>(*again).unit;
  EXPECT_TRUE(unit.keyframe);
  EXPECT_EQ(unit.capture_timestamp_us, first_unit.capture_timestamp_us);
  EXPECT_EQ(h.encoder->keyframes_requested(), 2u);
  EXPECT_EQ(h.encoder->encodes(), 2u);
  EXPECT_FALSE(h.force_keyframe->load());
  // Once answered, the still screen is quiet again.
  EXPECT_FALSE(h.next(200ms));
  EXPECT_EQ(h.encoder->encodes(), 2u);
}

// Keyframes of 4000 bytes against a limit of 1000; each coarsening halves them.
void expect_one_info_about_the_limit(qk_runtime::log::ScopedCapture& logs) {
  EXPECT_EQ(logs->count("keyframe over the message limit; encoding it coarser"), 1u);
  auto record = logs->find("keyframe over the message limit; encoding it coarser", "qk_client_core::host::video");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, Level::Info);
  EXPECT_EQ(record->field("bytes"), "4000");
  EXPECT_EQ(record->field("limit"), "1000");
}

// A steady screen, keyframes of 4000 bytes that the encoder can halve `steps` times, a limit of 1000.
void start_with_large_keyframes(Harness& h, std::uint32_t steps) {
  h.use_source(steady_source(64, 48));
  h.configure_encoder = [steps](testing::RecordingEncoder& enc) { enc.large_keyframes(4000, steps); };
  CaptureParams params = params_at(60);
  params.max_keyframe_bytes = 1000;
  h.start(params);
  h.expect_started();
}

TEST(CaptureThread, AKeyframeOverTheLimitIsEncodedCoarserUntilItFits) {
  qk_runtime::log::ScopedCapture logs;
  Harness h;
  start_with_large_keyframes(h, 5);
  std::vector<PipelineFrame> frames;
  while (frames.size() < 4) {
    auto m = h.next();
    ASSERT_TRUE(m && std::holds_alternative<PipelineFrame>(*m));
    frames.push_back(std::get<PipelineFrame>(std::move(*m)));
  }
  // 4000 -> 2000 -> 1000: the first picture is sent as a 1000-byte keyframe, the rest follow.
  EXPECT_TRUE(frames[0].unit.keyframe);
  EXPECT_EQ(frames[0].unit.data.size(), 1000u);
  for (const auto& f : frames) EXPECT_LE(f.unit.data.size(), 1000u);
  EXPECT_EQ(h.encoder->coarsen_calls(), 2u);
  expect_one_info_about_the_limit(logs);
}

TEST(CaptureThread, AKeyframeThatCannotFitIsDroppedAndTheSessionGoesOn) {
  qk_runtime::log::ScopedCapture logs;
  Harness h;
  start_with_large_keyframes(h, 1);
  // Nothing the stream could not carry is sent, and the thread does not end.
  EXPECT_FALSE(h.next(300ms));
  // Every later picture is a keyframe attempt again (the viewer has nothing to build on).
  EXPECT_GE(h.encoder->keyframes_requested(), 3u);
  EXPECT_EQ(h.encoder->coarsen_calls(), 1u);
  expect_one_info_about_the_limit(logs);
  h.stop->store(true);
  auto failed = h.until_failed();
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->reason);
}

// A screen full of small text: 8x16 character cells from a font of 96 random glyphs, dark on
// light, a different colour per line. Far denser than OpenH264 can code in 1 MiB at its default
// quality at 3840x2160.
qk_capture::CapturedFrame dense_text(std::uint32_t w, std::uint32_t h) {
  std::uint32_t seed = 2024;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  std::vector<std::array<bool, 128>> font(96);
  for (auto& glyph : font) {
    for (int r = 0; r < 16; ++r) {
      for (int c = 0; c < 8; ++c) glyph[r * 8 + c] = r >= 3 && r < 14 && c >= 1 && c < 7 && next() % 100 < 35;
    }
  }
  auto frame = ScriptedCaptureSource::solid(w, h, 235, 235, 235);
  for (std::uint32_t line = 0; line < h / 16; ++line) {
    const std::uint8_t ink[3] = {static_cast<std::uint8_t>(next() % 80), static_cast<std::uint8_t>(next() % 80),
                                 static_cast<std::uint8_t>(next() % 80)};
    for (std::uint32_t col = 0; col < w / 8; ++col) {
      const auto& glyph = font[next() % font.size()];
      for (std::uint32_t r = 0; r < 16; ++r) {
        for (std::uint32_t c = 0; c < 8; ++c) {
          if (!glyph[r * 8 + c]) continue;
          std::uint8_t* px = frame.pixels.data() + ((static_cast<std::size_t>(line) * 16 + r) * w + col * 8 + c) * 4;
          std::copy(ink, ink + 3, px);
        }
      }
    }
  }
  return frame;
}

TEST(CaptureThread, DenseTextAt4KIsSentAsAKeyframeTheStreamCanCarry) {
  qk_runtime::log::ScopedCapture logs;
  Harness h;
  h.env.encoders.create_software = nullptr;  // the real OpenH264 encoder
  auto source = std::make_unique<ScriptedCaptureSource>(3840, 2160);
  source->push(dense_text(3840, 2160));  // then the screen stands still
  h.use_source(std::move(source));
  h.start(params_at(30));
  h.expect_started();
  auto first = h.next(120s);
  ASSERT_TRUE(first && std::holds_alternative<PipelineFrame>(*first));
  const auto& unit = std::get<PipelineFrame>(*first).unit;
  EXPECT_TRUE(unit.keyframe);
  EXPECT_LE(unit.data.size(), qk_proto::MAX_VIDEO_KEYFRAME);
  // The first attempt was too large, and that was said once.
  auto record = logs->find("keyframe over the message limit; encoding it coarser", "qk_client_core::host::video");
  ASSERT_TRUE(record);
  EXPECT_GT(std::stoull(record->field("bytes").value_or("0")), qk_proto::MAX_VIDEO_KEYFRAME);
  // It is a whole picture.
  auto decoder = OpenH264Decoder::create();
  ASSERT_TRUE(decoder.has_value());
  auto picture = (*decoder)->decode(unit.data);
  ASSERT_TRUE(picture.has_value() && picture->has_value());
  EXPECT_EQ((*picture)->width, 3840u);
  EXPECT_EQ((*picture)->height, 2160u);

  // The session goes on: a later keyframe request on the still screen is answered, within the limit.
  h.force_keyframe->store(true);
  auto again = h.next(120s);
  ASSERT_TRUE(again && std::holds_alternative<PipelineFrame>(*again));
  EXPECT_TRUE(std::get<PipelineFrame>(*again).unit.keyframe);
  EXPECT_LE(std::get<PipelineFrame>(*again).unit.data.size(), qk_proto::MAX_VIDEO_KEYFRAME);
  EXPECT_EQ(logs->count("keyframe over the message limit; encoding it coarser"), 1u);
}

TEST(CaptureThread, ReportsReachTheEncoderOnlyForAdaptivePresets) {
  for (std::uint8_t preset : {0, 3}) {
    Harness h;
    h.use_source(steady_source(1920, 1080));
    ASSERT_TRUE(h.reports_tx.try_send(QualityReport{100, 0, 0, 200'000}).has_value());
    h.start(params_at(30, preset));
    h.expect_started();
    ASSERT_TRUE(h.next());
    ASSERT_TRUE(h.next());
    const auto calls = h.encoder->bitrate_calls();
    if (preset == 0) {
      EXPECT_EQ(calls, (std::vector<std::uint32_t>{4'665'600u}));
    } else {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(h.encoder->created_with().bitrate, 3'421'440u);
    }
  }
}

TEST(CaptureThread, CroppedDisplayAndTheBlockingHandOff) {
  Harness h;
  h.use_source(steady_source(1367, 769));
  h.start(params_at(60));
  const auto started = h.expect_started();
  EXPECT_EQ(started.width, 1366u);
  EXPECT_EQ(started.height, 768u);
  // Nobody reads: the thread stops after filling the queue (two messages). It must NOT
  // encode on, which no event shows, so this waits a bounded time on purpose.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(h.encoder->encodes(), 3u);
  ASSERT_TRUE(h.next());
  EXPECT_EQ(h.encoder->first_size(), std::make_pair(1366u, 768u));
  // The pipeline goes away: the thread ends without more messages.
  h.drop_receiver();
  h.join();
}

}  // namespace
}  // namespace qk_encode::pipeline
