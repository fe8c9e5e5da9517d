// Picture benchmark: the viewer's picture made for the window from a decoded picture, on one
// thread, per kernel (scalar, SSE2, AVX2 where the processor has it):
//   - scale: an RGBA picture scaled and put into the window's byte order (PictureScaler from
//     RGBA), what the frame pump did with the decode thread's RGBA picture;
//   - convert+scale: the decoder's planes converted to a whole RGBA picture, then scaled, the
//     two passes of the decode thread and the pump together;
//   - one pass: straight from the planes to the drawn picture (PictureScaler from I420).
// Median and p95 in microseconds per picture. Each turn takes the next of several pictures and
// output buffers, and before it another thread writes that picture anew and reads the output of
// the turn before, so that, as in the program, neither is in this thread's cache.
//
//   qk-picture-bench [--size WxH] [--to WxH[,WxH...]] [--actual WxH[,WxH...]] [--runs N] [--gap MS]
//                    [--json]
//
// --size is the decoded picture (default 1920x1080), --to the sizes the whole picture is scaled
// to (default the session window's stream area at 1920x1080, and 1600x900), --actual those of
// the middle part of it drawn at actual size, unscaled (default the same stream area), --gap a pause
// between turns (the program makes one picture per frame, and a processor that idles between
// them may run the next one slower).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qk_encode/convert.h"
#include "qk_encode/picture_scale.h"
#include "qk_encode/stage_stats.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct Size {
  std::uint32_t w = 0, h = 0;
};

struct Options {
  Size size{1920, 1080};
  std::vector<Size> to{{1842, 1036}, {1600, 900}};
  std::vector<Size> actual{{1842, 1036}};
  int runs = 300;
  double gap_ms = 0;  // pause between turns
  bool json = false;
};

bool parse_size(const std::string& text, Size& s) {
  return std::sscanf(text.c_str(), "%ux%u", &s.w, &s.h) == 2 && s.w > 0 && s.h > 0 && s.w <= 8192 && s.h <= 8192;
}

// Enough pictures that one turn's source and output are out of the cache by its next turn.
constexpr int POOL = 6;

struct Planes {
  std::vector<std::uint8_t> y, u, v;
  qk_encode::I420View view(Size s) const { return {y.data(), u.data(), v.data(), s.w, (s.w + 1) / 2, s.w, s.h}; }
};

// A picture with detail everywhere, different in each of the pool's pictures.
Planes make_planes(Size s, int seed) {
  Planes p;
  p.y.resize(std::size_t{s.w} * s.h);
  p.u.resize(std::size_t{(s.w + 1) / 2} * ((s.h + 1) / 2));
  p.v.resize(p.u.size());
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(seed);
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<std::uint8_t>(x >> 24);
  };
  for (auto& b : p.y) b = next();
  for (auto& b : p.u) b = next();
  for (auto& b : p.v) b = next();
  return p;
}

struct Figures {
  std::string path;
  std::uint64_t median = 0, p95 = 0;
};

// Runs `work(n)` on a thread of its own between two turns, as the program's other threads
// touch the pictures: the decode thread writes the next picture, the UI thread reads the last
// one made.
class Neighbour {
 public:
  explicit Neighbour(std::function<void(int)> work) : work_(std::move(work)), thread_([this] { run(); }) {}
  ~Neighbour() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void before_turn(int n) {
    std::unique_lock lock(m_);
    job_ = n;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !job_; });
  }

 private:
  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || job_; });
      if (stop_) return;
      work_(*job_);
      job_.reset();
      cv_.notify_all();
    }
  }
  std::function<void(int)> work_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<int> job_;
  bool stop_ = false;
  std::thread thread_;
};

