// Media pipeline benchmark: the production threads end to end. The host side is the real
// capture-and-encode thread (run_capture_encode_thread) capturing an X screen, the viewer side
// the real decode thread (decode_thread_main) decoding and publishing the pictures; between them a
// forwarding thread plays the network. The screen is an Xvfb of the benchmark's own, started
// when DISPLAY is unset, on which the benchmark's own X client draws one of four workloads.
//
// Per configuration it prints per-stage median and p95 (grab, convert, the picture's age when its
// encode starts, encode, decode, and the decode thread's copy of the planes into the picture),
// achieved fps against the cap, the minimum spacing of consecutive pictures, achieved against
// target bitrate, keyframe sizes, CPU time per picture of the capture thread and of the decode
// thread (per-thread CPU clocks; the encoder's worker threads separately), and the latency
// from capture to the decoded picture; with --json also one JSON line per configuration.
//
//   qk-pipeline-bench [--resolution WxH[,WxH...]] [--fps N] [--preset NAME|all]
//                     [--workload NAME|all] [--seconds N] [--kernel scalar|sse2|avx2]
//                     [--no-shm] [--no-damage] [--json]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "encode_age.h"
#include "private_x_server.h"
#include "process_cpu.h"
#include "qk_capture/desktop_capture.h"
#include "qk_encode/convert.h"
#include "qk_encode/pipeline/capture_encode_thread.h"
#include "qk_encode/pipeline/capture_sizing.h"
#include "qk_encode/pipeline/decode_thread.h"
#include "qk_encode/soft_h264_encoder.h"
#include "qk_encode/stage_stats.h"
#include "qk_encode/video_decoder.h"
#include "qk_runtime/joined_thread.h"

namespace {

using clock_type = std::chrono::steady_clock;
namespace pipeline = qk_encode::pipeline;
using namespace std::chrono_literals;

constexpr auto WARM_UP = 1s;  // encoder start-up and the first keyframe are not counted

const char* const WORKLOADS[] = {"idle", "desktop", "text", "motion"};
const char* const PRESETS[] = {"automatic", "sharpest", "balanced", "fastest"};

struct Options {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> resolutions{{1920, 1080}};
  std::uint32_t fps = 60;
  std::vector<std::uint8_t> presets{0};
  std::vector<std::string> workloads{std::begin(WORKLOADS), std::end(WORKLOADS)};
  double seconds = 5.0;
  std::optional<qk_encode::ConvertKernel> kernel;
  qk_capture::DesktopCaptureOptions capture;
  bool json = false;
};

void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--resolution WxH[,WxH...]] [--fps N] [--preset automatic|sharpest|balanced|fastest|all]\n"
               "          [--workload idle|desktop|text|motion|all] [--seconds N] [--kernel scalar|sse2|avx2]\n"
               "          [--no-shm] [--no-damage] [--json]\n",
               argv0);
}

