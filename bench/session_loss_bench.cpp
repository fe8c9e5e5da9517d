// Session loss benchmark: two whole client cores in this process hold a session through the
// test relay on 127.0.0.1, which delays each datagram by a few milliseconds and drops a set
// share of them at random (2 %, 5 % and 10 % by default). The host streams the synthetic
// picture; the viewer moves the pointer every 50 ms and the host's injector notes when each
// move arrives. Per loss rate it prints the frames per second the viewer decoded (median and
// p95 of the per-second figures, the p95 on the slow side), the keyframes the host sent and
// those it replaced before sending, the viewer's keyframe requests, and the input delay
// (viewer's send to the host's injection, median and p95). With --outage it then blacks the
// path out for that long in the middle of the run and prints the time from the end of the
// outage to the next decoded picture, and whether the session lived through it.
//
//   qk-session-loss-bench [--seconds N] [--loss 0.02,0.05,0.10] [--outage S] [--delay-ms N] [--json]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <qk_runtime/log.h>

#include "input_timing.h"
#include "two_reris.h"

namespace {

using clock_type = std::chrono::steady_clock;
using qk_bench::InputTimes;
using qk_bench::TimingInjector;
using qk_test::TwoReris;
namespace cc = qk_client_core;
using namespace std::chrono_literals;

struct Options {
  double seconds = 20.0;
  std::vector<double> losses{0.02, 0.05, 0.10};
  double outage = 2.0;
  int delay_ms = 5;
  bool json = false;
};

// Nearest rank.
double percentile_of(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(q * double(v.size()))));
  return v[rank - 1];
}

