// Media pipeline benchmark: capture (synthetic pattern, and the X11 desktop when DISPLAY is set)
// through BGRA-to-I420 conversion, OpenH264 encoding, decoding and I420-to-RGBA conversion, for
// 1280x720 and 1920x1080 and each quality preset. Prints achieved fps against the cap, per-stage
// microseconds (median, p95), achieved against target bitrate, keyframe and delta sizes and CPU
// time per frame.
//
//   qk-pipeline-bench [--seconds N] [--fps N] [--source synthetic|x11|all]

#include <sys/resource.h>

#if defined(QK_HAVE_X11)
#include <X11/Xlib.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qk_capture/desktop_capture.h"
#include "qk_capture/synthetic_source.h"
#include "qk_encode/convert.h"
#include "qk_encode/pipeline/capture_encode_thread.h"
#include "qk_encode/pipeline/capture_sizing.h"
#include "qk_encode/soft_h264_encoder.h"
#include "qk_encode/stage_stats.h"
#include "qk_encode/video_decoder.h"

namespace {

using clock_type = std::chrono::steady_clock;
using qk_encode::StageStats;
namespace pipeline = qk_encode::pipeline;

struct Options {
  double seconds = 4.0;
  std::uint32_t fps = 30;
  std::string source = "all";
};

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::uint64_t p(const std::vector<std::uint64_t>& v, double q) { return qk_encode::percentile(v, q); }

std::uint64_t mean(const std::vector<std::uint64_t>& v) {
  if (v.empty()) return 0;
  unsigned __int128 s = 0;
  for (auto x : v) s += x;
  return static_cast<std::uint64_t>(s / v.size());
}

const char* preset_name(std::uint8_t preset) {
  switch (preset) {
    case 1: return "sharpest";
    case 2: return "balanced";
    case 3: return "fastest";
    default: return "automatic";
  }
}

// Runs one configuration; the source is opened by `open` for each run.
void run_config(const char* source_name,
                const std::function<std::unique_ptr<qk_capture::CaptureSource>()>& open,
                std::uint32_t width, std::uint32_t height, std::uint8_t preset, const Options& opt) {
  auto source = open();
  if (!source) return;
  const auto [ew, eh] = pipeline::encoder_size(source->width(), source->height(), height);
  if (ew != width || eh != height) {
    fmt::print("{:<10} {}x{} {:<9}  skipped: source is {}x{}\n", source_name, width, height, preset_name(preset),
               source->width(), source->height());
    return;
  }
  const std::uint32_t target = pipeline::initial_bitrate(ew, eh, opt.fps, preset);
  auto encoder = qk_encode::SoftH264Encoder::create(qk_encode::EncoderParams{ew, eh, opt.fps, target});
  auto decoder = qk_encode::OpenH264Decoder::create();
  if (!encoder || !decoder) {
    fmt::print("codec set-up failed\n");
    return;
  }
  const std::size_t luma = static_cast<std::size_t>(ew) * eh;
  std::vector<std::uint8_t> y(luma), u(luma / 4), v(luma / 4);

  StageStats stats;
  std::vector<std::uint64_t> key_sizes, delta_sizes;
  std::uint64_t bytes = 0;
  const auto interval = pipeline::frame_interval(opt.fps);
  // The first half second warms caches, the allocator and the encoder, and is not counted.
  const auto warm_end = clock_type::now() + std::chrono::milliseconds(500);
  auto start = warm_end;
  const auto end = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(opt.seconds));
  double cpu_start = cpu_seconds();
  auto next_slot = clock_type::now();
  std::uint64_t timeouts = 0;
  bool warming = true;

  while (clock_type::now() < end) {
    if (warming && clock_type::now() >= warm_end) {
      warming = false;
      stats = StageStats{};
      key_sizes.clear();
      delta_sizes.clear();
      bytes = 0;
      timeouts = 0;
      start = clock_type::now();
      cpu_start = cpu_seconds();
    }
    if (clock_type::now() < next_slot) std::this_thread::sleep_until(next_slot);
    const auto t0 = clock_type::now();
    auto frame = source->next_frame(interval);
    if (!frame) {
      ++timeouts;
      continue;
    }
    next_slot = (t0 - next_slot < interval) ? next_slot + interval : t0 + interval;
    auto fitted = pipeline::fit_frame(std::move(*frame), ew, eh);
    if (!fitted) break;
    stats.capture.push_back(StageStats::micros(clock_type::now() - t0));  // grab and fit

    const auto t1 = clock_type::now();
    qk_encode::bgra_to_i420(fitted->pixels, ew, eh, y, u, v);
    stats.convert.push_back(StageStats::micros(clock_type::now() - t1));

    const auto t2 = clock_type::now();
    auto unit = (*encoder)->encode(*fitted);
    stats.encode.push_back(StageStats::micros(clock_type::now() - t2));
    if (!unit) {
      fmt::print("encode failed: {}\n", qk_encode::to_string(unit.error()));
      return;
    }
    if (!*unit) continue;
    ++stats.frames;
    bytes += (*unit)->data.size();
    ((*unit)->keyframe ? key_sizes : delta_sizes).push_back((*unit)->data.size());

    const auto t3 = clock_type::now();
    auto picture = (*decoder)->decode((*unit)->data);
    stats.decode.push_back(StageStats::micros(clock_type::now() - t3));
    if (picture && *picture) {
      const auto t4 = clock_type::now();
      auto rgba = qk_encode::convert_i420_to_rgba(**picture);
      stats.display.push_back(StageStats::micros(clock_type::now() - t4));
    }
  }
  stats.wall = clock_type::now() - start;
  const double wall = std::chrono::duration<double>(stats.wall).count();
  const double cpu = cpu_seconds() - cpu_start;
  const double fps = static_cast<double>(stats.frames) / wall;
  const double bps = static_cast<double>(bytes) * 8.0 / wall;