std::optional<Options> parse(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--json") {
      opt.json = true;
    } else if (arg == "--no-shm") {
      opt.capture.shared_memory = false;
    } else if (arg == "--no-damage") {
      opt.capture.damage = false;
    } else if (arg == "--resolution") {
      auto v = value();
      if (!v) return std::nullopt;
      opt.resolutions.clear();
      std::size_t pos = 0;
      while (pos <= v->size()) {
        const std::size_t end = std::min(v->find(',', pos), v->size());
        unsigned w = 0, h = 0;
        if (std::sscanf(v->substr(pos, end - pos).c_str(), "%ux%u", &w, &h) != 2 || w < 64 || h < 64) {
          return std::nullopt;
        }
        opt.resolutions.emplace_back(w, h);
        pos = end + 1;
      }
    } else if (arg == "--fps") {
      auto v = value();
      if (!v) return std::nullopt;
      opt.fps = static_cast<std::uint32_t>(std::clamp(std::atoi(v->c_str()), 1, 240));
    } else if (arg == "--seconds") {
      auto v = value();
      if (!v) return std::nullopt;
      opt.seconds = std::max(1.0, std::atof(v->c_str()));
    } else if (arg == "--preset") {
      auto v = value();
      if (!v) return std::nullopt;
      opt.presets.clear();
      for (std::uint8_t p = 0; p < 4; ++p) {
        if (*v == "all" || *v == PRESETS[p]) opt.presets.push_back(p);
      }
      if (opt.presets.empty()) return std::nullopt;
    } else if (arg == "--workload") {
      auto v = value();
      if (!v) return std::nullopt;
      opt.workloads.clear();
      for (const char* w : WORKLOADS) {
        if (*v == "all" || *v == w) opt.workloads.emplace_back(w);
      }
      if (opt.workloads.empty()) return std::nullopt;
    } else if (arg == "--kernel") {
      auto v = value();
      if (!v) return std::nullopt;
      if (*v == "scalar") {
        opt.kernel = qk_encode::ConvertKernel::Scalar;
      } else if (*v == "sse2") {
        opt.kernel = qk_encode::ConvertKernel::Sse2;
      } else if (*v == "avx2") {
        opt.kernel = qk_encode::ConvertKernel::Avx2;
      } else {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  return opt;
}

// ---- per-thread CPU clocks ------------------------------------------------------------------

// CPU time of the threads of this process named `name` (the source's grab thread is not ours to
// publish a clock from), from the scheduler's nanosecond account.
double named_threads_cpu_seconds(const char* name) {
  double total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    char comm[64] = {};
    if (FILE* f = std::fopen((dir + "/comm").c_str(), "r")) {
      if (std::fgets(comm, sizeof comm, f) == nullptr) comm[0] = 0;
      std::fclose(f);
    }
    comm[std::strcspn(comm, "\n")] = 0;
    if (std::strcmp(comm, name) != 0) continue;
    unsigned long long ns = 0;
    if (FILE* f = std::fopen((dir + "/schedstat").c_str(), "r")) {
      if (std::fscanf(f, "%llu", &ns) != 1) ns = 0;
      std::fclose(f);
    }
    total += static_cast<double>(ns) / 1e9;
  }
  closedir(tasks);
  return total;
}