// Counts the host's keyframe requests and picks up its closing figures.
class HostLog final : public qk_runtime::log::Sink {
 public:
  void write(const qk_runtime::log::Record& r) override {
    std::lock_guard lock(m_);
    if (r.message == "viewer requested a keyframe") ++requests_;
    if (r.message != "host video ended") return;
    for (const auto& f : r.fields) {
      if (f.name() == "keyframes") keyframes_ = std::strtoull(f.value().c_str(), nullptr, 10);
      if (f.name() == "keyframes_replaced") replaced_ = std::strtoull(f.value().c_str(), nullptr, 10);
    }
    ended_ = true;
  }
  void reset() {
    std::lock_guard lock(m_);
    requests_ = keyframes_ = replaced_ = 0;
    ended_ = false;
  }
  std::uint64_t requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  // The host's session figures, once its session has ended.
  bool wait_ended(std::uint64_t& keyframes, std::uint64_t& replaced) const {
    for (int i = 0; i < 1500; ++i) {
      {
        std::lock_guard lock(m_);
        if (ended_) {
          keyframes = keyframes_;
          replaced = replaced_;
          return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  mutable std::mutex m_;
  std::uint64_t requests_ = 0, keyframes_ = 0, replaced_ = 0;
  bool ended_ = false;
};

struct Run {
  double loss = 0;
  std::vector<double> fps;  // the viewer's per-second figures
  std::vector<double> input_ms;
  std::uint64_t keyframes = 0, replaced = 0, requests = 0;
  bool host_figures = false;  // the host reported its session's figures (keyframes, replaced)
  std::size_t inputs_sent = 0;
  std::optional<double> recovery_ms;  // end of the outage to the next decoded picture
  bool survived = false;              // no end and no reconnect during the run
  bool ran = false;
};

Run run_at(double loss, const Options& opt, HostLog& host_log) {
  Run run;
  run.loss = loss;
  qk_test::TestRelayOptions path;
  path.forward_delay = std::chrono::milliseconds(opt.delay_ms);
  TwoReris reris(path);
  auto times = std::make_shared<InputTimes>();
  qk_test::HostSetup host;
  host.relay_only = true;
  host.injector = [times] { return std::make_unique<TimingInjector>(times); };
  reris.start_host(std::move(host));
  auto pictures = std::make_shared<std::pair<std::mutex, std::vector<clock_type::time_point>>>();
  qk_test::ViewerSetup viewer = qk_test::ViewerSetup::relay();
  viewer.on_frame = [pictures](const qk_encode::DecodedFrame&) {
    std::lock_guard lock(pictures->first);
    pictures->second.push_back(clock_type::now());
  };
  reris.start_viewer(std::move(viewer));
  reris.connect_and_allow();
  if (!reris.viewer().wait_for_phase(3) || !reris.viewer().wait_frames(5)) {
    fmt::print(stderr, "loss {:.0f} %: the session did not go live\n", loss * 100);
    return run;
  }
  host_log.reset();
  const std::size_t v_from = reris.viewer().event_count();
  const std::size_t h_from = reris.host().event_count();
  reris.relay().set_loss(loss);
  const auto t0 = clock_type::now();
  const auto t1 = t0 + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(opt.seconds));
  const auto dark_at = t0 + (t1 - t0) / 2;
  const auto outage = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(opt.outage));
  bool darkened = opt.outage <= 0;
  std::uint16_t n = 0;
  for (auto next = t0; clock_type::now() < t1; next += 50ms) {
    std::this_thread::sleep_until(next);
    if (!darkened && clock_type::now() >= dark_at) {
      reris.relay().black_out(std::chrono::duration_cast<std::chrono::milliseconds>(outage));
      darkened = true;
    }
    ++n;
    {
      std::lock_guard lock(times->m);
      times->sent[n] = clock_type::now();
    }
    reris.viewer().input(qk_proto::InputEvent::PointerMove{n, 100});
    ++run.inputs_sent;
  }
  reris.relay().set_loss(0.0);
  run.requests = host_log.requests();

  const auto vev = reris.viewer().events();
  bool ended = false, reconnected = false;
  for (std::size_t i = v_from; i < vev.size(); ++i) {
    if (auto* s = vev[i].get_if<cc::ClientEvent::StatsUpdated>()) run.fps.push_back(s->stats.fps);
    if (vev[i].is<cc::ClientEvent::SessionEnded>()) ended = true;
    if (auto* s = vev[i].get_if<cc::ClientEvent::SessionState>(); s && s->phase == 4) reconnected = true;
  }
  const auto hev = reris.host().events();
  for (std::size_t i = h_from; i < hev.size(); ++i)
    if (hev[i].is<cc::ClientEvent::SessionEnded>()) ended = true;
  run.survived = !ended && !reconnected;
  if (opt.outage > 0) {
    const auto light = dark_at + outage;
    std::lock_guard lock(pictures->first);
    for (auto t : pictures->second) {
      if (t > light) {
        run.recovery_ms = std::chrono::duration<double, std::milli>(t - light).count();
        break;
      }
    }
  }
  {
    std::lock_guard lock(times->m);
    run.input_ms = times->delay_ms;
  }
  reris.viewer().send(cc::UiCommand::StopSession{0});
  reris.viewer().wait_for_end();
  run.host_figures = host_log.wait_ended(run.keyframes, run.replaced);
  run.ran = true;
  return run;
}

std::vector<double> parse_list(const std::string& text) {
  std::vector<double> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const double v = std::atof(item.c_str());
    if (v > 0 && v < 1) out.push_back(v);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      opt.seconds = std::max(4.0, std::atof(argv[++i]));
    } else if (arg == "--loss" && i + 1 < argc) {
      opt.losses = parse_list(argv[++i]);
    } else if (arg == "--outage" && i + 1 < argc) {
      opt.outage = std::max(0.0, std::atof(argv[++i]));
    } else if (arg == "--delay-ms" && i + 1 < argc) {
      opt.delay_ms = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--json") {
      opt.json = true;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--loss 0.02,0.05,0.10] [--outage S] [--delay-ms N] [--json]\n",
                   argv[0]);
      return 2;
    }
  }
  auto host_log = std::make_shared<HostLog>();
  qk_runtime::log::add_sink(host_log, qk_runtime::log::Filter::parse_lenient("qk_client_core::host::video=debug"));

  fmt::print(
      "session loss benchmark: two client cores through the test relay ({} ms each way), {} s per loss rate, "
      "{} s outage in the middle, {} hardware threads\n",
      opt.delay_ms, opt.seconds, opt.outage, std::thread::hardware_concurrency());
  std::string json = fmt::format(R"({{"bench":"session_loss","seconds":{},"outage_s":{},"delay_ms":{},"runs":[)",
                                 opt.seconds, opt.outage, opt.delay_ms);
  bool first = true;
  for (double loss : opt.losses) {
    const Run r = run_at(loss, opt, *host_log);
    if (!r.ran) continue;
    const double fps_median = percentile_of(r.fps, 0.5);
    std::vector<double> negated;
    for (double v : r.fps) negated.push_back(-v);
    const double fps_p95_slow = -percentile_of(negated, 0.95);
    const double in_median = percentile_of(r.input_ms, 0.5), in_p95 = percentile_of(r.input_ms, 0.95);
    fmt::print(
        "loss {:.0f} %: viewer fps median {:.1f}, p95 (slow side) {:.1f}; keyframes sent {}, replaced unsent {}, "
        "requests heard {}; input delay median {:.1f} ms, p95 {:.1f} ms ({} of {} moves arrived); {}{}\n",
        loss * 100, fps_median, fps_p95_slow, r.host_figures ? std::to_string(r.keyframes) : std::string("?"),
        r.host_figures ? std::to_string(r.replaced) : std::string("?"), r.requests, in_median, in_p95,
        r.input_ms.size(), r.inputs_sent,
        r.recovery_ms ? fmt::format("picture back {:.0f} ms after the outage; ", *r.recovery_ms)
                      : std::string(opt.outage > 0 ? "no picture after the outage; " : ""),
        r.survived ? "the session lived through it" : "the session ended or reconnected");
    json += fmt::format(
        R"({}{{"loss":{:.3f},"fps_median":{:.2f},"fps_p95_slow":{:.2f},"keyframes":{},"keyframes_replaced":{},)"
        R"("keyframe_requests":{},"input_ms_median":{:.2f},"input_ms_p95":{:.2f},"inputs_arrived":{},)"
        R"("inputs_sent":{},"recovery_ms":{},"survived":{}}})",
        first ? "" : ",", loss, fps_median, fps_p95_slow, r.host_figures ? std::to_string(r.keyframes) : "null",
        r.host_figures ? std::to_string(r.replaced) : "null", r.requests, in_median, in_p95, r.input_ms.size(),
        r.inputs_sent, r.recovery_ms ? fmt::format("{:.1f}", *r.recovery_ms) : "null", r.survived ? "true" : "false");
    first = false;
  }
  json += "]}";
  if (opt.json) fmt::print("{}\n", json);
  return 0;
}
