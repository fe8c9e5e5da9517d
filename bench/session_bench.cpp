// Session benchmark: two whole client cores in this process hold a real session on loopback
// (test homebase on 127.0.0.1, direct path). The host captures its own Xvfb screen, on which a
// workload draws the media pipeline benchmark's animated desktop at 60 Hz with a frame counter
// stamped into its top-left corner; the viewer decodes the picture and reads the counter back,
// so glass-to-decode latency (drawn on the screen to decoded picture on the viewer's frame
// channel) is measured on one clock, and with it, per picture, glass to the start of its encode
// (the host's encoder reads the stamp too) and the end of its encode to the start of its decode
// (sending, loopback, reassembly and the decode queue). For 1280x720 and 1920x1080 it runs a clean session
// (latency, frames per second, bitrate against the target, loss, CPU per frame on each side)
// and a lossy one (the host withholds every Nth datagram: recovery time from a keyframe request
// to the next decoded picture). Then, in a session streaming the synthetic picture, a file
// (100 MB by default) crosses the session from the viewer to the host and back, each side's
// file tasks as the program starts them: per direction the median and p95 of the whole
// transfer's throughput, of the time to the first byte (size, SHA-256, offer, accept) and of the
// data phase's throughput (first byte to the receiver's digest check and rename), beside the
// same file through a TLS pipe on the same loopback (socat, OpenSSL) once per run. Meanwhile
// the viewer moves the pointer every 50 ms and the session keeps its pings and reports going:
// per direction, during the transfers, the median and p95 of the input delay (the viewer's
// send to the host's injection), of the ping delay (each of the host's once-a-second pings,
// from the instant it was due to the viewer hearing it; the instants are those of the
// session's least delayed ping plus whole seconds, so the figure is the delay beyond that
// one's, well under a millisecond on an idle loopback) and of the session's round-trip time
// as the viewer reports it each second (QUIC's estimate).
//
//   qk-session-bench [--seconds N] [--drop-every N] [--file-mb N] [--file-runs R] [--files-only]
//                    [--no-files] [--json]
//
// Needs the Xvfb program; runs one Xvfb per picture size and ends it when done.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <qk_encode/pipeline/capture_encode_thread.h>
#include <qk_encode/pipeline/capture_sizing.h>
#include <qk_encode/stage_stats.h>
#include <qk_runtime/log.h>

#include "bench_options.h"
#include "process_cpu.h"
#include "temp_dir.h"
#include "two_reris.h"
#include "xvfb.h"

// Xlib last: its macros (None, Status, Bool) would change the headers above.
#include <X11/Xlib.h>

#include "encode_age.h"
#include "input_timing.h"
#include "payload_file.h"
#include "stamped_desktop.h"
#include "tls_pipe.h"

namespace {

using clock_type = std::chrono::steady_clock;
using qk_bench::read_stamp;
using qk_bench::StampedDesktop;
using qk_test::TwoReris;
using qk_test::Xvfb;
namespace cc = qk_client_core;
using namespace std::chrono_literals;

struct Options {
  double seconds = 8.0;
  std::uint32_t drop_every = 400;
  std::uint64_t file_mb = 100;
  int file_runs = 3;
  bool video = true;
  bool files = true;
  bool json = false;
};

// ---- CPU time of each side's threads ------------------------------------------------------

double cpu_ms_between(const std::map<long, std::int64_t>& before, const std::map<long, std::int64_t>& after) {
  return double(qk_bench::cpu_ns_between(before, after)) / 1e6;
}

// Each side's threads, its runtime's blocking pool among them, and on the host the desktop
// source's grab thread.
const std::vector<std::string> HOST_THREADS{"qk-host", "qk-host-pool", "qk-host-capture", "qk-host-grab"};
const std::vector<std::string> VIEWER_THREADS{"qk-viewer", "qk-viewer-pool", "qk-decode"};

// ---- keyframe requests as the host hears them ----------------------------------------------

class RequestClock final : public qk_runtime::log::Sink {
 public:
  void write(const qk_runtime::log::Record& r) override {
    if (r.message != "viewer requested a keyframe") return;
    std::lock_guard lock(m_);
    at_.push_back(clock_type::now());
  }
  std::vector<clock_type::time_point> between(clock_type::time_point a, clock_type::time_point b) const {
    std::lock_guard lock(m_);
    std::vector<clock_type::time_point> out;
    for (auto t : at_)
      if (t >= a && t <= b) out.push_back(t);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<clock_type::time_point> at_;
};

// ---- the host's pings as the viewer hears them ----------------------------------------------

class PingClock final : public qk_runtime::log::Sink {
 public:
  void write(const qk_runtime::log::Record& r) override {
    if (r.message != "host ping heard") return;
    std::lock_guard lock(m_);
    at_.push_back(clock_type::now());
  }
  void reset() {
    std::lock_guard lock(m_);
    at_.clear();
  }
  std::vector<clock_type::time_point> heard() const {
    std::lock_guard lock(m_);
    return at_;
  }

