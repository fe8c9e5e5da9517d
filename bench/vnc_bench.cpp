// The same picture path through a stock VNC pair, for comparison with qk-window-bench: x11vnc
// serves the host's Xvfb screen, on which the stamped busy desktop draws at 60 Hz (the window
// benchmark's), and TigerVNC's vncviewer shows it on a second Xvfb. Glass to screen is read the
// window benchmark's way: the stamp polled every half millisecond from the viewer's X server,
// from the instant the picture was drawn on the host's screen to the instant it was read back.
// Printed: glass-to-screen median and p95, the pictures a second shown, and the CPU time of
// x11vnc and of vncviewer per picture shown.
//
//   qk-vnc-bench [--seconds N] [--size WxH] [--json]
//
// Needs Xvfb, x11vnc and vncviewer (Debian: apt-get install xvfb x11vnc tigervnc-viewer). Both
// programs run with their defaults, as a user would start them: x11vnc on a free port on
// 127.0.0.1 without a password, the viewer connecting to it; both end with the run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <qk_encode/stage_stats.h>

#include "bench_options.h"
#include "free_port.h"
#include "process_cpu.h"
#include "xvfb.h"

// Xlib last: its macros (None, Status, Bool) would change the headers above.
#include "screen_reader.h"
#include "stamped_desktop.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  double seconds = 8.0;
  std::uint32_t width = 1920, height = 1080;
  bool json = false;
};

// A program started for the run, ended (SIGTERM, then waited for) when the run ends.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& display) {
    // Everything the child needs is made before the fork: other threads run (the stamped
    // desktop), so the child may only call what is safe after a fork until it execs.
    std::vector<std::string> env_text{"DISPLAY=" + display};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 8) != "DISPLAY=") env_text.emplace_back(*e);
    }
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Their chatter would drown the figures.
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      ::execvpe(args[0], args.data(), env.data());
      ::_exit(127);
    }
  }
  // x11vnc does its own clean-up in its signal handler and can hang in it: a program that has
  // not ended 3 s after SIGTERM is killed.
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) != 0) pid_ = -1;  // ended, and reaped
    return pid_ > 0;
  }

 private:
  pid_t pid_ = -1;
};

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Where the viewer shows the stamp on its screen, searched in the screen's top-left corner: the
// first place (rows, then columns) the stamp reads at is half a block above and left of its
// corner, as every sample then still falls inside its block.
std::optional<std::pair<int, int>> find_stamp(Display* display, int width, int height) {
  const int w = std::min(width, 640), h = std::min(height, 480);
  XImage* img = XGetImage(display, DefaultRootWindow(display), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                          AllPlanes, ZPixmap);
  if (img == nullptr) return std::nullopt;
  std::optional<std::pair<int, int>> found;
  for (int y0 = 0; y0 + qk_bench::STAMP_BLOCK <= h && !found; ++y0) {
    for (int x0 = 0; x0 + qk_bench::STAMP_WIDTH <= w && !found; ++x0) {
      auto luma = [&](int x, int y) {
        if (x >= w || y >= h) return 128;
        const unsigned long p = XGetPixel(img, x, y);
        return static_cast<int>(((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff)) / 3;
      };
      if (qk_bench::read_stamp_scaled(luma, x0, y0, 1.0)) found = std::pair{x0, y0};
    }
  }
  XDestroyImage(img);
  if (found) found = std::pair{found->first + qk_bench::STAMP_BLOCK / 2, found->second + qk_bench::STAMP_BLOCK / 2};
  return found;
}

double ms(std::uint64_t us) { return double(us) / 1000.0; }

}  // namespace