template <class Turn>
Figures time_turns(const char* path, int runs, double gap_ms, Neighbour& neighbour, Turn&& turn) {
  std::vector<std::uint64_t> us;
  for (int i = -POOL; i < runs; ++i) {
    const int n = i < 0 ? i + POOL : i % POOL;
    neighbour.before_turn(n);
    if (gap_ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(gap_ms));
    const auto t0 = clock_type::now();
    turn(n);
    const auto t1 = clock_type::now();
    if (i >= 0) us.push_back(qk_encode::StageStats::micros(t1 - t0));
  }
  return {path, qk_encode::percentile(us, 0.5), qk_encode::percentile(us, 0.95)};
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size" && i + 1 < argc && parse_size(argv[i + 1], opt.size)) {
      ++i;
    } else if ((arg == "--to" || arg == "--actual") && i + 1 < argc) {
      std::vector<Size>& sizes = arg == "--to" ? opt.to : opt.actual;
      sizes.clear();
      std::string list = argv[++i];
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        Size s;
        if (!parse_size(list.substr(start, end - start), s)) {
          std::fprintf(stderr, "bad size in %s: %s\n", arg.c_str(), list.c_str());
          return 2;
        }
        sizes.push_back(s);
        start = end + 1;
      }
    } else if (arg == "--gap" && i + 1 < argc) {
      opt.gap_ms = std::clamp(std::atof(argv[++i]), 0.0, 1000.0);
    } else if (arg == "--runs" && i + 1 < argc) {
      opt.runs = std::max(10, std::atoi(argv[++i]));
    } else if (arg == "--json") {
      opt.json = true;
    } else {
      std::fprintf(
          stderr, "usage: %s [--size WxH] [--to WxH[,WxH...]] [--actual WxH[,WxH...]] [--runs N] [--gap MS] [--json]\n",
          argv[0]);
      return 2;
    }
  }
  const Size src = opt.size;
  std::vector<Planes> planes;
  std::vector<std::vector<std::uint8_t>> rgba(POOL);
  for (int i = 0; i < POOL; ++i) {
    planes.push_back(make_planes(src, i));
    rgba[i].resize(std::size_t{src.w} * src.h * 4);
    qk_encode::convert_i420_to_rgba(planes[i].view(src), rgba[i]);
  }
  std::vector<std::vector<std::uint8_t>> scratch(POOL, std::vector<std::uint8_t>(rgba[0].size()));
  fmt::print("picture benchmark: {}x{} pictures, {} turns per figure, median/p95 us per picture\n", src.w, src.h,
             opt.runs);
  std::vector<qk_encode::ConvertKernel> kernels{qk_encode::ConvertKernel::Scalar};
  for (auto k : {qk_encode::ConvertKernel::Sse2, qk_encode::ConvertKernel::Avx2}) {
    if (qk_encode::set_convert_kernel(k) == k) kernels.push_back(k);
  }
  std::vector<std::pair<Size, bool>> targets;  // the drawn size, and whether it is the actual-size part
  for (const Size to : opt.to) targets.emplace_back(to, false);
  for (const Size to : opt.actual) {
    if (to.w <= src.w && to.h <= src.h) targets.emplace_back(to, true);
  }
  for (const auto& [to, crop] : targets) {
    // Rows on 64 bytes, as the window's pictures are made.
    const std::size_t stride = (std::size_t{to.w} * 4 + 63) / 64 * 64;
    std::vector<std::vector<std::uint8_t>> out_bytes(POOL, std::vector<std::uint8_t>(stride * to.h + 64));
    std::vector<std::uint8_t*> out;
    for (auto& b : out_bytes) out.push_back(b.data() + (64 - reinterpret_cast<std::uintptr_t>(b.data()) % 64) % 64);
    // The drawn picture: the whole picture scaled, or its middle part unscaled.
    const qk_encode::PictureRect part = crop
                                            ? qk_encode::PictureRect{(src.w - to.w) / 2, (src.h - to.h) / 2, to.w, to.h}
                                            : qk_encode::PictureRect{0, 0, src.w, src.h};
    // Before each turn: that turn's picture written anew (its planes, and its RGBA for the
    // scale alone), and the last turn's output read.
    const std::vector<Planes> masters = planes;
    const std::vector<std::vector<std::uint8_t>> rgba_masters = rgba;
    volatile std::uint64_t sink = 0;
    Neighbour neighbour([&](int n) {
      std::memcpy(planes[n].y.data(), masters[n].y.data(), masters[n].y.size());
      std::memcpy(planes[n].u.data(), masters[n].u.data(), masters[n].u.size());
      std::memcpy(planes[n].v.data(), masters[n].v.data(), masters[n].v.size());
      std::memcpy(rgba[n].data(), rgba_masters[n].data(), rgba_masters[n].size());
      const std::uint8_t* last = out[(n + POOL - 1) % POOL];
      std::uint64_t sum = 0;
      for (std::size_t i = 0; i < stride * to.h; i += 64) sum += last[i];
      sink = sink + sum;
    });
    for (const auto k : kernels) {
      qk_encode::PictureScaler scaler;
      auto rgba_view = [&](const std::vector<std::uint8_t>& bytes) {
        const std::size_t row = std::size_t{src.w} * 4;
        return qk_encode::RgbaView{bytes.data() + part.y * row + std::size_t{part.x} * 4, row, part.width, part.height};
      };
      const Figures figures[] = {
          time_turns("scale", opt.runs, opt.gap_ms, neighbour,
                     [&](int n) {
                       scaler.scale(rgba_view(rgba[n]), out[n], stride, to.w, to.h, qk_encode::PixelOrder::Bgrx, k);
                     }),
          time_turns("convert+scale", opt.runs, opt.gap_ms, neighbour,
                     [&](int n) {
                       qk_encode::convert_i420_to_rgba(planes[n].view(src), scratch[n], k);
                       scaler.scale(rgba_view(scratch[n]), out[n], stride, to.w, to.h, qk_encode::PixelOrder::Bgrx, k);
                     }),
          time_turns("one pass", opt.runs, opt.gap_ms, neighbour,
                     [&](int n) {
                       scaler.scale(planes[n].view(src), part, out[n], stride, to.w, to.h, qk_encode::PixelOrder::Bgrx,
                                    k);
                     }),
      };
      std::string line = fmt::format("{}x{} {} {}x{} {:<6}", src.w, src.h, crop ? "actual size" : "to", to.w, to.h,
                                     qk_encode::to_string(k));
      for (const Figures& f : figures) line += fmt::format("  {} {}/{}", f.path, f.median, f.p95);
      fmt::print("{}\n", line);
      if (opt.json) {
        std::string j = fmt::format(R"({{"bench":"picture","size":"{}x{}","to":"{}x{}","actual_size":{},"kernel":"{}")",
                                    src.w, src.h, to.w, to.h, crop, qk_encode::to_string(k));
        for (const Figures& f : figures)
          j += fmt::format(R"(,"{}":{{"median_us":{},"p95_us":{}}})", f.path, f.median, f.p95);
        fmt::print("{}}}\n", j);
      }
    }
  }
  return 0;
}