double thread_cpu_seconds(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The CPU clock of the calling thread, published for readers on other threads.
class ThreadClock {
 public:
  void publish() {
    clockid_t id{};
    pthread_getcpuclockid(pthread_self(), &id);
    id_ = id;
    ready_.store(true, std::memory_order_release);
  }
  double seconds() const { return ready_.load(std::memory_order_acquire) ? thread_cpu_seconds(id_) : 0.0; }

 private:
  clockid_t id_{};
  std::atomic<bool> ready_{false};
};

// ---- the workloads --------------------------------------------------------------------------

// Draws one workload on the screen at 60 Hz from its own X connection until dropped.
class WorkloadDrawer {
 public:
  WorkloadDrawer(std::string workload, ThreadClock& clock) : workload_(std::move(workload)), clock_(clock) {
    // A busy server's listening socket can refuse a connection for a moment (EAGAIN).
    for (int attempt = 0; attempt < 20 && display_ == nullptr; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(50ms);
      display_ = XOpenDisplay(nullptr);
    }
    if (display_ != nullptr) thread_ = std::thread([this] { run(); });
  }
  ~WorkloadDrawer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  WorkloadDrawer(const WorkloadDrawer&) = delete;
  WorkloadDrawer& operator=(const WorkloadDrawer&) = delete;
  bool ok() const { return display_ != nullptr; }
  // Waits until the first drawing is on the screen; false when it did not come in time.
  bool wait_ready(std::chrono::seconds limit) {
    const auto until = clock_type::now() + limit;
    while (!ready_.load() && clock_type::now() < until) std::this_thread::sleep_for(10ms);
    return ready_.load();
  }

 private:
  static constexpr int CELL_W = 8;
  static constexpr int CELL_H = 16;

  // A sheet of text lines: 8x16 character cells from a font of 96 random glyphs, dark on a light
  // background, drawn once on the client and kept as a server pixmap to copy lines from.
  Pixmap make_text_sheet(int w, int lines, unsigned long paper, unsigned long ink) {
    Screen* screen = DefaultScreenOfDisplay(display_);
    const int h = lines * CELL_H;
    Pixmap sheet = XCreatePixmap(display_, root_, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                 static_cast<unsigned>(DefaultDepthOfScreen(screen)));
    XImage* image =
        XCreateImage(display_, DefaultVisualOfScreen(screen), static_cast<unsigned>(DefaultDepthOfScreen(screen)),
                     ZPixmap, 0, nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
    image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * h));
    std::uint32_t seed = 99;
    auto next = [&] {
      seed = seed * 1664525u + 1013904223u;
      return seed >> 8;
    };
    std::vector<std::vector<bool>> font(96, std::vector<bool>(CELL_W * CELL_H));
    for (auto& glyph : font) {
      for (int r = 3; r < 14; ++r) {
        for (int c = 1; c < 7; ++c) glyph[r * CELL_W + c] = next() % 100 < 35;
      }
    }
    for (int line = 0; line < lines; ++line) {
      // Lines of varying length, as text has.
      const int cells = w / CELL_W * static_cast<int>(40 + next() % 61) / 100;
      for (int col = 0; col < w / CELL_W; ++col) {
        const auto& glyph = font[next() % font.size()];
        const bool blank = col >= cells || next() % 7 == 0;
        for (int r = 0; r < CELL_H; ++r) {
          for (int c = 0; c < CELL_W; ++c) {
            XPutPixel(image, col * CELL_W + c, line * CELL_H + r, !blank && glyph[r * CELL_W + c] ? ink : paper);
          }
        }
      }
    }
    XPutImage(display_, sheet, gc_, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XDestroyImage(image);
    return sheet;
  }

  // A textured picture twice the screen in each direction, for full-screen motion.
  Pixmap make_texture(int w, int h) {
    Screen* screen = DefaultScreenOfDisplay(display_);
    Pixmap tex = XCreatePixmap(display_, root_, static_cast<unsigned>(2 * w), static_cast<unsigned>(2 * h),
                               static_cast<unsigned>(DefaultDepthOfScreen(screen)));
    XImage* image =
        XCreateImage(display_, DefaultVisualOfScreen(screen), static_cast<unsigned>(DefaultDepthOfScreen(screen)),
                     ZPixmap, 0, nullptr, static_cast<unsigned>(2 * w), static_cast<unsigned>(2 * h), 32, 0);
    image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * 2 * h));
    std::uint32_t seed = 7;
    for (int y = 0; y < 2 * h; ++y) {
      for (int x = 0; x < 2 * w; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const unsigned noise = (seed >> 24) & 0x1f;
        const unsigned r = (x * 255 / (2 * w) + noise) & 0xff;
        const unsigned g = (y * 255 / (2 * h) + noise) & 0xff;
        const unsigned b = (((x / 40 + y / 40) % 2) * 160 + noise) & 0xff;
        XPutPixel(image, x, y, r << 16 | g << 8 | b);
      }
    }
    XPutImage(display_, tex, gc_, image, 0, 0, 0, 0, static_cast<unsigned>(2 * w), static_cast<unsigned>(2 * h));
    XDestroyImage(image);
    return tex;
  }

  void fill(unsigned long colour, int x, int y, int w, int h) {
    XSetForeground(display_, gc_, colour);
    XFillRectangle(display_, root_, gc_, x, y, static_cast<unsigned>(std::max(w, 0)),
                   static_cast<unsigned>(std::max(h, 0)));
  }

  // A window: a frame with a title bar over a content area copied from the text sheet.
  void draw_window(Pixmap sheet, int sheet_lines, int x, int y, int w, int h, int first_line) {
    fill(0x3c3c3c, x, y, w, 28);
    fill(0xe04040, x + w - 24, y + 6, 16, 16);
    const int rows = (h - 28) / CELL_H;
    for (int r = 0; r < rows; ++r) {
      XCopyArea(display_, sheet, root_, gc_, 0, ((first_line + r) % sheet_lines) * CELL_H, static_cast<unsigned>(w),
                CELL_H, x, y + 28 + r * CELL_H);
    }
  }

  void run() {
    root_ = DefaultRootWindow(display_);
    gc_ = XCreateGC(display_, root_, 0, nullptr);
    XWindowAttributes attrs{};
    XGetWindowAttributes(display_, root_, &attrs);
    const int w = attrs.width, h = attrs.height;
    const int sheet_lines = 256;
    Pixmap sheet = make_text_sheet(w, sheet_lines, 0xf4f4f4, 0x202020);
    Pixmap texture = workload_ == "motion" ? make_texture(w, h) : None;
    clock_.publish();

    const int win_w = std::min(900, w / 2), win_h = std::min(600, h / 2);
    auto desktop = [&](int n) {
      fill(0x2a4a6a, 0, 0, w, h);
      fill(0x1e1e1e, 0, h - 40, w, 40);  // task bar
      draw_window(sheet, sheet_lines, 40, 40, win_w, win_h, 0);
      const int span_x = std::max(w - win_w - 80, 1), span_y = std::max(h - win_h - 120, 1);
      const int mx = 40 + (n * 6) % (2 * span_x), my = 60 + (n * 4) % (2 * span_y);
      draw_window(sheet, sheet_lines, mx < 40 + span_x ? mx : 80 + 2 * span_x - mx,
                  my < 60 + span_y ? my : 120 + 2 * span_y - my, win_w, win_h, n / 4);
    };
    if (workload_ == "idle") desktop(0);
    if (workload_ == "text") {
      for (int r = 0; r * CELL_H < h; ++r) {
        XCopyArea(display_, sheet, root_, gc_, 0, (r % sheet_lines) * CELL_H, static_cast<unsigned>(w), CELL_H, 0,
                  r * CELL_H);
      }
    }
    XSync(display_, False);

    auto next = clock_type::now();
    for (int n = 0; !stop_; ++n) {
      if (n == 1) ready_.store(true);
      if (workload_ == "desktop") {
        desktop(n);
      } else if (workload_ == "text") {
        // A terminal printing fast: the screen scrolls one line up, a new line appears below.
        const int rows = h / CELL_H;
        XCopyArea(display_, root_, root_, gc_, 0, CELL_H, static_cast<unsigned>(w),
                  static_cast<unsigned>((rows - 1) * CELL_H), 0, 0);
        XCopyArea(display_, sheet, root_, gc_, 0, ((rows + n) % sheet_lines) * CELL_H, static_cast<unsigned>(w), CELL_H,
                  0, (rows - 1) * CELL_H);
      } else if (workload_ == "motion") {
        const int ox = (n * 7) % w, oy = (n * 5) % h;
        XCopyArea(display_, texture, root_, gc_, ox, oy, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0);
      }
      XSync(display_, False);
      next += 16'666'667ns;
      std::this_thread::sleep_until(next);
      if (clock_type::now() > next + 100ms) next = clock_type::now();
    }
    if (texture != None) XFreePixmap(display_, texture);
    XFreePixmap(display_, sheet);
    XFreeGC(display_, gc_);
    XSync(display_, False);
  }

  std::string workload_;
  ThreadClock& clock_;
  Display* display_ = nullptr;
  Window root_ = 0;
  GC gc_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