 private:
  mutable std::mutex m_;
  std::vector<clock_type::time_point> at_;
};

// Ping k of a session is due one second after ping k-1 (the host's ticker does not drift);
// ping 0 went out when the session began to stream. The least delayed ping fixes the start.
struct PingDelay {
  clock_type::time_point due;
  double delay_ms;
};
std::vector<PingDelay> ping_delays(const std::vector<clock_type::time_point>& heard) {
  std::vector<PingDelay> out;
  if (heard.empty()) return out;
  auto start = heard[0];
  for (std::size_t k = 0; k < heard.size(); ++k) start = std::min(start, heard[k] - std::chrono::seconds(k));
  for (std::size_t k = 0; k < heard.size(); ++k) {
    const auto due = start + std::chrono::seconds(k);
    out.push_back({due, std::chrono::duration<double, std::milli>(heard[k] - due).count()});
  }
  return out;
}

// ---- one session -----------------------------------------------------------------------------

struct Figures {
  std::vector<std::uint64_t> latency_us;  // glass to decode
  std::vector<std::uint64_t> age_us;      // the host's pictures' age when their encode started
  std::vector<std::uint64_t> g2e_us;      // glass to the start of the picture's encode
  std::vector<std::uint64_t> transit_us;  // the encode's end to the viewer's decode start
  std::vector<std::uint64_t> recovery_us;
  double viewer_fps = 0, host_fps = 0, viewer_mbps = 0, host_mbps = 0, target_mbps = 0;
  double loss = 0, host_encode_ms = 0, host_queue_ms = 0, rtt_ms = 0;
  double host_cpu_ms_per_frame = 0, viewer_cpu_ms_per_frame = 0;
  std::vector<std::pair<std::string, double>> thread_cpu_ms_per_frame;  // each named thread
  std::size_t frames = 0, requests = 0;
  bool ran = false;
};

struct Arrivals {
  std::mutex m;
  std::vector<clock_type::time_point> at;
  std::vector<std::uint64_t> latency_us, g2e_us, transit_us;
  std::vector<bool> seen = std::vector<bool>(65536);
  bool measuring = false;
};

template <class T>
double mean_of(const std::vector<T>& v) {
  if (v.empty()) return 0;
  double s = 0;
  for (auto x : v) s += double(x);
  return s / double(v.size());
}

Figures run_session(const std::string& display, std::uint32_t w, std::uint32_t h, std::uint32_t drop_every,
                    const Options& opt, RequestClock& requests) {
  Figures fig;
  StampedDesktop desktop(display);
  if (!desktop.ok()) {
    fmt::print(stderr, "cannot open display {}\n", display);
    return fig;
  }
  auto arrivals = std::make_shared<Arrivals>();
  TwoReris reris;
  qk_test::HostSetup host;
  host.synthetic = false;
  host.video.drop_every_nth = drop_every;
  auto ages = std::make_shared<qk_bench::EncodeAges>();
  ages->read_number = [](const qk_capture::CapturedFrame& f) { return read_stamp(f); };
  host.capture = [ages](qk_encode::pipeline::CaptureEnvironment& env) {
    env.encoders.create_software = qk_bench::age_recording_software_encoder(ages);
  };
  reris.start_host(std::move(host));
  qk_test::ViewerSetup viewer;
  viewer.on_frame = [arrivals, ages, &desktop](const qk_encode::DecodedFrame& f) {
    const auto now = clock_type::now();
    // Where the decode thread began on this picture (its hand-over to this thread left out).
    const auto decode_start = now - std::chrono::microseconds(std::uint64_t{f.decode_us} + f.convert_us);
    std::lock_guard lock(arrivals->m);
    if (!arrivals->measuring) return;
    arrivals->at.push_back(now);
    if (auto n = read_stamp(f); n && !arrivals->seen[*n]) {
      arrivals->seen[*n] = true;
      const std::int64_t drawn = desktop.drawn_at(*n);
      const std::int64_t got = now.time_since_epoch().count();
      if (drawn != 0 && got > drawn) arrivals->latency_us.push_back(std::uint64_t(got - drawn) / 1000);
      if (const auto encode = ages->encode_of(*n)) {
        const std::int64_t start = encode->start.time_since_epoch().count();
        if (drawn != 0 && start > drawn) arrivals->g2e_us.push_back(std::uint64_t(start - drawn) / 1000);
        if (decode_start > encode->end)
          arrivals->transit_us.push_back(qk_encode::StageStats::micros(decode_start - encode->end));
      }
    }
  };
  reris.start_viewer(std::move(viewer));
  reris.connect_and_allow();
  if (!reris.viewer().wait_for_phase(3)) {
    fmt::print(stderr, "the session did not go live\n");
    return fig;
  }
  std::this_thread::sleep_for(2s);  // past the first keyframe and the bitrate's first steps

  const std::size_t v_from = reris.viewer().event_count();
  const std::size_t h_from = reris.host().event_count();
  const auto host_cpu0 = qk_bench::named_threads_cpu_ns(HOST_THREADS);
  const auto viewer_cpu0 = qk_bench::named_threads_cpu_ns(VIEWER_THREADS);
  std::vector<std::map<long, std::int64_t>> each_cpu0;
  for (const auto& name : HOST_THREADS) each_cpu0.push_back(qk_bench::named_threads_cpu_ns({name}));
  for (const auto& name : VIEWER_THREADS) each_cpu0.push_back(qk_bench::named_threads_cpu_ns({name}));
  const auto t0 = clock_type::now();
  {
    std::lock_guard lock(arrivals->m);
    arrivals->measuring = true;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
  {
    std::lock_guard lock(arrivals->m);
    arrivals->measuring = false;
  }
  const auto t1 = clock_type::now();
  const double host_cpu = cpu_ms_between(host_cpu0, qk_bench::named_threads_cpu_ns(HOST_THREADS));
  const double viewer_cpu = cpu_ms_between(viewer_cpu0, qk_bench::named_threads_cpu_ns(VIEWER_THREADS));
  std::vector<double> each_cpu;
  for (const auto& name : HOST_THREADS)
    each_cpu.push_back(cpu_ms_between(each_cpu0[each_cpu.size()], qk_bench::named_threads_cpu_ns({name})));
  for (const auto& name : VIEWER_THREADS)
    each_cpu.push_back(cpu_ms_between(each_cpu0[each_cpu.size()], qk_bench::named_threads_cpu_ns({name})));
  const double secs = std::chrono::duration<double>(t1 - t0).count();

  std::vector<cc::SessionStats> vstats, hstats;
  const auto vev = reris.viewer().events();
  const auto hev = reris.host().events();
  for (std::size_t i = v_from; i < vev.size(); ++i)
    if (auto* s = vev[i].get_if<cc::ClientEvent::StatsUpdated>()) vstats.push_back(s->stats);
  for (std::size_t i = h_from; i < hev.size(); ++i)
    if (auto* s = hev[i].get_if<cc::ClientEvent::StatsUpdated>()) hstats.push_back(s->stats);
  auto avg = [](const std::vector<cc::SessionStats>& v, float cc::SessionStats::*field) {
    std::vector<double> x;
    for (const auto& s : v) x.push_back(s.*field);
    return mean_of(x);
  };

  std::lock_guard lock(arrivals->m);
  fig.ran = true;
  fig.frames = arrivals->at.size();
  fig.latency_us = arrivals->latency_us;
  fig.age_us = ages->between(t0, t1);
  fig.g2e_us = arrivals->g2e_us;
  fig.transit_us = arrivals->transit_us;
  fig.viewer_fps = double(fig.frames) / secs;
  fig.host_fps = avg(hstats, &cc::SessionStats::fps);
  fig.viewer_mbps = avg(vstats, &cc::SessionStats::mbps);
  fig.host_mbps = avg(hstats, &cc::SessionStats::mbps);
  fig.loss = avg(vstats, &cc::SessionStats::loss);
  fig.host_encode_ms = avg(hstats, &cc::SessionStats::encode_ms);
  fig.host_queue_ms = avg(hstats, &cc::SessionStats::queue_ms);
  fig.rtt_ms = avg(vstats, &cc::SessionStats::rtt_ms);
  fig.target_mbps = double(qk_encode::pipeline::initial_bitrate(w, h, 60, 0)) / 1e6;
  const double host_frames = fig.host_fps * secs;
  fig.host_cpu_ms_per_frame = host_frames > 0 ? host_cpu / host_frames : 0;
  fig.viewer_cpu_ms_per_frame = fig.frames > 0 ? viewer_cpu / double(fig.frames) : 0;
  for (std::size_t i = 0; i < each_cpu.size(); ++i) {
    const bool host_side = i < HOST_THREADS.size();
    const double frames = host_side ? host_frames : double(fig.frames);
    fig.thread_cpu_ms_per_frame.emplace_back(host_side ? HOST_THREADS[i] : VIEWER_THREADS[i - HOST_THREADS.size()],
                                             frames > 0 ? each_cpu[i] / frames : 0);
  }

  // Each picture after a keyframe request ends the wait of the earliest request before it.
  const auto asked = requests.between(t0, t1);
  fig.requests = asked.size();
  std::size_t next_frame = 0;
  std::optional<clock_type::time_point> open;
  for (auto t : asked) {
    while (next_frame < arrivals->at.size() && arrivals->at[next_frame] <= t) {
      if (open) {
        fig.recovery_us.push_back(std::uint64_t(
            std::chrono::duration_cast<std::chrono::microseconds>(arrivals->at[next_frame] - *open).count()));
        open.reset();
      }
      ++next_frame;
    }
    if (!open) open = t;
  }
  if (open) {
    while (next_frame < arrivals->at.size() && arrivals->at[next_frame] <= *open) ++next_frame;
    if (next_frame < arrivals->at.size()) {
      fig.recovery_us.push_back(std::uint64_t(
          std::chrono::duration_cast<std::chrono::microseconds>(arrivals->at[next_frame] - *open).count()));
    }
  }
  reris.viewer().send(cc::UiCommand::StopSession{0});
  reris.viewer().wait_for_end();
  return fig;
}

double ms(std::uint64_t us) { return double(us) / 1000.0; }

// ---- a file across the session -----------------------------------------------------------

// Nearest rank, as qk_encode::percentile.
double percentile_of(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(q * double(v.size()))));
  return v[rank - 1];
}

struct Direction {
  std::vector<double> mb_per_s;       // request to the receiver's TransferFinished
  std::vector<double> first_byte_ms;  // request to the receiver's first progress
  std::vector<double> data_mb_per_s;  // first progress to the receiver's TransferFinished
  std::size_t failed = 0;
  // What the session's other traffic met while this direction's files were under way.
  std::vector<std::pair<clock_type::time_point, clock_type::time_point>> windows;  // request to finish
  std::vector<double> input_ms, ping_ms, rtt_ms;
  std::size_t inputs_sent = 0;
  bool session_ended = false;
};

struct FileFigures {
  Direction to_host, to_viewer;
  std::vector<double> tls_pipe_mb_per_s;  // the same file through socat and OpenSSL, once per run
  bool ran = false;
};

// One file from `sender` to `receiver`; false when it did not arrive whole.
bool send_once(qk_test::Core& sender, qk_test::Core& receiver, qk_test::Core& viewer, const std::filesystem::path& file,
               std::uint64_t bytes, const std::filesystem::path& arrives_at, Direction& out) {
  const std::size_t s_from = sender.event_count();
  const std::size_t r_from = receiver.event_count();
  const std::size_t v_from = viewer.event_count();
  const auto t0 = clock_type::now();
  sender.send(cc::UiCommand::SendFiles{file});
  auto first = receiver.wait_for<cc::ClientEvent::TransferProgress>({}, r_from, 300s);
  const auto t_first = clock_type::now();
  auto finished = receiver.wait_for<cc::ClientEvent::TransferFinished>({}, r_from, 600s);
  const auto t1 = clock_type::now();
  auto sent = sender.wait_for<cc::ClientEvent::TransferFinished>({}, s_from, 60s);
  out.windows.emplace_back(t0, t1);
  const auto vev = viewer.events();
  for (std::size_t i = v_from; i < vev.size(); ++i) {
    if (auto* st = vev[i].get_if<cc::ClientEvent::StatsUpdated>()) out.rtt_ms.push_back(st->stats.rtt_ms);
    if (vev[i].is<cc::ClientEvent::SessionEnded>()) out.session_ended = true;
  }
  std::error_code ec;
  const bool whole = first && finished && !finished->second.error && sent && !sent->second.error &&
                     std::filesystem::file_size(arrives_at, ec) == bytes && !ec;
  if (finished && finished->second.error) fmt::print("  receiver failed: {}\n", *finished->second.error);
  if (sent && sent->second.error) fmt::print("  sender failed: {}\n", *sent->second.error);
  std::filesystem::remove(arrives_at, ec);
  if (!whole) {
    ++out.failed;
    return false;
  }
  const double mb = double(bytes) / 1e6;
  const double total_s = std::chrono::duration<double>(t1 - t0).count();
  const double data_s = std::chrono::duration<double>(t1 - t_first).count();
  out.mb_per_s.push_back(mb / total_s);
  out.first_byte_ms.push_back(std::chrono::duration<double, std::milli>(t_first - t0).count());
  out.data_mb_per_s.push_back(data_s > 0 ? mb / data_s : 0);
  return true;
}

bool within(const Direction& d, clock_type::time_point t) {
  for (const auto& [a, b] : d.windows)
    if (t >= a && t <= b) return true;
  return false;
}

FileFigures run_file_session(const Options& opt, PingClock& pings) {
  FileFigures fig;
  const std::uint64_t bytes = opt.file_mb * 1'000'000;
  qk_test::TempDir sources("qk-session-bench-files");
  const auto file = sources.path() / "payload.bin";
  qk_bench::write_payload_file(file, bytes);
  TwoReris reris;
  auto inputs = std::make_shared<qk_bench::InputTimes>();
  qk_test::HostSetup host;
  host.files = true;
  host.injector = [inputs] { return std::make_unique<qk_bench::TimingInjector>(inputs); };
  reris.start_host(std::move(host));
  qk_test::ViewerSetup viewer;
  viewer.files = true;
  reris.start_viewer(std::move(viewer));
  // Any size and name on both sides.
  const cc::FileTransferPolicy open{std::nullopt, {}, true};
  reris.host().send(cc::UiCommand::SetFilePolicy{open});
  reris.viewer().send(cc::UiCommand::SetFilePolicy{open});
  pings.reset();  // this session's pings from its first on
  reris.connect_and_allow();
  if (!reris.viewer().wait_for_phase(3)) {
    fmt::print(stderr, "the file session did not go live\n");
    return fig;
  }
  std::this_thread::sleep_for(2s);  // a few pings on an idle session
  // The user's pointer keeps moving, one move every 50 ms, for the whole file phase.
  std::atomic<bool> moving{true};
  std::atomic<std::size_t> moves_sent{0};
  std::vector<clock_type::time_point> move_sent_at;  // the mover's own, read after it stopped
  std::thread mover([&] {
    std::uint16_t n = 0;
    for (auto next = clock_type::now(); moving.load(); next += 50ms) {
      std::this_thread::sleep_until(next);
      n = static_cast<std::uint16_t>(n == 65535 ? 1 : n + 1);
      const auto now = clock_type::now();
      {
        std::lock_guard lock(inputs->m);
        inputs->sent[n] = now;
      }
      reris.viewer().input(qk_proto::InputEvent::PointerMove{n, 100});
      move_sent_at.push_back(now);
      ++moves_sent;
    }
  });
  qk_test::TempDir pipe_dir("qk-session-bench-tls");
  const qk_bench::TlsPipe pipe(pipe_dir.path());
  if (!pipe.available()) fmt::print("TLS pipe left out: {}\n", pipe.why_not());
  for (int run = 0; run < opt.file_runs; ++run) {
    if (auto s = pipe.send(file)) fig.tls_pipe_mb_per_s.push_back(double(bytes) / 1e6 / *s);
    send_once(reris.viewer(), reris.host(), reris.viewer(), file, bytes, reris.host_downloads() / "payload.bin",
              fig.to_host);
    send_once(reris.host(), reris.viewer(), reris.viewer(), file, bytes, reris.viewer_downloads() / "payload.bin",
              fig.to_viewer);
  }
  std::this_thread::sleep_for(1s);  // the last moves and pings arrive
  moving = false;
  mover.join();
  {
    std::lock_guard lock(inputs->m);
    for (std::size_t i = 0; i < inputs->delay_ms.size(); ++i) {
      for (Direction* d : {&fig.to_host, &fig.to_viewer})
        if (within(*d, inputs->sent_at[i])) d->input_ms.push_back(inputs->delay_ms[i]);
    }
  }
  for (auto t : move_sent_at) {
    for (Direction* d : {&fig.to_host, &fig.to_viewer})
      if (within(*d, t)) ++d->inputs_sent;
  }
  for (const auto& p : ping_delays(pings.heard())) {
    for (Direction* d : {&fig.to_host, &fig.to_viewer})
      if (within(*d, p.due)) d->ping_ms.push_back(p.delay_ms);
  }
  fig.ran = true;
  reris.viewer().send(cc::UiCommand::StopSession{0});
  reris.viewer().wait_for_end();
  return fig;
}

// The p95 of a rate is taken on its slow side.
double slow_p95(const std::vector<double>& rates) {
  std::vector<double> negated;
  for (double v : rates) negated.push_back(-v);
  return -percentile_of(negated, 0.95);
}

void print_direction(const char* name, const Direction& d, std::uint64_t mb) {
  fmt::print(
      "{} MB file {}: during the transfers input delay median {:.1f} ms, p95 {:.1f} ms ({} of {} moves arrived); "
      "ping delay median {:.1f} ms, p95 {:.1f} ms ({} pings); session RTT median {:.2f} ms, p95 {:.2f} ms; {}\n",
      mb, name, percentile_of(d.input_ms, 0.5), percentile_of(d.input_ms, 0.95), d.input_ms.size(), d.inputs_sent,
      percentile_of(d.ping_ms, 0.5), percentile_of(d.ping_ms, 0.95), d.ping_ms.size(), percentile_of(d.rtt_ms, 0.5),
      percentile_of(d.rtt_ms, 0.95), d.session_ended ? "the session ENDED" : "the session lived through them");
  fmt::print(
      "{} MB file {}: {} runs ({} failed); throughput median {:.1f} MB/s, p95 (slow side) {:.1f} MB/s; "
      "first byte (size, SHA-256, offer, accept) median {:.0f} ms, p95 {:.0f} ms; data phase median {:.1f} "
      "MB/s, p95 (slow side) {:.1f} MB/s\n",
      mb, name, d.mb_per_s.size() + d.failed, d.failed, percentile_of(d.mb_per_s, 0.5), slow_p95(d.mb_per_s),
      percentile_of(d.first_byte_ms, 0.5), percentile_of(d.first_byte_ms, 0.95), percentile_of(d.data_mb_per_s, 0.5),
      slow_p95(d.data_mb_per_s));
}

// The ratio of a direction's median throughput to the TLS pipe's (0 without the pipe).
double pipe_ratio(const Direction& d, const std::vector<double>& pipe) {
  const double p = percentile_of(pipe, 0.5);
  return p > 0 ? percentile_of(d.mb_per_s, 0.5) / p : 0;
}

std::string direction_json(const Direction& d) {
  return fmt::format(
      R"({{"runs":{},"failed":{},"mb_per_s_median":{:.1f},"mb_per_s_p95_slowest":{:.1f},"first_byte_ms_median":{:.1f},)"
      R"("first_byte_ms_p95":{:.1f},"data_mb_per_s_median":{:.1f},"data_mb_per_s_p95_slowest":{:.1f},)"
      R"("input_ms_median":{:.2f},"input_ms_p95":{:.2f},"inputs_arrived":{},"inputs_sent":{},)"
      R"("ping_delay_ms_median":{:.2f},"ping_delay_ms_p95":{:.2f},"pings":{},"rtt_ms_median":{:.3f},)"
      R"("rtt_ms_p95":{:.3f},"session_survived":{}}})",
      d.mb_per_s.size() + d.failed, d.failed, percentile_of(d.mb_per_s, 0.5), slow_p95(d.mb_per_s),
      percentile_of(d.first_byte_ms, 0.5), percentile_of(d.first_byte_ms, 0.95), percentile_of(d.data_mb_per_s, 0.5),
      slow_p95(d.data_mb_per_s), percentile_of(d.input_ms, 0.5), percentile_of(d.input_ms, 0.95), d.input_ms.size(),
      d.inputs_sent, percentile_of(d.ping_ms, 0.5), percentile_of(d.ping_ms, 0.95), d.ping_ms.size(),
      percentile_of(d.rtt_ms, 0.5), percentile_of(d.rtt_ms, 0.95), d.session_ended ? "false" : "true");
}

}  // namespace