  fmt::print("{:<10} {}x{} {:<9}  fps {:5.1f}/{:<2}  capture {:>5}/{:<5}  convert {:>5}/{:<5}  encode {:>6}/{:<6}  "
             "decode {:>5}/{:<5}  rgba {:>5}/{:<5} us(med/p95)  bitrate {:6.2f}/{:5.2f} Mbit/s  key {}x{:>7}B  "
             "delta {:>6}B(p95 {:>6})  cpu {:6.2f} ms/frame{}\n",
             source_name, ew, eh, preset_name(preset), fps, opt.fps, p(stats.capture, 0.5), p(stats.capture, 0.95),
             p(stats.convert, 0.5), p(stats.convert, 0.95), p(stats.encode, 0.5), p(stats.encode, 0.95),
             p(stats.decode, 0.5), p(stats.decode, 0.95), p(stats.display, 0.5), p(stats.display, 0.95), bps / 1e6,
             target / 1e6, key_sizes.size(), mean(key_sizes), mean(delta_sizes), p(delta_sizes, 0.95),
             stats.frames ? cpu * 1000.0 / static_cast<double>(stats.frames) : 0.0,
             timeouts ? fmt::format("  ({} still turns)", timeouts) : std::string());
  std::fflush(stdout);
}

#if defined(QK_HAVE_X11)
// Keeps the desktop busy while the X11 source is measured: a moving box and scrolling
// text-like stripes, redrawn at 60 Hz by a second client.
class DesktopAnimator {
 public:
  DesktopAnimator() : display_(XOpenDisplay(nullptr)) {
    if (display_ != nullptr) thread_ = std::thread([this] { run(); });
  }
  ~DesktopAnimator() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

 private:
  void run() {
    Window root = DefaultRootWindow(display_);
    GC gc = XCreateGC(display_, root, 0, nullptr);
    XWindowAttributes attrs{};
    XGetWindowAttributes(display_, root, &attrs);
    const int w = attrs.width, h = attrs.height;
    XSetForeground(display_, gc, 0x2a4a6a);
    XFillRectangle(display_, root, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    for (int n = 0; !stop_; ++n) {
      const int bx = (n * 7) % std::max(w - 200, 1);
      const int by = (n * 5) % std::max(h - 150, 1);
      XSetForeground(display_, gc, 0x2a4a6a);
      XFillRectangle(display_, root, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
      XSetForeground(display_, gc, 0xf0dc14);
      XFillRectangle(display_, root, gc, bx, by, 200, 150);
      XSetForeground(display_, gc, 0xe8e8e8);
      for (int y = 40; y < h - 40; y += 18) {
        const int len = 200 + ((y * 37 + n * 11) % 400);
        XFillRectangle(display_, root, gc, 60, y, static_cast<unsigned>(len), 9);
      }
      XSync(display_, False);
      std::this_thread::sleep_for(std::chrono::microseconds(16'667));
    }
    XFreeGC(display_, gc);
  }

  Display* display_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
#endif

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      opt.seconds = std::atof(argv[++i]);
    } else if (arg == "--fps" && i + 1 < argc) {
      opt.fps = static_cast<std::uint32_t>(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "--source" && i + 1 < argc) {
      opt.source = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--fps N] [--source synthetic|x11|all]\n", argv[0]);
      return 2;
    }
  }
  fmt::print("media pipeline benchmark: {} s per configuration, cap {} fps, {} hardware threads\n", opt.seconds,
             opt.fps, std::thread::hardware_concurrency());
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1280, 720}, {1920, 1080}};
  if (opt.source == "all" || opt.source == "synthetic") {
    for (auto [w, h] : sizes) {
      for (std::uint8_t preset = 0; preset < 4; ++preset) {
        run_config("synthetic", [&, w = w, h = h]() -> std::unique_ptr<qk_capture::CaptureSource> {
          return std::make_unique<qk_capture::SyntheticSource>(w, h, opt.fps);
        }, w, h, preset, opt);
      }
    }
  }
  const char* display = std::getenv("DISPLAY");
  if ((opt.source == "all" || opt.source == "x11") && display != nullptr && *display != '\0') {
#if defined(QK_HAVE_X11)
    DesktopAnimator animator;
#endif
    for (auto [w, h] : sizes) {
      for (std::uint8_t preset = 0; preset < 4; ++preset) {
        run_config("x11", []() -> std::unique_ptr<qk_capture::CaptureSource> {
          auto opened = qk_capture::open_desktop_capture();
          if (!opened) {
            fmt::print("x11: {}\n", qk_capture::to_string(opened.error()));
            return nullptr;
          }
          return std::move(*opened);
        }, w, h, preset, opt);
      }
    }
  } else if (opt.source == "x11") {
    fmt::print("x11: DISPLAY is not set\n");
  }
  return 0;
}