// ---- the measured source --------------------------------------------------------------------

// A sample taken at an instant, so the warm-up can be left out afterwards.
struct Sample {
  clock_type::time_point at;
  std::uint64_t us;
};

// Per delivered picture: how long the grab took (from the instant the picture shows to its
// pixels being complete, without a conversion the source did itself), how long the capture
// thread waited for it (a source that grabs ahead has it ready), and the source's conversion.
struct SourceSamples {
  std::vector<Sample> grab, wait, convert;
};

// The desktop source as production opens it, recording both for every picture it delivers.
class TimedSource final : public qk_capture::CaptureSource {
 public:
  TimedSource(std::unique_ptr<qk_capture::CaptureSource> inner, std::shared_ptr<SourceSamples> samples)
      : inner_(std::move(inner)), samples_(std::move(samples)) {}
  tl::expected<qk_capture::CapturedFrame, qk_capture::CaptureError> next_frame(
      std::chrono::nanoseconds timeout) override {
    const auto asked = clock_type::now();
    auto frame = inner_->next_frame(timeout);
    const auto now = clock_type::now();
    if (frame && frame->captured_at != clock_type::time_point{}) {
      const auto ready = frame->ready_at != clock_type::time_point{} ? frame->ready_at : now;
      // A picture the source converted itself: its conversion is shown as such, not as grab.
      const std::uint64_t convert = frame->i420.empty() ? 0 : frame->convert_us;
      const std::uint64_t taken = qk_encode::StageStats::micros(ready - frame->captured_at);
      samples_->grab.push_back({now, taken >= convert ? taken - convert : 0});
      samples_->wait.push_back({now, qk_encode::StageStats::micros(now - asked)});
      if (!frame->i420.empty()) samples_->convert.push_back({now, convert});
    }
    return frame;
  }
  std::uint32_t width() const override { return inner_->width(); }
  std::uint32_t height() const override { return inner_->height(); }
  qk_capture::ScreenOrigin origin() const override { return inner_->origin(); }
  void recycle(qk_capture::CapturedFrame picture) override { inner_->recycle(std::move(picture)); }
  void convert_to_i420(std::uint32_t width, std::uint32_t height, qk_capture::I420Converter convert) override {
    inner_->convert_to_i420(width, height, convert);
  }
  void prefetch(clock_type::time_point not_before, clock_type::time_point ready_by) override {
    inner_->prefetch(not_before, ready_by);
  }