int main(int argc, char** argv) {
  // Several threads of this process talk to X servers: the workload, the probe and the host's capture.
  XInitThreads();
  Options opt;
  const auto drop_every = [&](const char* v) {
    opt.drop_every = static_cast<std::uint32_t>(std::max(1, std::atoi(v)));
    return true;
  };
  const auto file_mb = [&](const char* v) {
    opt.file_mb = std::max<std::uint64_t>(1, std::strtoull(v, nullptr, 10));
    return true;
  };
  const auto file_runs = [&](const char* v) {
    opt.file_runs = std::max(1, std::atoi(v));
    return true;
  };
  if (!qk_bench::parse_options(argc, argv,
                               {qk_bench::seconds_option(opt.seconds),
                                {"--drop-every", "N", drop_every},
                                {"--file-mb", "N", file_mb},
                                {"--file-runs", "R", file_runs},
                                qk_bench::switch_option("--files-only", opt.video, false),
                                qk_bench::switch_option("--no-files", opt.files, false),
                                qk_bench::switch_option("--json", opt.json)}))
    return 2;
  auto requests = std::make_shared<RequestClock>();
  qk_runtime::log::add_sink(requests, qk_runtime::log::Filter::parse_lenient("qk_client_core::host::video=debug"));
  auto pings = std::make_shared<PingClock>();
  qk_runtime::log::add_sink(pings, qk_runtime::log::Filter::parse_lenient("qk_client_core::viewer=trace"));

  fmt::print("session benchmark: two client cores on loopback (direct path), {} s per run, {} hardware threads\n",
             opt.seconds, std::thread::hardware_concurrency());
  std::string json = R"({"bench":"session","seconds":)" + fmt::format("{}", opt.seconds) + R"(,"configs":[)";
  bool first = true;
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1280, 720}, {1920, 1080}};
  for (auto [w, h] : sizes) {
    if (!opt.video) break;
    // A display number that another server holds can make one start fail: try a few.
    std::optional<Xvfb> screen;
    for (int attempt = 0; attempt < 3 && !screen; ++attempt) {
      screen.emplace(w, h);
      Display* probe = screen->display().empty() ? nullptr : XOpenDisplay(screen->display().c_str());
      if (probe == nullptr) {
        screen.reset();
        continue;
      }
      XCloseDisplay(probe);
    }
    if (!screen) {
      fmt::print("{}x{}: Xvfb did not start\n", w, h);
      continue;
    }
    ::setenv("DISPLAY", screen->display().c_str(), 1);
    const Figures clean = run_session(screen->display(), w, h, 0, opt, *requests);
    const Figures lossy = run_session(screen->display(), w, h, opt.drop_every, opt, *requests);
    if (!clean.ran || !lossy.ran) {
      fmt::print("{}x{}: a session did not run\n", w, h);
      continue;
    }
    fmt::print(
        "{}x{} clean: glass-to-decode median {:.1f} ms p95 {:.1f} ms ({} pictures); viewer {:.1f} fps, "
        "host {:.1f} fps; {:.2f} Mbit/s at the viewer, {:.2f} at the host, target {:.2f}; loss {:.3f}; "
        "rtt {:.2f} ms; picture age at encode start median {:.2f} ms p95 {:.2f} ms; glass to encode start median "
        "{:.2f} ms p95 {:.2f} ms; encode {:.1f} ms; encode end to decode start median {:.2f} ms p95 {:.2f} ms; send "
        "queue {:.1f} ms; CPU per frame host {:.2f} ms, viewer {:.2f} ms\n",
        w, h, ms(qk_encode::percentile(clean.latency_us, 0.5)), ms(qk_encode::percentile(clean.latency_us, 0.95)),
        clean.latency_us.size(), clean.viewer_fps, clean.host_fps, clean.viewer_mbps, clean.host_mbps,
        clean.target_mbps, clean.loss, clean.rtt_ms, ms(qk_encode::percentile(clean.age_us, 0.5)),
        ms(qk_encode::percentile(clean.age_us, 0.95)), ms(qk_encode::percentile(clean.g2e_us, 0.5)),
        ms(qk_encode::percentile(clean.g2e_us, 0.95)), clean.host_encode_ms,
        ms(qk_encode::percentile(clean.transit_us, 0.5)), ms(qk_encode::percentile(clean.transit_us, 0.95)),
        clean.host_queue_ms, clean.host_cpu_ms_per_frame, clean.viewer_cpu_ms_per_frame);
    std::string by_thread, by_thread_json;
    for (const auto& [name, cpu] : clean.thread_cpu_ms_per_frame) {
      by_thread += fmt::format("{}{} {:.3f} ms", by_thread.empty() ? "" : ", ", name, cpu);
      by_thread_json += fmt::format(R"({}"{}":{:.4f})", by_thread_json.empty() ? "" : ",", name, cpu);
    }
    fmt::print("{}x{} clean: CPU per frame by thread: {}\n", w, h, by_thread);
    fmt::print(
        "{}x{} lossy (every {}th datagram withheld): {} keyframe requests, recovery median {:.1f} ms p95 "
        "{:.1f} ms ({} recoveries); loss {:.3f}; viewer {:.1f} fps; glass-to-decode median {:.1f} ms\n",
        w, h, opt.drop_every, lossy.requests, ms(qk_encode::percentile(lossy.recovery_us, 0.5)),
        ms(qk_encode::percentile(lossy.recovery_us, 0.95)), lossy.recovery_us.size(), lossy.loss, lossy.viewer_fps,
        ms(qk_encode::percentile(lossy.latency_us, 0.5)));
    json += fmt::format(
        R"({}{{"size":"{}x{}","g2d_ms_median":{:.2f},"g2d_ms_p95":{:.2f},"viewer_fps":{:.2f},"host_fps":{:.2f},)"
        R"("viewer_mbps":{:.3f},"host_mbps":{:.3f},"target_mbps":{:.3f},"loss":{:.4f},"rtt_ms":{:.3f},)"
        R"("age":{{"n":{},"median_us":{},"p95_us":{}}},"g2e":{{"n":{},"median_us":{},"p95_us":{}}},)"
        R"("transit":{{"n":{},"median_us":{},"p95_us":{}}},)"
        R"("encode_ms":{:.2f},"queue_ms":{:.2f},"host_cpu_ms_per_frame":{:.3f},"viewer_cpu_ms_per_frame":{:.3f},)"
        R"("lossy_drop_every":{},"lossy_requests":{},"recovery_ms_median":{:.2f},"recovery_ms_p95":{:.2f},)"
        R"("lossy_loss":{:.4f},"lossy_viewer_fps":{:.2f},"thread_cpu_ms_per_frame":{{{}}}}})",
        first ? "" : ",", w, h, ms(qk_encode::percentile(clean.latency_us, 0.5)),
        ms(qk_encode::percentile(clean.latency_us, 0.95)), clean.viewer_fps, clean.host_fps, clean.viewer_mbps,
        clean.host_mbps, clean.target_mbps, clean.loss, clean.rtt_ms, clean.age_us.size(),
        qk_encode::percentile(clean.age_us, 0.5), qk_encode::percentile(clean.age_us, 0.95), clean.g2e_us.size(),
        qk_encode::percentile(clean.g2e_us, 0.5), qk_encode::percentile(clean.g2e_us, 0.95), clean.transit_us.size(),
        qk_encode::percentile(clean.transit_us, 0.5), qk_encode::percentile(clean.transit_us, 0.95),
        clean.host_encode_ms, clean.host_queue_ms, clean.host_cpu_ms_per_frame, clean.viewer_cpu_ms_per_frame,
        opt.drop_every, lossy.requests, ms(qk_encode::percentile(lossy.recovery_us, 0.5)),
        ms(qk_encode::percentile(lossy.recovery_us, 0.95)), lossy.loss, lossy.viewer_fps, by_thread_json);
    first = false;
  }
  json += "]";
  if (opt.files) {
    const FileFigures files = run_file_session(opt, *pings);
    if (files.ran) {
      print_direction("viewer to host", files.to_host, opt.file_mb);
      print_direction("host to viewer", files.to_viewer, opt.file_mb);
      if (!files.tls_pipe_mb_per_s.empty()) {
        fmt::print(
            "TLS pipe (socat, OpenSSL) x {}: median {:.1f} MB/s; viewer to host / pipe = {:.2f}, host to viewer "
            "/ pipe = {:.2f}\n",
            files.tls_pipe_mb_per_s.size(), percentile_of(files.tls_pipe_mb_per_s, 0.5),
            pipe_ratio(files.to_host, files.tls_pipe_mb_per_s), pipe_ratio(files.to_viewer, files.tls_pipe_mb_per_s));
      }
      json += fmt::format(
          R"(,"file_transfer":{{"mb":{},"viewer_to_host":{},"host_to_viewer":{},"tls_pipe_mb_per_s_median":{:.1f},)"
          R"("ratio_to_tls_pipe_viewer_to_host":{:.2f},"ratio_to_tls_pipe_host_to_viewer":{:.2f}}})",
          opt.file_mb, direction_json(files.to_host), direction_json(files.to_viewer),
          percentile_of(files.tls_pipe_mb_per_s, 0.5), pipe_ratio(files.to_host, files.tls_pipe_mb_per_s),
          pipe_ratio(files.to_viewer, files.tls_pipe_mb_per_s));
    } else {
      fmt::print("file transfer: the session did not run\n");
    }
  }
  json += "}";
  if (opt.json) fmt::print("{}\n", json);
  return 0;
}