int main(int argc, char** argv) {
  XInitThreads();
  Options opt;
  if (!qk_bench::parse_options(
          argc, argv,
          {qk_bench::seconds_option(opt.seconds), qk_bench::size_option("--size", opt.width, opt.height),
           qk_bench::switch_option("--json", opt.json)}))
    return 2;
  for (const char* program : {"Xvfb", "x11vnc", "vncviewer"}) {
    if (!on_path(program)) {
      fmt::print("{} is missing (Debian: apt-get install xvfb x11vnc tigervnc-viewer)\n", program);
      return 1;
    }
  }
  // The viewer's screen leaves room for its window's frame around the picture.
  qk_test::Xvfb host_screen(opt.width, opt.height);
  qk_test::Xvfb viewer_screen(opt.width + 64, opt.height + 64);
  if (host_screen.display().empty() || viewer_screen.display().empty()) {
    fmt::print("Xvfb did not start\n");
    return 1;
  }
  qk_bench::StampedDesktop desktop(host_screen.display());
  if (!desktop.ok()) {
    fmt::print("cannot open display {}\n", host_screen.display());
    return 1;
  }
  const int port = qk_bench::free_port();
  if (port <= 0) {
    fmt::print("no free TCP port\n");
    return 1;
  }
  Child server({"x11vnc", "-display", host_screen.display(), "-rfbport", std::to_string(port), "-localhost", "-nopw",
                "-forever", "-shared"},
               host_screen.display());
  for (int i = 0; i < 200 && !accepts(port) && server.running(); ++i) std::this_thread::sleep_for(50ms);
  if (!accepts(port)) {
    fmt::print("x11vnc did not listen on port {}\n", port);
    return 1;
  }
  Child viewer({"vncviewer", "localhost::" + std::to_string(port)}, viewer_screen.display());

  Display* look = XOpenDisplay(viewer_screen.display().c_str());
  if (look == nullptr) {
    fmt::print("cannot open display {}\n", viewer_screen.display());
    return 1;
  }
  const int vw = static_cast<int>(opt.width + 64), vh = static_cast<int>(opt.height + 64);
  const unsigned long root = DefaultRootWindow(look);  // the same window on every connection
  std::optional<std::pair<int, int>> at;
  for (int i = 0; i < 150 && !at && viewer.running(); ++i) {
    std::this_thread::sleep_for(100ms);
    at = find_stamp(look, vw, vh);
  }
  XCloseDisplay(look);
  if (!at) {
    fmt::print("the viewer did not show the host's screen\n");
    return 1;
  }

  std::mutex m;
  std::atomic<bool> measuring{false};
  std::map<std::uint32_t, std::int64_t> shown;  // the first read of each number
  qk_bench::StampPlace place;
  place.set(at->first, at->second, 1.0);
  qk_bench::ScreenReader reader(viewer_screen.display(), root, vw, vh, place, [&](std::uint32_t n, std::int64_t t) {
    if (!measuring) return;
    std::lock_guard lock(m);
    shown.emplace(n, t);
  });
  if (!reader.ok()) {
    fmt::print("cannot open display {}\n", viewer_screen.display());
    return 1;
  }
  std::this_thread::sleep_for(2s);  // past the first full update
  const std::int64_t server0 = qk_bench::process_cpu_ns(server.pid()), viewer0 = qk_bench::process_cpu_ns(viewer.pid());
  const auto t0 = clock_type::now();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
  measuring = false;
  const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
  const std::int64_t server_ns = qk_bench::process_cpu_ns(server.pid()) - server0;
  const std::int64_t viewer_ns = qk_bench::process_cpu_ns(viewer.pid()) - viewer0;

  std::vector<std::uint64_t> g2s;
  {
    std::lock_guard lock(m);
    for (const auto& [n, t] : shown) {
      const std::int64_t drawn = desktop.drawn_at(n);
      if (drawn != 0 && t > drawn) g2s.push_back(std::uint64_t(t - drawn) / 1000);
    }
  }
  auto p = [&](double q) { return ms(qk_encode::percentile(g2s, q)); };
  const double per_s = secs > 0 ? double(g2s.size()) / secs : 0;
  auto per_picture = [&](std::int64_t ns) { return g2s.empty() ? 0.0 : double(ns) / 1e6 / double(g2s.size()); };
  fmt::print(
      "x11vnc -> TigerVNC vncviewer, {}x{}: glass-to-screen (read back from the viewer's display) median {:.1f} ms "
      "p95 {:.1f} ms ({} pictures); {:.1f} pictures/s shown; CPU per picture shown: x11vnc {:.2f} ms, vncviewer "
      "{:.2f} ms\n",
      opt.width, opt.height, p(0.5), p(0.95), g2s.size(), per_s, per_picture(server_ns), per_picture(viewer_ns));
  if (opt.json) {
    fmt::print(
        R"({{"bench":"vnc","size":"{}x{}","g2screen_ms_median":{:.2f},"g2screen_ms_p95":{:.2f},"pictures_shown":{},)"
        R"("shown_per_s":{:.1f},"server_cpu_ms_per_picture":{:.3f},"viewer_cpu_ms_per_picture":{:.3f}}})"
        "\n",
        opt.width, opt.height, p(0.5), p(0.95), g2s.size(), per_s, per_picture(server_ns), per_picture(viewer_ns));
  }
  return 0;
}