 private:
  std::unique_ptr<qk_capture::CaptureSource> inner_;
  std::shared_ptr<SourceSamples> samples_;
};

// ---- one configuration ----------------------------------------------------------------------

std::uint64_t pct(std::vector<std::uint64_t> v, double q) { return qk_encode::percentile(v, q); }

struct Result {
  std::string workload;
  std::uint32_t width = 0, height = 0;
  std::uint8_t preset = 0;
  double seconds = 0;
  std::uint64_t frames = 0;
  double fps = 0;
  double min_spacing_ms = 0;
  std::vector<std::uint64_t> grab, wait, convert, age, encode, decode, planes, latency;
  // The whole encoder call per picture, its own conversion (if any) included.
  std::vector<std::uint64_t> encoder_call;
  double bitrate = 0, target = 0;
  std::vector<std::uint64_t> keyframes;
  double cpu_capture_ms = 0, cpu_grab_ms = 0, cpu_decode_ms = 0, cpu_encoder_workers_ms = 0;
  bool cpu_per_frame = true;  // else per second
  std::uint64_t decode_queue_drops = 0;
  std::optional<std::string> failure;
};

std::optional<Result> run_config(const Options& opt, const std::string& workload, std::uint32_t h,
                                 std::uint8_t preset) {
  Result res;
  res.workload = workload;
  res.preset = preset;

  ThreadClock drawer_clock, capture_clock, decode_clock, consumer_clock, main_clock;
  main_clock.publish();
  WorkloadDrawer drawer(workload, drawer_clock);
  if (!drawer.ok()) {
    fmt::print("{}: cannot open the display for drawing\n", workload);
    return std::nullopt;
  }
  if (!drawer.wait_ready(60s)) {
    fmt::print("{}: the drawing did not start\n", workload);
    return std::nullopt;
  }

  auto grabs = std::make_shared<SourceSamples>();
  pipeline::CaptureEnvironment env;
  auto capture_options = opt.capture;
  // Grabbing one picture ahead, on a thread of the name the host gives it.
  capture_options.start_grab_thread = [](qk_runtime::UniqueFunction<void()> body) {
    return qk_runtime::start_joined_thread("qk-host-grab", std::move(body));
  };
  env.open_desktop =
      [grabs, capture_options]() -> tl::expected<std::unique_ptr<qk_capture::CaptureSource>, qk_capture::CaptureError> {
    auto opened = qk_capture::open_desktop_capture(capture_options);
    if (!opened) return tl::unexpected(opened.error());
    return std::make_unique<TimedSource>(std::move(*opened), grabs);
  };
  auto ages = std::make_shared<qk_bench::EncodeAges>();
  env.encoders.create_software = qk_bench::age_recording_software_encoder(ages);
  pipeline::CaptureParams params;
  params.fps = opt.fps;
  params.preset = preset;
  params.max_height = h;

  auto [video_tx, video_rx] =
      qk_runtime::bounded_channel<pipeline::PipelineMessage>(pipeline::VIDEO_SEND_QUEUE_CAPACITY);
  auto [report_tx, report_rx] = qk_runtime::bounded_channel<pipeline::QualityReport>(pipeline::QUALITY_REPORT_CAPACITY);
  auto force_keyframe = std::make_shared<std::atomic<bool>>(true);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread capture([&, video_tx = std::move(video_tx), report_rx = std::move(report_rx)]() mutable {
    capture_clock.publish();
    pipeline::run_capture_encode_thread(params, force_keyframe, stop, std::move(video_tx), std::move(report_rx), env);
  });

  auto decoder = qk_encode::OpenH264Decoder::create();
  if (!decoder) {
    fmt::print("decoder set-up failed: {}\n", qk_encode::to_string(decoder.error()));
    stop->store(true);
    video_rx = {};
    capture.join();
    return std::nullopt;
  }
  auto [units_tx, units_rx] = pipeline::decode_queue();
  auto [frames_tx, frames_rx] = qk_encode::frame_channel();
  auto signals = std::make_shared<pipeline::DecodeSignals>();
  std::thread decode([&, dec = std::unique_ptr<qk_encode::VideoDecoder>(std::move(*decoder)),
                      units_rx = std::move(units_rx), frames_tx = std::move(frames_tx)]() mutable {
    decode_clock.publish();
    pipeline::decode_thread_main(std::move(dec), std::move(units_rx), std::move(frames_tx), signals);
  });

  // What the forwarder saw per sequence number, for the consumer's latency figure.
  std::mutex seen_mutex;
  std::map<std::uint64_t, clock_type::time_point> captured_at_of;
  struct Decoded {
    clock_type::time_point captured_at, arrived;
    std::uint32_t decode_us, convert_us;
  };
  std::vector<Decoded> decoded;
  std::atomic<bool> first_decoded{false};
  std::thread consumer([&, frames_rx = std::move(frames_rx)]() mutable {
    consumer_clock.publish();
    while (auto frame = frames_rx.recv_blocking()) {
      const auto arrived = clock_type::now();
      first_decoded.store(true);
      std::lock_guard lock(seen_mutex);
      auto it = captured_at_of.find((*frame)->frame_no);
      if (it == captured_at_of.end()) continue;
      decoded.push_back({it->second, arrived, (*frame)->decode_us, (*frame)->convert_us});
      captured_at_of.erase(captured_at_of.begin(), std::next(it));
    }
  });

  struct Sent {
    clock_type::time_point captured_at;
    std::size_t bytes;
    bool keyframe;
    std::uint32_t encode_us, convert_us;
  };
  std::vector<Sent> sent;
  // The window opens WARM_UP after the first picture came out of the decode thread (the encoder
  // has started and the first keyframe is through), or after a minute without one.
  const auto window_length =
      std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(opt.seconds));
  auto window_start = clock_type::now() + 60s;
  auto window_end = window_start + window_length;
  bool first_seen = false;
  double cpu0[5] = {}, cpu1[5] = {};
  auto read_cpu = [&](double* out) {
    out[0] = capture_clock.seconds();
    out[1] = decode_clock.seconds();
    out[2] = drawer_clock.seconds() + consumer_clock.seconds() + main_clock.seconds();
    out[3] = qk_bench::process_cpu_seconds();
    out[4] = named_threads_cpu_seconds("qk-host-grab");
  };
  bool in_window = false;
  std::uint64_t sequence = 0;
  for (;;) {
    if (!first_seen && first_decoded.load()) {
      first_seen = true;
      window_start = clock_type::now() + WARM_UP;
      window_end = window_start + window_length;
    }
    // A unit lost on the way makes the decoder ask for a keyframe, as the viewer does.
    if (signals->keyframe_wanted.exchange(false)) force_keyframe->store(true);
    const auto now = clock_type::now();
    if (!in_window && now >= window_start) {
      in_window = true;
      read_cpu(cpu0);
    }
    if (now >= window_end) break;
    auto message = video_rx.recv_blocking_for(std::min<clock_type::duration>(window_end - now, 50ms));
    if (!message) continue;
    if (auto* started_msg = std::get_if<pipeline::PipelineStarted>(&*message)) {
      res.width = started_msg->width;
      res.height = started_msg->height;
      continue;
    }
    if (auto* failed = std::get_if<pipeline::PipelineFailed>(&*message)) {
      res.failure = failed->reason.value_or("ended");
      break;
    }
    auto& frame = std::get<pipeline::PipelineFrame>(*message);
    sent.push_back(
        {frame.captured_at, frame.unit.data.size(), frame.unit.keyframe, frame.encode_us, frame.unit.convert_us});
    const std::uint64_t seq = ++sequence;
    {
      std::lock_guard lock(seen_mutex);
      captured_at_of[seq] = frame.captured_at;
    }
    // The viewer's session loop only try-sends to its decode queue.
    if (!units_tx.try_send(pipeline::DecodeUnit(std::move(frame.unit.data), seq, frame.unit.capture_timestamp_us))) {
      ++res.decode_queue_drops;
    }
  }
  read_cpu(cpu1);
  const auto measured_end = clock_type::now();
  stop->store(true);
  video_rx = {};
  capture.join();
  units_tx = {};
  decode.join();
  consumer.join();

  // Only what was captured inside the window counts.
  auto inside = [&](clock_type::time_point t) { return t >= window_start && t < window_end; };
  res.seconds = std::chrono::duration<double>(measured_end - window_start).count();
  std::uint64_t bytes = 0;
  std::optional<clock_type::time_point> previous;
  std::optional<clock_type::duration> closest;
  for (const auto& s : sent) {
    if (!inside(s.captured_at)) continue;
    ++res.frames;
    bytes += s.bytes;
    if (s.keyframe) res.keyframes.push_back(s.bytes);
    // The encoder's own conversion, for pictures the source did not convert.
    if (s.convert_us > 0) res.convert.push_back(s.convert_us);
    res.encoder_call.push_back(s.encode_us);
    res.encode.push_back(s.encode_us >= s.convert_us ? s.encode_us - s.convert_us : 0);
    if (previous) closest = std::min(closest.value_or(clock_type::duration::max()), s.captured_at - *previous);
    previous = s.captured_at;
  }
  for (const auto& g : grabs->grab) {
    if (inside(g.at)) res.grab.push_back(g.us);
  }
  for (const auto& g : grabs->wait) {
    if (inside(g.at)) res.wait.push_back(g.us);
  }
  for (const auto& g : grabs->convert) {
    if (inside(g.at)) res.convert.push_back(g.us);
  }
  res.age = ages->between(window_start, window_end);
  for (const auto& d : decoded) {
    if (!inside(d.captured_at)) continue;
    res.decode.push_back(d.decode_us);
    res.planes.push_back(d.convert_us);
    res.latency.push_back(qk_encode::StageStats::micros(d.arrived - d.captured_at));
  }
  res.fps = res.seconds > 0 ? static_cast<double>(res.frames) / res.seconds : 0;
  res.min_spacing_ms = closest ? std::chrono::duration<double, std::milli>(*closest).count() : 0;
  res.bitrate = res.seconds > 0 ? static_cast<double>(bytes) * 8.0 / res.seconds : 0;
  res.target = pipeline::initial_bitrate(res.width, res.height, opt.fps, preset);
  // Per picture, or per second of a still screen that sends none.
  res.cpu_per_frame = res.frames > 0;
  const double per_frame = res.frames > 0 ? 1000.0 / static_cast<double>(res.frames) : 1000.0 / res.seconds;
  res.cpu_capture_ms = (cpu1[0] - cpu0[0]) * per_frame;
  res.cpu_decode_ms = (cpu1[1] - cpu0[1]) * per_frame;
  // Everything else in the process except the drawer, the consumer and this thread: the
  // encoder's (and decoder's) worker threads.
  res.cpu_grab_ms = (cpu1[4] - cpu0[4]) * per_frame;
  const double others =
      (cpu1[3] - cpu0[3]) - (cpu1[0] - cpu0[0]) - (cpu1[1] - cpu0[1]) - (cpu1[2] - cpu0[2]) - (cpu1[4] - cpu0[4]);
  res.cpu_encoder_workers_ms = std::max(0.0, others) * per_frame;
  return res;
}

std::string med_p95(const std::vector<std::uint64_t>& v) {
  if (v.empty()) return "    -/-    ";
  return fmt::format("{:>5}/{:<5}", pct(v, 0.5), pct(v, 0.95));
}

void print(const Options& opt, const Result& r) {
  std::string keys;
  for (std::size_t i = 0; i < r.keyframes.size() && i < 4; ++i)
    keys += fmt::format("{}{}", i ? "," : "", r.keyframes[i]);
  if (r.keyframes.size() > 4) keys += ",...";
  // The throughput goal at a 60 fps cap: the capture thread is limited only by the encoder,
  // reckoned from the encoder's median time; and what the encoder's mean time allows at most
  // (the frame rate follows the mean, which a skewed encoder puts well above its median).
  std::string goal;
  if (opt.fps == 60 && !r.encoder_call.empty() && r.workload != "idle") {
    const double enc_ms = static_cast<double>(pct(r.encoder_call, 0.5)) / 1000.0;
    const double want = std::min(58.0, 1000.0 / (enc_ms + 2.0));
    double mean_us = 0;
    for (const std::uint64_t us : r.encoder_call) mean_us += static_cast<double>(us);
    mean_us /= static_cast<double>(r.encoder_call.size());
    goal = fmt::format("  goal {:.1f}: {}  encoder-bound {:.1f} (mean encode {:.1f} ms)", want,
                       r.fps >= want ? "met" : "NOT met", std::min(60.0, 1e6 / mean_us), mean_us / 1000.0);
  }
  fmt::print(
      "{:<8} {}x{} {:<9} fps {:5.1f}/{:<3} min-gap {:6.2f} ms  grab {}  wait {}  convert {}  age {}  encode {}  "
      "decode {}  "
      "planes {} us(med/p95)  latency {:>5.1f}/{:<5.1f} ms  bitrate {:5.2f}/{:5.2f} Mbit/s  keyframes {} [{}] B  "
      "cpu capture {:5.2f} grab {:5.2f} decode {:5.2f} encoder-workers {:5.2f} ms/{}{}{}{}\n",
      r.workload, r.width, r.height, PRESETS[r.preset], r.fps, opt.fps, r.min_spacing_ms, med_p95(r.grab),
      med_p95(r.wait), med_p95(r.convert), med_p95(r.age), med_p95(r.encode), med_p95(r.decode), med_p95(r.planes),
      static_cast<double>(pct(r.latency, 0.5)) / 1000.0, static_cast<double>(pct(r.latency, 0.95)) / 1000.0,
      r.bitrate / 1e6, r.target / 1e6, r.keyframes.size(), keys, r.cpu_capture_ms, r.cpu_grab_ms, r.cpu_decode_ms,
      r.cpu_encoder_workers_ms, r.cpu_per_frame ? "frame" : "s", goal,
      r.decode_queue_drops ? fmt::format("  decode-queue drops {}", r.decode_queue_drops) : std::string(),
      r.failure ? "  ENDED: " + *r.failure : std::string());
  if (opt.json) {
    auto stage = [](const std::vector<std::uint64_t>& v) {
      return nlohmann::json{{"n", v.size()}, {"median_us", pct(v, 0.5)}, {"p95_us", pct(v, 0.95)}};
    };
    nlohmann::json j{{"workload", r.workload},
                     {"width", r.width},
                     {"height", r.height},
                     {"preset", PRESETS[r.preset]},
                     {"fps_cap", opt.fps},
                     {"seconds", r.seconds},
                     {"frames", r.frames},
                     {"fps", r.fps},
                     {"min_spacing_ms", r.min_spacing_ms},
                     {"grab", stage(r.grab)},
                     {"wait", stage(r.wait)},
                     {"convert", stage(r.convert)},
                     {"age", stage(r.age)},
                     {"encode", stage(r.encode)},
                     {"decode", stage(r.decode)},
                     {"planes", stage(r.planes)},
                     {"latency", stage(r.latency)},
                     {"bitrate_bps", r.bitrate},
                     {"target_bps", r.target},
                     {"keyframe_bytes", r.keyframes},
                     {r.cpu_per_frame ? "cpu_ms_per_frame" : "cpu_ms_per_second",
                      {{"capture_thread", r.cpu_capture_ms},
                       {"grab_thread", r.cpu_grab_ms},
                       {"decode_thread", r.cpu_decode_ms},
                       {"encoder_workers", r.cpu_encoder_workers_ms}}},
                     {"decode_queue_drops", r.decode_queue_drops},
                     {"convert_kernel", qk_encode::to_string(qk_encode::convert_kernel())},
                     {"shared_memory", opt.capture.shared_memory},
                     {"damage", opt.capture.damage}};
    if (r.failure) j["failure"] = *r.failure;
    fmt::print("{}\n", j.dump());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse(argc, argv);
  if (!parsed) {
    usage(argv[0]);
    return 2;
  }
  const Options& opt = *parsed;
  if (opt.kernel) qk_encode::set_convert_kernel(*opt.kernel);
  const char* display = std::getenv("DISPLAY");
  const bool own_server = display == nullptr || *display == '\0';
  fmt::print(
      "media pipeline benchmark: {} s per configuration after {} s warm-up, cap {} fps, conversion {}, "
      "capture {}{}, {} hardware threads, {}\n",
      opt.seconds, std::chrono::duration<double>(WARM_UP).count(), opt.fps,
      qk_encode::to_string(qk_encode::convert_kernel()), opt.capture.shared_memory ? "XShm" : "XGetImage",
      opt.capture.damage ? "+XDamage" : " comparing pictures", std::thread::hardware_concurrency(),
      own_server ? "own Xvfb per resolution" : fmt::format("display {} scaled to each resolution", display));
  int failures = 0;
  for (auto [w, h] : opt.resolutions) {
    // An Xvfb of our own at this size, named by DISPLAY while it lives.
    std::unique_ptr<qk_test::PrivateXServer> server;
    if (own_server) {
      server = std::make_unique<qk_test::PrivateXServer>(fmt::format("{}x{}x24", w, h));
      if (!server->is_private()) {
        fmt::print("cannot start Xvfb at {}x{} (is Xvfb installed?)\n", w, h);
        return 1;
      }
    }
    for (std::uint8_t preset : opt.presets) {
      for (const auto& workload : opt.workloads) {
        auto result = run_config(opt, workload, h, preset);
        if (!result) {
          ++failures;
          continue;
        }
        if (result->failure) ++failures;
        print(opt, *result);
      }
    }
  }
  return failures == 0 ? 0 : 1;
}
