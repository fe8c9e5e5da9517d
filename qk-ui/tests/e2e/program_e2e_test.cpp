// The desktop program end to end, under its own Xvfb display against the local homebase
// (qk-local-homebase) on 127.0.0.1: enrolment and the PIN in the main window, a second desk
// connecting by PIN through the UI commands and receiving the remote picture, closing and
// reopening with and without a tray, starting minimised, and the log file.
//
// The desks run qk-ui-e2e-driver (the program's own entry with a request channel on standard
// input and output) or the `quelmark` program itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "eventually.h"
#include "process.h"
#include "temp_dir.h"
#include "test_homebase_accounts.h"
#include "x11.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qk_e2e::Env;
using qk_e2e::Process;
using qk_test::eventually_blocking;

// The root window's colour: what the host desk captures wherever no window covers the screen.
constexpr unsigned long ROOT_RGB = 0x3a7bd5;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path artifacts() {
  fs::path dir = QK_E2E_ARTIFACTS;
  fs::create_directories(dir);
  return dir;
}

// The display, the local homebase and the tray host shared by every test.
class World {
 public:
  static World& get() {
    static World w;
    return w;
  }

  std::string display;
  std::string homebase;
  std::string spki;
  std::unique_ptr<qk_e2e::XConnection> x;

  ~World() {
    // The display connection goes before the display does.
    stop_tray();
    x.reset();
  }

  // Starts the tray host (an XEmbed system tray) and waits until it owns the tray selection.
  bool start_tray() {
    stop_tray();
    tray_ =
        std::make_unique<Process>("/usr/bin/trayer",
                                  std::vector<std::string>{"--edge", "top", "--align", "right", "--widthtype", "pixel",
                                                           "--width", "120", "--height", "24"},
                                  Env{{"DISPLAY", display}, {"PATH", "/usr/bin:/bin"}, {"HOME", tmp_.path().string()}},
                                  tmp_.path() / "trayer.err");
    return eventually_blocking([&] { return x->tray_owned(); }, 10s, 50ms);
  }
  // The operator's approval of the waiting account requests; true once `name` is approved.
  // The operator approves until `name` is approved. The page says "awaiting approval" as soon
  // as the request is sent, which may be before the homebase holds it, and a signal that
  // finds nothing waiting approves nothing: so it is given again each second.
  bool approve_accounts(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      homebase_->kill(SIGUSR1);
      auto line = homebase_->read_line(1s);
      if (line && *line == "account approved: " + name) return true;
    }
    return false;
  }
  void stop_tray() {
    if (!tray_) return;
    tray_->kill(SIGTERM);
    (void)tray_->wait(10s);
    tray_.reset();
    (void)eventually_blocking([&] { return !x->tray_owned(); }, 5s, 50ms);
  }

 private:
  World() {
    xvfb_ = std::make_unique<Process>(
        "/usr/bin/Xvfb",
        std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1600x900x24", "-nolisten", "tcp", "-noreset"},
        Env{{"PATH", "/usr/bin:/bin"}}, tmp_.path() / "xvfb.err");
    if (auto n = xvfb_->read_line(30s)) display = ":" + *n;
    if (!display.empty()) x = std::make_unique<qk_e2e::XConnection>(display);
    if (!x || !x->ok()) {
      x.reset();
      ADD_FAILURE() << "Xvfb did not start: " << read_file(tmp_.path() / "xvfb.err");
      return;
    }
    x->fill_root(ROOT_RGB);

    homebase_ = std::make_unique<Process>(QK_LOCAL_HOMEBASE, std::vector<std::string>{},
                                          Env{{"PATH", "/usr/bin:/bin"}, {"ASAN_OPTIONS", "detect_leaks=0"}},
                                          tmp_.path() / "homebase.err");
    for (int i = 0; i < 6; ++i) {
      auto line = homebase_->read_line(60s);
      if (!line) break;
      if (line->rfind("QK_HOMEBASE=", 0) == 0) homebase = line->substr(12);
      if (line->rfind("QK_HOMEBASE_SPKI=", 0) == 0) spki = line->substr(17);
      if (*line == "ready") break;
    }
    if (homebase.rfind("127.0.0.1:", 0) != 0 || spki.size() != 64)
      ADD_FAILURE() << "local homebase did not start: " << read_file(tmp_.path() / "homebase.err");
  }

  qk_test::TempDir tmp_{"qk-e2e-world"};
  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<Process> homebase_;
  std::unique_ptr<Process> tray_;
};

// One desk: a home, runtime and data folder of its own, and the program running in them.
class Desk {
 public:
  explicit Desk(std::string name) : name_(std::move(name)) {
    fs::create_directories(home() / ".config");
    fs::create_directories(run_dir());
    ::chmod(run_dir().c_str(), 0700);
  }

  fs::path home() const { return tmp_.path() / "home"; }
  fs::path run_dir() const { return tmp_.path() / "run"; }
  fs::path log_dir() const { return home() / ".config" / "Quelmark" / "logs"; }
  fs::path log_file() const { return log_dir() / "quelmark.log"; }
  fs::path data_dir() const { return tmp_.path() / "data"; }
  std::string log() const { return read_file(log_file()); }

  void write_settings(const std::string& json) {
    fs::create_directories(home() / ".config" / "Quelmark");
    std::ofstream(home() / ".config" / "Quelmark" / "settings.json") << json;
  }

  // Replaces the local homebase's address (a first-run start when it does not parse).
  void set_homebase(std::string text) { homebase_override_ = std::move(text); }
  // One more variable in the program's environment.
  void add_env(std::string name, std::string value) { extra_env_.emplace_back(std::move(name), std::move(value)); }

  Env env() const {
    const World& w = World::get();
    // The homebase is always the local one on 127.0.0.1: the program never dials another.
    Env e{{"PATH", "/usr/bin:/bin"},
          {"HOME", home().string()},
          {"XDG_RUNTIME_DIR", run_dir().string()},
          {"DISPLAY", w.display},
          {"QT_QPA_PLATFORM", "xcb"},
          {"QK_HOMEBASE", homebase_override_.value_or(w.homebase)},
          {"QK_HOMEBASE_SPKI", w.spki},
          {"QK_DATA_DIR", data_dir().string()},
          // The program ends without joining its worker threads, by design.
          {"ASAN_OPTIONS", "detect_leaks=0"}};
    for (const auto& [name, value] : extra_env_) e[name] = value;
    return e;
  }

  // Starts the driver and waits for its "ready" line.
  void start_driver() {
    proc_ = std::make_unique<Process>(QK_E2E_DRIVER, std::vector<std::string>{}, env(), tmp_.path() / "stderr.txt");
    auto line = proc_->read_line(90s);
    ASSERT_TRUE(line) << name_ << " did not start: " << stderr_text();
    ready_ = *line;
    ASSERT_EQ(ready_.rfind("ready ", 0), 0u) << ready_;
  }
  // Starts the program itself (no request channel).
  void start_program() {
    proc_ = std::make_unique<Process>(QK_PROGRAM, std::vector<std::string>{}, env(), tmp_.path() / "stderr.txt");
  }

  bool tray() const { return ready_.find("tray=1") != std::string::npos; }
  bool core() const { return ready_.find("core=1") != std::string::npos; }
  Process& process() { return *proc_; }
  std::string stderr_text() const { return read_file(tmp_.path() / "stderr.txt"); }

  // One request; its answer line ("ok ..." or "err ...").
  std::string ask(const std::string& request) {
    if (!proc_->write_line(request)) return "err the desk has ended";
    for (;;) {
      auto line = proc_->read_line(30s);
      if (!line) return "err no answer";
      if (line->rfind("ok", 0) == 0 || line->rfind("err", 0) == 0) return *line;
    }
  }
  std::string get(const std::string& window, const std::string& property) {
    const std::string a = ask("get " + window + " " + property);
    return a.rfind("ok ", 0) == 0 ? a.substr(3) : a;
  }
  // Polls `what` until `pred` holds for its answer; the last answer.
  std::string wait_for(const std::string& request, const std::function<bool(const std::string&)>& pred,
                       std::chrono::seconds limit) {
    std::string last;
    (void)eventually_blocking(
        [&] {
          last = ask(request);
          return pred(last);
        },
        limit, 200ms);
    return last;
  }
  bool wait_visible(const std::string& window, bool visible, std::chrono::seconds limit = 10s) {
    const std::string want = visible ? "ok true" : "ok false";
    return wait_for(
               "visible " + window, [&](const std::string& a) { return a == want; }, limit) == want;
  }
  // The eight digits of the PIN shown in the main window, once enrolled and online.
  std::string wait_for_pin(std::chrono::seconds limit = 120s) { return wait_for_new_pin("", limit); }
  // A PIN other than `old`, once the main window shows one; empty when none came.
  std::string wait_for_new_pin(const std::string& old, std::chrono::seconds limit = 120s) {
    std::string pin;
    const bool shown = eventually_blocking(
        [&] {
          pin = get("main", "pin");
          // Shown in two groups of four ("1975·2225").
          pin.erase(std::remove_if(pin.begin(), pin.end(), [](char c) { return c < '0' || c > '9'; }), pin.end());
          return pin.size() == 8 && pin != old && get("main", "homebaseOnline") == "true";
        },
        limit, 250ms);
    return shown ? pin : std::string();
  }
  bool wait_log(const std::string& text, std::chrono::seconds limit = 20s) const {
    return eventually_blocking([&] { return log().find(text) != std::string::npos; }, limit, 100ms);
  }

 private:
  std::string name_;
  qk_test::TempDir tmp_{"qk-e2e-desk"};
  std::unique_ptr<Process> proc_;
  std::string ready_;
  std::optional<std::string> homebase_override_;
  std::vector<std::pair<std::string, std::string>> extra_env_;
};

class ProgramE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    World& w = World::get();
    if (!w.x || w.homebase.empty()) GTEST_SKIP() << "no display or no local homebase";
    w.stop_tray();
  }
  void TearDown() override { World::get().stop_tray(); }
};

TEST_F(ProgramE2e, EnrolsShowsThePinLogsTheBannerAndEndsOnCloseWithoutATray) {
  Desk desk("desk");
  desk.start_driver();
  EXPECT_TRUE(desk.core());
  EXPECT_FALSE(desk.tray());
  const std::string pin = desk.wait_for_pin();
  ASSERT_EQ(pin.size(), 8u) << "no PIN shown; main window pin = " << desk.get("main", "pin") << "\n" << desk.log();
  EXPECT_TRUE(desk.wait_visible("main", true));
  EXPECT_EQ(desk.ask("grab main " + (artifacts() / "main-enrolled.png").string()).rfind("ok", 0), 0u);

  // The start banner is the log's first line, then where the log goes.
  const std::string log = desk.log();
  const std::string first = log.substr(0, log.find('\n'));
  EXPECT_NE(first.find(" INFO ThreadId(01) quelmark: Quelmark client version=\"0.1.0\" pid=" +
                       std::to_string(desk.process().pid())),
            std::string::npos)
      << first;
  EXPECT_NE(log.find("quelmark: logging to file path=" + desk.log_file().string()), std::string::npos);
  EXPECT_NE(log.find("enrollment approved"), std::string::npos);

  // Without a tray, closing the main window (close-to-tray is on by default) ends the program.
  EXPECT_EQ(desk.ask("close main"), "ok");
  EXPECT_EQ(desk.process().wait(30s), std::optional<int>(0)) << desk.stderr_text();
  const std::string settings = read_file(desk.home() / ".config" / "Quelmark" / "settings.json");
  EXPECT_NE(settings.find("window_maximized"), std::string::npos) << "window state not saved: " << settings;
}

TEST_F(ProgramE2e, ASecondDeskConnectsByPinAndReceivesTheRemotePicture) {
  Desk host("host"), viewer("viewer");
  host.start_driver();
  viewer.start_driver();
  const std::string pin = host.wait_for_pin();
  ASSERT_EQ(pin.size(), 8u) << host.log();
  ASSERT_EQ(viewer.wait_for_pin().size(), 8u) << viewer.log();

  // The viewer types the host's PIN and connects; the host's operator consents.
  EXPECT_EQ(viewer.ask("call main pinEdited [\"" + pin + "\"]"), "ok");
  EXPECT_EQ(viewer.ask("call main connect [\"" + pin + "\"]"), "ok");
  const std::string consent = host.wait_for(
      "get main consentOpen", [](const std::string& a) { return a == "ok true"; }, 90s);
  ASSERT_EQ(consent, "ok true") << "the host never asked for consent\nhost log:\n"
                                << host.log() << "\nviewer log:\n"
                                << viewer.log();
  EXPECT_EQ(host.ask("grab main " + (artifacts() / "host-consent.png").string()).rfind("ok", 0), 0u);
  EXPECT_EQ(host.ask("call main answerConsent [true, true]"), "ok");

  // The viewer's session window receives the host's screen: mostly the root window's colour.
  const fs::path frame = artifacts() / "viewer-frame.png";
  const std::string got = viewer.wait_for(
      "frame " + frame.string(), [](const std::string& a) { return a.rfind("ok", 0) == 0; }, 90s);
  ASSERT_EQ(got.rfind("ok", 0), 0u) << "no picture reached the session window (" << got << ")\nviewer log:\n"
                                    << viewer.log() << "\nhost log:\n"
                                    << host.log();
  EXPECT_EQ(got, "ok 1600 900");
  EXPECT_TRUE(viewer.wait_visible("session", true));
  EXPECT_EQ(viewer.get("session", "inSession"), "true");
  EXPECT_EQ(viewer.ask("grab session " + (artifacts() / "viewer-session.png").string()).rfind("ok", 0), 0u);
  EXPECT_EQ(viewer.ask("grab main " + (artifacts() / "viewer-main.png").string()).rfind("ok", 0), 0u);
  // The host's screen as the viewer shows it: the root window's colour below the main windows
  // (placed at 60, 30, 1180 x 700), and the windows, not the root, where they are. Both desks
  // share one display, so the picture may already show the viewer's own session window over
  // the main windows, with the root's colour inside it (the stream of that same screen): only
  // the part of the windows the session window leaves free is looked at.
  QImage img(QString::fromStdString(frame.string()));
  ASSERT_FALSE(img.isNull());
  const QRect windows(60, 30, 1180, 700);
  const QRect session_window(std::stoi(viewer.get("session", "x")), std::stoi(viewer.get("session", "y")),
                             std::stoi(viewer.get("session", "width")), std::stoi(viewer.get("session", "height")));
  QRect uncovered = windows;
  if (session_window.intersects(windows)) {
    const QRect right(QPoint(session_window.right() + 1, windows.top()), windows.bottomRight());
    const QRect below(QPoint(windows.left(), session_window.bottom() + 1), windows.bottomRight());
    const auto area = [](const QRect& r) { return r.isValid() ? r.width() * r.height() : 0; };
    uncovered = area(right) >= area(below) ? right : below;
  }
  ASSERT_GE(uncovered.width(), 40) << "the session window covers the main windows";
  ASSERT_GE(uncovered.height(), 40) << "the session window covers the main windows";
  auto share_near = [&img](QRect area, QColor want) {
    int near = 0, total = 0;
    for (int y = area.top(); y <= area.bottom(); y += 8)
      for (int x = area.left(); x <= area.right(); x += 8, ++total) {
        const QColor c = img.pixelColor(x, y);
        near += std::abs(c.red() - want.red()) < 24 && std::abs(c.green() - want.green()) < 24 &&
                std::abs(c.blue() - want.blue()) < 24;
      }
    return total ? double(near) / total : 0.0;
  };
  EXPECT_GT(share_near(QRect(0, 800, 1600, 100), QColor(0x3a, 0x7b, 0xd5)), 0.95) << "root colour below the windows";
  EXPECT_LT(share_near(uncovered, QColor(0x3a, 0x7b, 0xd5)), 0.05) << "the main windows";

  // Input: a click and typing over the picture land on the host's display, as do the key
  // records of the send-keys panel. A probe window on the host's screen, away from both
  // desks' windows, records what arrives and holds the keyboard focus.
  {
    World& w = World::get();
    const int sx = std::stoi(viewer.get("session", "x")), sy = std::stoi(viewer.get("session", "y"));
    const int sw = std::stoi(viewer.get("session", "width")), sh = std::stoi(viewer.get("session", "height"));
    const QRect probe_rect(1300, 760, 250, 120);
    ASSERT_FALSE(QRect(sx, sy, sw, sh).intersects(probe_rect)) << "the session window covers the probe";
    const unsigned long probe =
        w.x->open_probe(probe_rect.x(), probe_rect.y(), probe_rect.width(), probe_rect.height());
    ASSERT_NE(probe, 0u);
    // Where the viewer shows the host's point (1425, 820): the 1600 x 900 picture contained
    // in the stream area, 22 px inside the window.
    const double aw = sw - 44, ah = sh - 44;
    const double s = std::min(float(aw / 1600), float(ah / 900));
    const double ox = 22 + (aw - s * 1600) / 2, oy = 22 + (ah - s * 900) / 2;
    const QPoint target(1425, 820);
    char click[64];
    std::snprintf(click, sizeof click, "click session %.2f %.2f", ox + target.x() * s, oy + target.y() * s);
    EXPECT_EQ(viewer.ask(click), "ok");
    std::vector<qk_e2e::XConnection::InputRecord> got_input;
    auto wait_input = [&](std::size_t n) {
      (void)eventually_blocking(
          [&] {
            for (const auto& r : w.x->probe_events(probe)) got_input.push_back(r);
            return got_input.size() >= n;
          },
          10s, 50ms);
      return std::exchange(got_input, {});
    };
    auto clicks = wait_input(2);
    int px = -1, py = -1;
    w.x->pointer(px, py);
    ASSERT_EQ(clicks.size(), 2u) << "the click never reached the host's display (pointer at " << px << "," << py
                                 << ", asked " << click << ")\nhost log:\n"
                                 << host.log();
    EXPECT_TRUE(!clicks[0].key && clicks[0].pressed && clicks[0].detail == 1);
    EXPECT_TRUE(!clicks[1].key && !clicks[1].pressed && clicks[1].detail == 1);
    EXPECT_NEAR(probe_rect.x() + clicks[0].x, target.x(), 2);
    EXPECT_NEAR(probe_rect.y() + clicks[0].y, target.y(), 2);

    EXPECT_EQ(viewer.ask("type session qk"), "ok");
    auto typed = wait_input(4);
    ASSERT_EQ(typed.size(), 4u) << "typing never reached the host's display\nhost log:\n" << host.log();
    const std::pair<unsigned long, bool> want_typed[] = {{'q', true}, {'q', false}, {'k', true}, {'k', false}};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(typed[i].key);
      EXPECT_EQ(typed[i].detail, want_typed[i].first) << i;
      EXPECT_EQ(typed[i].pressed, want_typed[i].second) << i;
    }

    // Ctrl+Shift+Esc from the panel: the three keys down in order, then up in reverse.
    EXPECT_EQ(viewer.ask("call session sendKeyCombo [0]"), "ok");
    auto combo = wait_input(6);
    ASSERT_EQ(combo.size(), 6u) << "the key combination never reached the host's display\nhost log:\n" << host.log();
    constexpr unsigned long CTRL = 0xffe3, SHIFT = 0xffe1, ESC = 0xff1b;
    const std::pair<unsigned long, bool> want_combo[] = {{CTRL, true}, {SHIFT, true},  {ESC, true},
                                                         {ESC, false}, {SHIFT, false}, {CTRL, false}};
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(combo[i].detail, want_combo[i].first) << i;
      EXPECT_EQ(combo[i].pressed, want_combo[i].second) << i;
    }
    w.x->close_probe(probe);
    EXPECT_EQ(viewer.ask("grab session " + (artifacts() / "viewer-session-after-input.png").string()).rfind("ok", 0),
              0u);
  }

  // Closing the session window ends the outgoing session on both desks.
  EXPECT_EQ(viewer.ask("close session"), "ok");
  EXPECT_TRUE(viewer.wait_visible("session", false, 30s));
  EXPECT_EQ(viewer.wait_for(
                "get main inSession", [](const std::string& a) { return a == "ok false"; }, 30s),
            "ok false");
  EXPECT_EQ(host.wait_for(
                "get main inSession", [](const std::string& a) { return a == "ok false"; }, 60s),
            "ok false");
}

// The dashboard as the user drives it: this reri's PIN on the page, the other desk's PIN
// typed into the connect form and CONNECT pressed, then the live-session card on both desks.
TEST_F(ProgramE2e, TheDashboardConnectsByTheTypedPinAndShowsTheLiveSession) {
  Desk host("dash-host"), viewer("dash-viewer");
  host.start_driver();
  viewer.start_driver();
  const std::string pin = host.wait_for_pin();
  ASSERT_EQ(pin.size(), 8u) << host.log();
  ASSERT_EQ(viewer.wait_for_pin().size(), 8u) << viewer.log();
  auto item = [](Desk& d, const std::string& name, const std::string& prop) {
    return d.ask("item main " + name + " " + prop);
  };
  // This reri's PIN, as the window holds it, in the THIS RERI card; READY while online.
  EXPECT_EQ(item(host, "pinText", "text"), "ok " + host.get("main", "pin"));
  EXPECT_EQ(item(host, "statusBadge", "text"), "ok \"READY\"");
  EXPECT_EQ(item(viewer, "emptyTitle", "text"), "ok \"No saved machines yet\"");

  // A press on the PIN boxes focuses the hidden field; the digits go through the shell into
  // the boxes; a letter is dropped. The field is full of other digits first and the user
  // clicks its first box, erases and types: the field edits where the lit box is, at the end,
  // not where the click landed in the unseen text.
  std::string other = pin;
  for (char& c : other) c = char('0' + (c - '0' + 1) % 10);
  EXPECT_EQ(viewer.ask("click main pinCell0"), "ok");
  EXPECT_EQ(viewer.ask("type main " + other), "ok");
  EXPECT_EQ(viewer.get("main", "pinEntry"), "\"" + other + "\"");
  EXPECT_EQ(viewer.ask("click main pinCell0"), "ok");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(viewer.ask("press main Backspace"), "ok");
  EXPECT_EQ(viewer.get("main", "pinEntry"), "\"\"");
  EXPECT_EQ(viewer.ask("type main " + pin.substr(0, 4) + "x" + pin.substr(4)), "ok");
  EXPECT_EQ(viewer.get("main", "pinEntry"), "\"" + pin + "\"");
  EXPECT_EQ(viewer.get("main", "pinEntryLength"), "8");
  EXPECT_EQ(item(viewer, "pinCell7", "value"), "ok \"" + pin.substr(7) + "\"");
  EXPECT_EQ(item(viewer, "pinField", "text"), "ok \"" + pin + "\"");
  ASSERT_EQ(viewer.ask("click main connectButton"), "ok");
  EXPECT_EQ(item(viewer, "pinHint", "text"), "ok \"Connecting…\"");

  // The request leaves after the animation; the host is asked and allows.
  const std::string consent = host.wait_for(
      "get main consentOpen", [](const std::string& a) { return a == "ok true"; }, 90s);
  ASSERT_EQ(consent, "ok true") << "the host never asked for consent\nhost log:\n"
                                << host.log() << "\nviewer log:\n"
                                << viewer.log();
  EXPECT_EQ(host.ask("call main answerConsent [true, true]"), "ok");

  // The viewer's card: outgoing, the host's name once live, figures once statistics arrive.
  const std::string headline = viewer.wait_for(
      "item main liveHeadline text",
      [](const std::string& a) { return a.rfind("ok \"", 0) == 0 && a != "ok \"\"" && a != "ok \"Establishing…\""; },
      90s);
  ASSERT_EQ(headline.rfind("ok \"", 0), 0u) << "viewer log:\n" << viewer.log() << "\nhost log:\n" << host.log();
  // The headline is the peer's name as the session notice gives it.
  const std::string shown = headline.substr(3);
  EXPECT_NE(viewer.get("main", "liveSessions").find("\"peerName\":" + shown), std::string::npos)
      << headline << " " << viewer.get("main", "liveSessions");
  EXPECT_NE(shown, "\"Establishing…\"");
  EXPECT_EQ(item(viewer, "liveBadge", "text"), "ok \"LIVE · OUTGOING\"");
  EXPECT_EQ(viewer.get("main", "inSession"), "true");
  EXPECT_EQ(item(viewer, "pinHint", "text"), "ok \"the host's 8-digit PIN\"");  // live stops it
  const std::string latency = viewer.wait_for(
      "item main latencyTile value", [](const std::string& a) { return a.rfind("ok \"", 0) == 0 && a != "ok \"—\""; },
      60s);
  EXPECT_NE(latency, "ok \"—\"") << latency;
  // The chart draws a line once two latency samples are in.
  const std::string path = viewer.wait_for(
      "item main mark0 commands", [](const std::string& a) { return a.rfind("ok \"M ", 0) == 0; }, 30s);
  EXPECT_EQ(path.rfind("ok \"M ", 0), 0u) << path;
  EXPECT_EQ(item(viewer, "openButton", "label"), "ok \"OPEN\"");
  EXPECT_EQ(viewer.ask("grab main " + (artifacts() / "viewer-dashboard-live.png").string()).rfind("ok", 0), 0u);

  // The host's card: incoming, no OPEN, its badge says it is being controlled; the send
  // queue figure is the host's, since it sends the video.
  EXPECT_EQ(host.wait_for(
                "item main liveBadge text", [](const std::string& a) { return a == "ok \"LIVE · INCOMING\""; }, 30s),
            "ok \"LIVE · INCOMING\"");
  // The badge follows the control right the session tells once it streams.
  EXPECT_EQ(host.wait_for(
                "item main statusBadge text", [](const std::string& a) { return a == "ok \"BEING CONTROLLED\""; }, 30s),
            "ok \"BEING CONTROLLED\"");
  EXPECT_EQ(item(host, "openButton", "label").rfind("err no element", 0), 0u);
  EXPECT_EQ(
      host.wait_for(
              "item main sendQueueMetric value", [](const std::string& a) { return a.rfind("ok \"", 0) == 0; }, 30s)
          .rfind("ok \"", 0),
      0u);
  EXPECT_EQ(host.ask("grab main " + (artifacts() / "host-dashboard-live.png").string()).rfind("ok", 0), 0u);

  // END SESSION on the viewer's card ends it on both desks and the cards go.
  EXPECT_EQ(viewer.ask("click main endButton"), "ok");
  EXPECT_EQ(viewer.wait_for(
                "get main inSession", [](const std::string& a) { return a == "ok false"; }, 30s),
            "ok false");
  EXPECT_EQ(
      viewer
          .wait_for(
              "item main liveSessionCard visible", [](const std::string& a) { return a.rfind("err", 0) == 0; }, 30s)
          .rfind("err no element", 0),
      0u);
  EXPECT_EQ(host.wait_for(
                "get main liveSessions", [](const std::string& a) { return a == "ok []"; }, 60s),
            "ok []");
}

// The wheel as the display delivers it: Qt names a scroll to the left positive, the remote
// reri counts to the right as positive; a notch is 53 pixels.
TEST_F(ProgramE2e, TheSessionWindowReportsTheDisplaysWheelWithTheRemoteSigns) {
  Desk desk("wheel");
  desk.start_driver();
  EXPECT_EQ(desk.ask("call main showSessionWindow []"), "ok");
  ASSERT_TRUE(desk.wait_visible("session", true));
  // The display's clicks go to it once the X server shows it (the toolkit calls it visible
  // as soon as it asks for that).
  const std::string id = desk.ask("winid session");
  ASSERT_TRUE(id.rfind("ok ", 0) == 0) << id;
  World& w = World::get();
  ASSERT_TRUE(eventually_blocking([&] { return w.x->viewable(std::stoul(id.substr(3))); }));
  const int sx = std::stoi(desk.get("session", "x")), sy = std::stoi(desk.get("session", "y"));
  const int sw = std::stoi(desk.get("session", "width")), sh = std::stoi(desk.get("session", "height"));
  for (unsigned b : {7u, 6u, 4u, 5u}) w.x->click_at(sx + sw / 2, sy + sh / 2, b);
  const std::string want = "ok 53 0;-53 0;0 53;0 -53";
  EXPECT_EQ(desk.wait_for(
                "wheel-log", [&](const std::string& a) { return a == want; }, 10s),
            want);
}

TEST_F(ProgramE2e, WithATrayClosingHidesAndTheTrayMenuShowsAndQuits) {
  ASSERT_TRUE(World::get().start_tray()) << "the tray host did not start";
  Desk desk("desk");
  desk.start_driver();
  ASSERT_TRUE(desk.tray());
  EXPECT_TRUE(desk.wait_log("quelmark::tray: system tray installed"));
  EXPECT_TRUE(desk.wait_visible("main", true));
  EXPECT_EQ(desk.ask("screen " + (artifacts() / "desktop-with-tray.png").string()).rfind("ok", 0), 0u);

  EXPECT_EQ(desk.ask("close main"), "ok");
  EXPECT_TRUE(desk.wait_visible("main", false));
  // A second in which the program must NOT quit: nothing to wait for, so a bounded time.
  EXPECT_EQ(desk.process().wait(1s), std::nullopt) << "closing the window with a tray quit the program";

  EXPECT_EQ(desk.ask("tray-choose Show Quelmark"), "ok");
  EXPECT_TRUE(desk.wait_visible("main", true));

  // A right click on the icon shows the window too (and opens the menu).
  EXPECT_EQ(desk.ask("close main"), "ok");
  EXPECT_TRUE(desk.wait_visible("main", false));
  const std::string where = desk.ask("tray-geometry");
  int x = 0, y = 0, width = 0, height = 0;
  ASSERT_EQ(std::sscanf(where.c_str(), "ok %d %d %d %d", &x, &y, &width, &height), 4) << where;
  ASSERT_GT(width, 0) << where;
  World::get().x->click_at(x + width / 2, y + height / 2, 3);
  EXPECT_TRUE(desk.wait_visible("main", true)) << "a right click on the tray icon did not show the window";

  EXPECT_EQ(desk.ask("tray-choose Quit"), "ok");
  EXPECT_EQ(desk.process().wait(30s), std::optional<int>(0)) << desk.stderr_text();
}

TEST_F(ProgramE2e, StartMinimisedWaitsInTheTrayAndIsIgnoredWithoutOne) {
  {
    ASSERT_TRUE(World::get().start_tray());
    Desk desk("minimised");
    desk.write_settings(R"({"start_minimized": true})");
    desk.start_driver();
    ASSERT_TRUE(desk.tray());
    EXPECT_TRUE(desk.wait_log("quelmark: starting minimised to the tray"));
    // A second in which the window must NOT show: nothing to wait for, so a bounded time.
    EXPECT_FALSE(desk.wait_visible("main", true, 1s)) << "a desk started minimised showed its window";
    EXPECT_EQ(desk.get("main", "startMinimized"), "true");
    EXPECT_EQ(desk.ask("tray-choose Show Quelmark"), "ok");
    EXPECT_TRUE(desk.wait_visible("main", true));
    World::get().stop_tray();
  }
  Desk desk("no-tray");
  desk.write_settings(R"({"start_minimized": true})");
  desk.start_driver();
  EXPECT_FALSE(desk.tray());
  EXPECT_TRUE(desk.wait_visible("main", true));
  EXPECT_TRUE(
      desk.wait_log("WARN ThreadId(01) quelmark: start-minimised ignored: no system tray to restore the window from"));
}

TEST_F(ProgramE2e, AHomebaseGivenByHostNameGivesTheSetupPanelAndNoClientCore) {
  Desk desk("first-run");
  desk.set_homebase("localhost:4433");
  desk.start_driver();
  EXPECT_FALSE(desk.core());
  EXPECT_TRUE(desk.wait_visible("main", true));
  EXPECT_EQ(desk.get("main", "setupNeeded"), "true");
  EXPECT_NE(desk.get("main", "setupMessage"), "\"\"");
  EXPECT_EQ(desk.ask("grab main " + (artifacts() / "main-first-run.png").string()).rfind("ok", 0), 0u);
  EXPECT_EQ(desk.log().find("qk_client_core"), std::string::npos) << desk.log();
  EXPECT_EQ(desk.ask("close main"), "ok");
  EXPECT_EQ(desk.process().wait(30s), std::optional<int>(0)) << desk.stderr_text();
}

TEST_F(ProgramE2e, ABrokenCaOrKnownDesksFileIsToldAtStartByNameAndKept) {
  Desk desk("desk");
  desk.start_driver();
  ASSERT_EQ(desk.wait_for_pin().size(), 8u) << desk.log();
  EXPECT_EQ(desk.ask("close main"), "ok");
  ASSERT_EQ(desk.process().wait(30s), std::optional<int>(0)) << desk.stderr_text();

  struct Case {
    const char* file;
    std::function<std::string(const std::string&)> broken;  // from the file's good content
    std::string what;                                       // in the banner after the path
  };
  const std::vector<Case> cases = {
      {"ca-intermediate.der", [](const std::string& good) { return good.substr(0, good.size() / 2); }, " is malformed"},
      {"ca-root.der", [](const std::string&) { return std::string(); }, " is malformed"},
      {"known_desks.json", [](const std::string&) { return std::string("{\"7\": \"ab"); },
       ": known_desks.json is malformed: not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path file = desk.data_dir() / c.file;
    const std::string good = fs::exists(file) ? read_file(file) : std::string();
    const std::string broken = c.broken(good);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << broken;

    desk.start_driver();
    const std::string banner = desk.wait_for(
        "get main bannerText", [](const std::string& a) { return a.find("enroll: ") != std::string::npos; }, 60s);
    EXPECT_NE(banner.find(file.string() + c.what), std::string::npos) << banner;
    EXPECT_EQ(desk.get("main", "bannerVisible"), "true");
    EXPECT_EQ(desk.get("main", "pin").find_first_of("0123456789"), std::string::npos) << "a PIN no viewer can use";
    EXPECT_EQ(desk.ask("close main"), "ok");
    ASSERT_EQ(desk.process().wait(30s), std::optional<int>(0)) << desk.stderr_text();
    EXPECT_EQ(read_file(file), broken) << "the file was changed";
    if (good.empty())
      fs::remove(file);
    else
      std::ofstream(file, std::ios::binary | std::ios::trunc) << good;
  }
}

TEST_F(ProgramE2e, TheProgramRotatesAFullLogFileOnceAtStart) {
  for (const std::uintmax_t size : {std::uintmax_t{8'388'607}, std::uintmax_t{8'388'608}}) {
    SCOPED_TRACE(size);
    Desk desk("log");
    fs::create_directories(desk.log_dir());
    fs::resize_file((std::ofstream(desk.log_file()), desk.log_file()), size);
    std::ofstream(desk.log_dir() / "quelmark.log.1") << "an older log\n";
    desk.start_program();
    const bool rotates = size >= 8'388'608;
    std::string fresh;
    (void)eventually_blocking(
        [&] {
          std::error_code ec;
          const auto now = fs::file_size(desk.log_file(), ec);
          if (ec || (rotates ? now >= size : now <= size)) return false;
          fresh = desk.log();
          return fresh.find("logging to file") != std::string::npos;
        },
        60s, 100ms);
    desk.process().kill(SIGTERM);
    (void)desk.process().wait(30s);
    if (rotates) {
      EXPECT_EQ(fs::file_size(desk.log_dir() / "quelmark.log.1"), size);
      // The new file starts with the banner.
      EXPECT_NE(fresh.substr(0, fresh.find('\n')).find("quelmark: Quelmark client version=\"0.1.0\" pid="),
                std::string::npos)
          << fresh.substr(0, 200);
    } else {
      EXPECT_EQ(read_file(desk.log_dir() / "quelmark.log.1"), "an older log\n");
      EXPECT_GT(fs::file_size(desk.log_file()), size);
      EXPECT_NE(fresh.find("Quelmark client version="), std::string::npos);
    }
  }
}

// ---- The host's consent prompt and the key-changed alert, between two desks ----------------

bool is_ok(const std::string& answer) { return answer.rfind("ok", 0) == 0; }

// The viewer types the host's PIN and connects; true once the host shows the consent dialog.
bool ask_host(Desk& host, Desk& viewer) {
  const std::string pin = host.wait_for_pin();
  if (pin.size() != 8) return false;
  if (viewer.ask("call main connect [\"" + pin + "\"]") != "ok") return false;
  return host.wait_for(
             "get main consentOpen", [](const std::string& a) { return a == "ok true"; }, 90s) == "ok true";
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// True once the viewer has seen its `n`-th refusal; its banner then tells why.
bool refused(Desk& viewer, std::size_t n) {
  return eventually_blocking([&] { return count_of(viewer.log(), "session ended reason=Denied") >= n; }, 60s, 200ms);
}

// Whether the host's main window lists an incoming session (`on`) or none, within a minute.
bool hosting(Desk& host, bool on) {
  const std::string want = on ? "\"incoming\":1" : "\"incoming\":0";
  return host.wait_for(
                 "get main sessionFlags", [&](const std::string& a) { return a.find(want) != std::string::npos; }, 60s)
             .find(want) != std::string::npos;
}

// The fingerprint the desk's device certificate has, as its enrolment logged it.
std::string device_fingerprint(Desk& desk) {
  const std::string log = desk.log();
  const std::string key =
      "device fingerprint (admin approves with: qk-homebase admin approve <fingerprint>) fingerprint=\"";
  const auto at = log.find(key);
  return at == std::string::npos ? std::string() : log.substr(at + key.size(), 64);
}

// The reri id the desk was given at enrolment, in its display form ("100 000 002").
std::string enrolled_id(Desk& desk) {
  const std::string log = desk.log();
  const std::string key = "enrollment approved reri_id=\"";
  const auto at = log.find(key);
  if (at == std::string::npos) return {};
  return log.substr(at + key.size(), log.find('"', at + key.size()) - at - key.size());
}

// This machine's name as the program reads it (the desks run without HOSTNAME set).
std::string machine_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

TEST_F(ProgramE2e, TheHostsConsentDialogDeniesTimesOutAndAllows) {
  Desk host("host"), viewer("viewer");
  host.start_driver();
  viewer.start_driver();
  ASSERT_EQ(host.wait_for_pin().size(), 8u) << host.log();
  ASSERT_EQ(viewer.wait_for_pin().size(), 8u) << viewer.log();

  // First request: who asks, from which reri, with which key, newly pinned. Deny refuses it.
  ASSERT_TRUE(ask_host(host, viewer)) << "no consent dialog\nhost log:\n"
                                      << host.log() << "\nviewer log:\n"
                                      << viewer.log();
  // The viewer's id, key and the name it announces, as its enrolment gave them.
  const std::string id = enrolled_id(viewer);
  std::string digits = id;
  digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
  ASSERT_EQ(id.size(), 11u) << viewer.log();
  // The viewer's machine name, as its enrolment gave it to the homebase.
  EXPECT_EQ(host.get("main", "consentRequest"), R"({"fingerprint":")" + device_fingerprint(viewer) +
                                                    R"(","firstContact":true,"reriId":")" + id + R"(","viewerName":")" +
                                                    machine_name() + R"("})");
  EXPECT_EQ(host.get("main", "visible"), "true");
  EXPECT_TRUE(is_ok(host.ask("grab main " + (artifacts() / "consent-first-contact.png").string())));
  EXPECT_TRUE(is_ok(host.ask("click main consentDenyArea")));
  EXPECT_EQ(host.get("main", "consentOpen"), "false");
  EXPECT_TRUE(refused(viewer, 1)) << viewer.log();
  EXPECT_EQ(viewer.get("main", "bannerText"), "\"The host declined the connection.\"");
  EXPECT_EQ(viewer.get("main", "inSession"), "false");
  EXPECT_TRUE(host.wait_log("consent denied (or timed out) — rejecting session"));

  // Second request: the viewer's key is recognised now. Left unanswered, the countdown
  // (red from 10 s down) closes the dialog and the host refuses.
  ASSERT_TRUE(ask_host(host, viewer)) << host.log();
  const auto opened = std::chrono::steady_clock::now();
  EXPECT_NE(host.get("main", "consentRequest").find("\"firstContact\":false"), std::string::npos);
  const std::string low = host.wait_for(
      "get main consentSecondsLeft", [](const std::string& a) { return a == "ok 9" || a == "ok 8"; }, 40s);
  EXPECT_TRUE(low == "ok 9" || low == "ok 8") << low;
  EXPECT_TRUE(is_ok(host.ask("grab main " + (artifacts() / "consent-countdown.png").string())));
  EXPECT_EQ(host.wait_for(
                "get main consentOpen", [](const std::string& a) { return a == "ok false"; }, 30s),
            "ok false");
  const auto open_for = std::chrono::steady_clock::now() - opened;
  EXPECT_GT(open_for, 25s);
  EXPECT_LT(open_for, 40s);
  EXPECT_TRUE(refused(viewer, 2)) << viewer.log();
  EXPECT_EQ(viewer.get("main", "inSession"), "false");

  // Third request: Allow, with the control switch left on, starts the session on both desks.
  ASSERT_TRUE(ask_host(host, viewer)) << host.log();
  EXPECT_EQ(host.get("main", "consentSecondsLeft"), "30");
  EXPECT_TRUE(is_ok(host.ask("grab main " + (artifacts() / "consent-recognised.png").string())));
  EXPECT_TRUE(is_ok(host.ask("click main consentAllow")));
  EXPECT_EQ(host.get("main", "consentOpen"), "false");
  EXPECT_EQ(viewer.wait_for(
                "get main inSession", [](const std::string& a) { return a == "ok true"; }, 60s),
            "ok true")
      << viewer.log();
  EXPECT_TRUE(hosting(host, true)) << host.log();
  EXPECT_TRUE(viewer.wait_visible("session", true, 30s));
  EXPECT_EQ(viewer.ask("close session"), "ok");
  EXPECT_TRUE(hosting(host, false));
}

TEST_F(ProgramE2e, AHostWhoseKeyChangedIsRefusedWithTheAlert) {
  Desk host("host"), viewer("viewer");
  host.start_driver();
  viewer.start_driver();
  ASSERT_EQ(host.wait_for_pin().size(), 8u) << host.log();
  ASSERT_EQ(viewer.wait_for_pin().size(), 8u) << viewer.log();

  // A first session pins the host's key on the viewer.
  const std::string first_pin = host.wait_for_pin();
  ASSERT_TRUE(ask_host(host, viewer)) << host.log();
  EXPECT_TRUE(is_ok(host.ask("click main consentAllow")));
  const std::string live = viewer.wait_for(
      "get main sessionPeerId", [](const std::string& a) { return a.size() > 5; }, 60s);
  ASSERT_EQ(viewer.wait_for(
                "get main inSession", [](const std::string& a) { return a == "ok true"; }, 60s),
            "ok true");
  EXPECT_EQ(viewer.ask("close session"), "ok");
  ASSERT_EQ(viewer.wait_for(
                "get main inSession", [](const std::string& a) { return a == "ok false"; }, 60s),
            "ok false");
  ASSERT_TRUE(hosting(host, false));

  // The host now presents another key than the one pinned: the pinned record says so.
  const fs::path known = viewer.data_dir() / "known_desks.json";
  std::string pinned = read_file(known);
  const auto colon = pinned.find(':');
  const auto quote = colon == std::string::npos ? colon : pinned.find('"', colon);
  ASSERT_NE(quote, std::string::npos) << pinned;
  pinned.replace(quote + 1, 64, std::string(64, 'e'));
  std::ofstream(known, std::ios::trunc) << pinned;

  // The host shows a new PIN after a session.
  const std::string pin = host.wait_for_new_pin(first_pin);
  ASSERT_EQ(pin.size(), 8u);
  ASSERT_NE(pin, first_pin);
  EXPECT_EQ(viewer.ask("call main connect [\"" + pin + "\"]"), "ok");
  EXPECT_EQ(viewer.wait_for(
                "get main keyChangedOpen", [](const std::string& a) { return a == "ok true"; }, 60s),
            "ok true")
      << viewer.log();
  EXPECT_EQ("ok " + viewer.get("main", "keyChangedReriId"), live) << "the alert names the host";
  EXPECT_TRUE(is_ok(viewer.ask("grab main " + (artifacts() / "key-changed.png").string())));
  EXPECT_EQ(viewer.get("main", "inSession"), "false");
  EXPECT_EQ(host.get("main", "consentOpen"), "false") << "the refused host never asked its operator";
  // A click beside the card changes nothing; Dismiss closes the alert.
  EXPECT_TRUE(is_ok(viewer.ask("click main keyChangedBlocker")));
  EXPECT_EQ(viewer.get("main", "keyChangedOpen"), "true");
  EXPECT_TRUE(is_ok(viewer.ask("click main keyChangedDismiss")));
  EXPECT_EQ(viewer.get("main", "keyChangedOpen"), "false");
  EXPECT_EQ(read_file(known), pinned) << "the pinned record is kept";
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The JSON string answer of "get" without its quotes.
std::string unquoted(std::string a) {
  if (a.size() >= 2 && a.front() == '"' && a.back() == '"') return a.substr(1, a.size() - 2);
  return a;
}

bool answered(Desk& desk, const std::string& request, const std::string& want, std::chrono::seconds limit = 30s) {
  return desk.wait_for(
             request, [&](const std::string& a) { return a == want; }, limit) == want;
}

// The viewer's unattended-access prompt against a host with unattended access on: Cancel gives
// the attempt up at once on both desks; left unanswered, the prompt goes when the host stops
// waiting; the password typed into the prompt admits the viewer, and the host's main window
// (no tray here) tells of the session.
TEST_F(ProgramE2e, TheUnattendedPromptCancelsTheAttemptOrConnectsWithThePassword) {
  Desk host("host"), viewer("viewer");
  host.start_driver();
  viewer.start_driver();
  ASSERT_EQ(host.wait_for_pin().size(), 8u) << host.log();
  ASSERT_EQ(viewer.wait_for_pin().size(), 8u) << viewer.log();
  const std::string password = "correct horse battery";
  EXPECT_EQ(host.ask("call main setUnattendedPassword [\"" + password + "\", \"" + password + "\"]"), "ok");
  // "Tell me when one starts" on; this desk has no tray.
  EXPECT_EQ(host.ask("call main unattendedSettingsChanged [4, true, false, true, \"\"]"), "ok");
  EXPECT_EQ(host.get("main", "unattendedPasswordError"), "\"\"");
  // The password is hashed off the service's thread, then handed to the host; a new PIN,
  // asked for after that and handed over behind it, shows the host holds the password.
  ASSERT_TRUE(host.wait_log("unattended password stored", 60s)) << host.log();
  const std::string before = host.wait_for_pin();
  EXPECT_EQ(host.ask("call main requestNewPin []"), "ok");
  std::string pin = host.wait_for_new_pin(before);
  ASSERT_EQ(pin.size(), 8u) << host.log();
  EXPECT_EQ(viewer.ask("call main connect [\"" + pin + "\"]"), "ok");
  ASSERT_EQ(viewer.wait_for(
                "get main unattendedPromptOpen", [](const std::string& a) { return a == "ok true"; }, 60s),
            "ok true")
      << viewer.log() << host.log();
  EXPECT_EQ(viewer.get("main", "unattendedNeedsCode"), "false");
  EXPECT_EQ(host.get("main", "consentOpen"), "false") << "no consent is asked on the unattended path";
  EXPECT_EQ(viewer.ask("item main unattendedPassword inputFocused"), "ok true") << "the password field has the focus";
  EXPECT_TRUE(is_ok(viewer.ask("grab main " + (artifacts() / "unattended-prompt.png").string())));
  const auto cancelled = std::chrono::steady_clock::now();
  EXPECT_TRUE(is_ok(viewer.ask("click main unattendedCancel")));
  EXPECT_EQ(viewer.get("main", "unattendedPromptOpen"), "false");
  EXPECT_TRUE(host.wait_log("consent denied (or timed out) — rejecting session", 25s)) << host.log();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 20s) << "the host waited out its 30 s";

  // Left unanswered, the prompt goes when the host's wait runs out and refuses the attempt.
  pin = host.wait_for_pin();
  const std::size_t refusals = count_of(host.log(), "consent denied (or timed out) — rejecting session");
  EXPECT_EQ(viewer.ask("call main connect [\"" + pin + "\"]"), "ok");
  ASSERT_EQ(viewer.wait_for(
                "get main unattendedPromptOpen", [](const std::string& a) { return a == "ok true"; }, 60s),
            "ok true")
      << viewer.log();
  ASSERT_EQ(viewer.wait_for(
                "get main unattendedPromptOpen", [](const std::string& a) { return a == "ok false"; }, 90s),
            "ok false")
      << "the prompt outlived its attempt\n"
      << viewer.log();
  EXPECT_EQ(count_of(host.log(), "consent denied (or timed out) — rejecting session"), refusals + 1) << host.log();
  EXPECT_EQ(viewer.get("main", "bannerVisible"), "true");
  EXPECT_TRUE(is_ok(viewer.ask("grab main " + (artifacts() / "unattended-prompt-gone.png").string())));

  pin = host.wait_for_pin();
  EXPECT_EQ(viewer.ask("call main connect [\"" + pin + "\"]"), "ok");
  ASSERT_EQ(viewer.wait_for(
                "get main unattendedPromptOpen", [](const std::string& a) { return a == "ok true"; }, 60s),
            "ok true")
      << viewer.log();
  EXPECT_TRUE(is_ok(viewer.ask("click main unattendedPassword")));
  EXPECT_EQ(viewer.ask("keys main " + password), "ok");
  EXPECT_TRUE(is_ok(viewer.ask("grab main " + (artifacts() / "unattended-typed.png").string())));
  EXPECT_TRUE(is_ok(viewer.ask("click main unattendedConnect")));
  EXPECT_EQ(viewer.get("main", "unattendedPromptOpen"), "false");
  EXPECT_EQ(viewer.wait_for(
                "get main inSession", [](const std::string& a) { return a == "ok true"; }, 60s),
            "ok true")
      << viewer.log() << host.log();
  EXPECT_TRUE(hosting(host, true));
  // Without a tray the host's main window tells of the session, naming the viewer.
  const std::string viewer_name = unquoted(viewer.get("main", "reriName"));
  ASSERT_TRUE(answered(host, "get main unattendedNoticeVisible", "ok true")) << host.log();
  const std::string notice = host.get("main", "unattendedNoticeText");
  EXPECT_NE(notice.find(viewer_name + " (Reri "), std::string::npos) << notice;
  EXPECT_NE(notice.find("connected by unattended access."), std::string::npos) << notice;
  EXPECT_TRUE(is_ok(host.ask("grab main " + (artifacts() / "unattended-notice.png").string())));
  EXPECT_EQ(viewer.ask("close session"), "ok");
  EXPECT_TRUE(hosting(host, false));
  EXPECT_EQ(host.get("main", "unattendedNoticeVisible"), "true") << "the notice stays for a user who was away";
  EXPECT_TRUE(is_ok(host.ask("click main unattendedNoticeClose")));
  EXPECT_EQ(host.get("main", "unattendedNoticeVisible"), "false");
}

// With a code required: the prompt answered with the keyboard alone (the password field has the
// focus, Tab goes to the code field, Return connects), and the host's user, on a desktop with a
// tray, learns of the session from a tray message naming the viewer.
TEST_F(ProgramE2e, TheUnattendedPromptTakesTheKeyboardAndTheTrayTellsOfTheSession) {
  ASSERT_TRUE(World::get().start_tray());
  Desk host("host"), viewer("viewer");
  host.start_driver();
  viewer.start_driver();
  ASSERT_TRUE(host.tray());
  ASSERT_EQ(host.wait_for_pin().size(), 8u) << host.log();
  ASSERT_EQ(viewer.wait_for_pin().size(), 8u) << viewer.log();
  const std::string password = "correct horse battery";
  EXPECT_EQ(host.ask("call main setUnattendedPassword [\"" + password + "\", \"" + password + "\"]"), "ok");
  EXPECT_EQ(host.ask("call main unattendedSettingsChanged [4, true, true, true, \"\"]"), "ok");
  ASSERT_TRUE(host.wait_log("unattended password stored", 60s)) << host.log();
  // The code secret, shown once for the authenticator.
  ASSERT_TRUE(answered(host, "get main totpUnattended", "ok true", 60s)) << host.log();
  const std::string secret = unquoted(host.get("main", "totpSecret"));
  ASSERT_GE(secret.size(), 16u);
  ASSERT_TRUE(is_ok(host.ask("click main accountCloseArea")));
  const std::string before = host.wait_for_pin();
  EXPECT_EQ(host.ask("call main requestNewPin []"), "ok");
  const std::string pin = host.wait_for_new_pin(before);
  ASSERT_EQ(pin.size(), 8u) << host.log();

  EXPECT_EQ(viewer.ask("call main connect [\"" + pin + "\"]"), "ok");
  ASSERT_TRUE(answered(viewer, "get main unattendedPromptOpen", "ok true", 60s)) << viewer.log() << host.log();
  EXPECT_EQ(viewer.get("main", "unattendedNeedsCode"), "true");
  EXPECT_EQ(viewer.ask("item main unattendedPassword inputFocused"), "ok true");
  EXPECT_EQ(viewer.ask("keys main " + password), "ok");
  EXPECT_EQ(viewer.ask("press main Tab"), "ok");
  EXPECT_EQ(viewer.ask("item main unattendedCode inputFocused"), "ok true");
  const auto code = qk_test::TestAccounts::code_for(secret, unix_now());
  ASSERT_TRUE(code);
  EXPECT_EQ(viewer.ask("keys main " + *code), "ok");
  EXPECT_EQ(viewer.ask("item main unattendedPassword text"), "ok \"" + password + "\"");
  EXPECT_EQ(viewer.ask("item main unattendedCode text"), "ok \"" + *code + "\"");
  EXPECT_TRUE(is_ok(viewer.ask("grab main " + (artifacts() / "unattended-prompt-code.png").string())));
  EXPECT_EQ(viewer.ask("press main Return"), "ok");
  EXPECT_EQ(viewer.get("main", "unattendedPromptOpen"), "false");
  ASSERT_TRUE(answered(viewer, "get main inSession", "ok true", 60s)) << viewer.log() << host.log();
  EXPECT_TRUE(hosting(host, true));

  // The tray says it; the main window has no notice of its own then.
  const std::string viewer_name = unquoted(viewer.get("main", "reriName"));
  const std::string messages = host.wait_for(
      "tray-messages", [&](const std::string& a) { return a.find(viewer_name + " (Reri ") != std::string::npos; }, 30s);
  EXPECT_NE(messages.find("Unattended session started | " + viewer_name + " (Reri "), std::string::npos) << messages;
  EXPECT_NE(messages.find("connected by unattended access."), std::string::npos) << messages;
  EXPECT_TRUE(is_ok(host.ask("screen " + (artifacts() / "unattended-tray-message.png").string())));
  EXPECT_EQ(host.get("main", "unattendedNoticeVisible"), "false");
  EXPECT_EQ(viewer.ask("close session"), "ok");
  EXPECT_TRUE(hosting(host, false));
}

// ---- accounts and saved machines -------------------------------------------------------

// An account for `desk` through its account screens: requested, approved by the operator,
// the one-time code set up from the secret shown, signed in with a code. Grabs each screen when
// `prefix` is given.
void sign_up_and_in(Desk& desk, const std::string& name, const std::string& password, const std::string& prefix) {
  auto grab = [&](const std::string& what) {
    if (!prefix.empty()) {
      EXPECT_TRUE(is_ok(desk.ask("grab main " + (artifacts() / (prefix + what + ".png")).string())));
    }
  };
  ASSERT_EQ(desk.ask("call main showAccount []"), "ok");
  ASSERT_TRUE(answered(desk, "get main accountOpen", "ok true"));
  grab("sign-in");
  ASSERT_TRUE(is_ok(desk.ask("click main signInCreateLink")));
  ASSERT_TRUE(is_ok(desk.ask("click main createUsername")));
  EXPECT_EQ(desk.ask("keys main " + name), "ok");
  ASSERT_TRUE(is_ok(desk.ask("click main createPassword")));
  EXPECT_EQ(desk.ask("keys main " + password), "ok");
  grab("create");
  ASSERT_TRUE(is_ok(desk.ask("click main createSubmit")));
  ASSERT_TRUE(answered(desk, "get main accountAwaitingApproval", "ok true"));
  grab("awaiting");
  ASSERT_TRUE(World::get().approve_accounts(name));
  // Still waiting: the answer to the request kept the notice.
  EXPECT_EQ(desk.get("main", "accountAwaitingApproval"), "true");
  ASSERT_TRUE(is_ok(desk.ask("click main awaitingBack")));
  ASSERT_TRUE(is_ok(desk.ask("click main signInUsername")));
  EXPECT_EQ(desk.ask("keys main " + name), "ok");
  ASSERT_TRUE(is_ok(desk.ask("click main signInPassword")));
  EXPECT_EQ(desk.ask("keys main " + password), "ok");
  ASSERT_TRUE(is_ok(desk.ask("click main signInSubmit")));
  ASSERT_TRUE(answered(desk, "get main totpEnrolling", "ok true")) << desk.log();
  grab("two-factor");
  const std::string secret = unquoted(desk.get("main", "totpSecret"));
  ASSERT_GE(secret.size(), 16u);
  const auto now = unix_now();
  const auto code = qk_test::TestAccounts::code_for(secret, now);
  ASSERT_TRUE(code);
  ASSERT_TRUE(is_ok(desk.ask("click main enrolCode")));
  EXPECT_EQ(desk.ask("keys main " + *code), "ok");
  ASSERT_TRUE(is_ok(desk.ask("click main enrolSubmit")));
  EXPECT_EQ(desk.get("main", "totpSecret"), "\"\"");  // gone from the screen at once
  ASSERT_TRUE(answered(desk, "get main totpEnrolling", "ok false"));
  // Back on the sign-in form, the password still typed: a newer code signs in.
  const auto next = qk_test::TestAccounts::code_for(secret, now + 30);
  ASSERT_TRUE(next);
  ASSERT_TRUE(is_ok(desk.ask("click main signInCode")));
  EXPECT_EQ(desk.ask("keys main " + *next), "ok");
  ASSERT_TRUE(is_ok(desk.ask("click main signInSubmit")));
  ASSERT_TRUE(answered(desk, "get main signedIn", "ok true")) << desk.log();
  EXPECT_EQ(desk.get("main", "accountName"), "\"" + name + "\"");
  grab("profile");
  ASSERT_TRUE(is_ok(desk.ask("click main accountCloseArea")));
  ASSERT_TRUE(answered(desk, "get main accountOpen", "ok false"));
}

TEST_F(ProgramE2e, TwoSignedInDesksSaveThePeerConnectFromTheRowAndForgetIt) {
  Desk host("host"), viewer("viewer");
  host.start_driver();
  viewer.start_driver();
  ASSERT_TRUE(host.core() && viewer.core());
  const std::string pin = host.wait_for_pin();
  ASSERT_EQ(pin.size(), 8u) << host.log();
  ASSERT_EQ(viewer.wait_for_pin().size(), 8u) << viewer.log();
  sign_up_and_in(viewer, "viewerada", "correcthorsebattery", "account-");
  sign_up_and_in(host, "hostbob", "batterystaplehorse", "");

  // Signed in, nothing saved, no session yet: the empty state.
  ASSERT_EQ(viewer.ask("call main showMachines []"), "ok");
  EXPECT_TRUE(is_ok(viewer.ask("grab main " + (artifacts() / "machines-empty.png").string())));

  EXPECT_EQ(viewer.ask("call main pinEdited [\"" + pin + "\"]"), "ok");
  EXPECT_EQ(viewer.ask("call main connect [\"" + pin + "\"]"), "ok");
  ASSERT_TRUE(answered(host, "get main consentOpen", "ok true", 60s)) << host.log();
  EXPECT_EQ(host.ask("call main answerConsent [true, true]"), "ok");
  ASSERT_TRUE(answered(viewer, "get main inSession", "ok true", 60s)) << viewer.log();
  const std::string peer_id = unquoted(viewer.get("main", "sessionPeerId"));
  const std::string peer_decimal = unquoted(viewer.get("main", "sessionPeerIdDecimal"));
  EXPECT_EQ(peer_id.size(), 11u);
  EXPECT_FALSE(peer_decimal.empty());

  // The save card offers the peer; SAVE lists it on the page and on the dashboard.
  EXPECT_EQ(viewer.ask("call main showMachines []"), "ok");
  ASSERT_TRUE(is_ok(viewer.ask("click main saveLabelInput")));
  EXPECT_EQ(viewer.ask("keys main Studio"), "ok");
  EXPECT_TRUE(is_ok(viewer.ask("grab main " + (artifacts() / "machines-save-card.png").string())));
  ASSERT_TRUE(is_ok(viewer.ask("click main saveButton")));
  const std::string listed = viewer.wait_for(
      "get main savedConnections", [](const std::string& a) { return a.find("Studio") != std::string::npos; }, 30s);
  ASSERT_NE(listed.find("Studio"), std::string::npos) << listed << viewer.log();
  EXPECT_NE(listed.find("\"reriIdDecimal\":\"" + peer_decimal + "\""), std::string::npos) << listed;
  EXPECT_NE(viewer.get("main", "machinesPreview").find("Studio"), std::string::npos);
  ASSERT_TRUE(answered(viewer, "get main savedConnections", listed));
  EXPECT_TRUE(answered(viewer, "item main rowName text", "ok \"Studio\""));  // the row is on the page
  EXPECT_TRUE(is_ok(viewer.ask("grab main " + (artifacts() / "machines-listed.png").string())));

  // The session ends; CONNECT on the row makes the peer the dashboard's target, PIN cleared.
  EXPECT_EQ(viewer.ask("close session"), "ok");
  ASSERT_TRUE(answered(viewer, "get main inSession", "ok false", 60s));
  EXPECT_EQ(viewer.ask("call main showMachines []"), "ok");
  ASSERT_TRUE(is_ok(viewer.ask("click main rowConnect")));
  EXPECT_EQ(viewer.get("main", "currentPage"), "0");
  EXPECT_EQ(viewer.get("main", "connectTargetName"), "\"Studio\"");
  EXPECT_EQ(viewer.get("main", "pinEntry"), "\"\"");
  EXPECT_EQ(viewer.get("main", "pinEntryCells"), "[\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"]");
  EXPECT_TRUE(is_ok(viewer.ask("grab main " + (artifacts() / "dashboard-target.png").string())));

  // Forget it: the list empties.
  EXPECT_EQ(viewer.ask("call main showMachines []"), "ok");
  ASSERT_TRUE(is_ok(viewer.ask("click main rowDelete")));
  ASSERT_TRUE(answered(viewer, "get main savedConnections", "ok []", 30s)) << viewer.log();
  EXPECT_EQ(viewer.get("main", "machinesPreview"), "[]");

  // Sign out from the profile: the form comes back empty of secrets.
  EXPECT_EQ(viewer.ask("call main showAccount []"), "ok");
  ASSERT_TRUE(is_ok(viewer.ask("click main profileLogOut")));
  ASSERT_TRUE(answered(viewer, "get main signedIn", "ok false", 30s));
  EXPECT_TRUE(is_ok(viewer.ask("grab main " + (artifacts() / "account-signed-out.png").string())));
}

// ---- remote control a user can trust ---------------------------------------------------

bool ok_true(const std::string& a) { return a == "ok true"; }

// The host allows the viewer (with control or view only); true once the viewer's session
// window shows the host's picture.
bool start_session(Desk& host, Desk& viewer, bool control) {
  if (!ask_host(host, viewer)) return false;
  if (host.ask(std::string("call main answerConsent [true, ") + (control ? "true" : "false") + "]") != "ok")
    return false;
  const std::string frame = "frame " + (artifacts() / "trust-frame.png").string();
  return is_ok(viewer.wait_for(frame, is_ok, 90s)) && viewer.wait_visible("session", true, 30s);
}

// The live-session rows of the desk's main window, as direction and elapsed seconds.
std::vector<std::pair<std::string, int>> live_times(Desk& desk) {
  std::vector<std::pair<std::string, int>> rows;
  const std::string a = desk.get("main", "liveSessions");
  static const std::regex row(R"re("direction":"(\w+)","elapsed":"(\d+):(\d\d):(\d\d)")re");
  for (auto it = std::sregex_iterator(a.begin(), a.end(), row); it != std::sregex_iterator(); ++it)
    rows.emplace_back((*it)[1].str(), std::stoi((*it)[2]) * 3600 + std::stoi((*it)[3]) * 60 + std::stoi((*it)[4]));
  return rows;
}

// A reri that hosts its peer and views it at once. Each live-session row keeps its own
// session's time, and the card and the session window the outgoing one's, as both sessions'
// statistics arrive in turn. Covered by the main window, the session window comes forward
// from the Session entry of the main window's rail.
TEST_F(ProgramE2e, HostingAndViewingAtOnceKeepsEachRowsTimeAndTheSessionEntryBringsTheWindowForward) {
  Desk one("one"), two("two");
  one.start_driver();
  two.start_driver();
  ASSERT_EQ(one.wait_for_pin().size(), 8u) << one.log();
  ASSERT_EQ(two.wait_for_pin().size(), 8u) << two.log();
  // The host lets the viewer in with its dialog's Allow, which also closes the dialog.
  const auto let_in = [](Desk& host, Desk& viewer) {
    return ask_host(host, viewer) && is_ok(host.ask("click main consentAllow")) &&
           is_ok(viewer.wait_for("frame " + (artifacts() / "two-sessions-frame.png").string(), is_ok, 90s)) &&
           viewer.wait_visible("session", true, 30s);
  };
  ASSERT_TRUE(let_in(one, two)) << one.log() << two.log();
  // The hosted session runs a few seconds ahead of the outgoing one.
  const auto hosted_for = [&](int seconds) {
    const auto rows = live_times(one);
    return !rows.empty() && rows.back().first == "incoming" && rows.back().second >= seconds;
  };
  ASSERT_TRUE(eventually_blocking([&] { return hosted_for(4); }, 10s, 100ms)) << one.get("main", "liveSessions");
  ASSERT_TRUE(let_in(two, one)) << one.log() << two.log();

  // Sampled while both run: each row's time only goes forward, both go forward, and the
  // hosted session stays ahead.
  std::vector<std::pair<std::string, int>> first, last;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto rows = live_times(one);
    ASSERT_EQ(rows.size(), 2u) << one.get("main", "liveSessions");
    ASSERT_EQ(rows[0].first, "outgoing");
    ASSERT_EQ(rows[1].first, "incoming");
    if (rows[0].second == 0) {  // the outgoing session's first figures are not in yet
      std::this_thread::sleep_for(200ms);
      continue;
    }
    if (first.empty()) first = rows;
    if (!last.empty()) {
      EXPECT_GE(rows[0].second, last[0].second) << "the outgoing row's time went back";
      EXPECT_GE(rows[1].second, last[1].second) << "the hosted row's time went back";
    }
    EXPECT_GT(rows[1].second, rows[0].second) << one.get("main", "liveSessions");
    if (HasFailure()) break;
    last = rows;
    if (last[0].second >= first[0].second + 3 && last[1].second >= first[1].second + 3) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(last.empty()) << "the outgoing session's time never ran";
  EXPECT_GE(last[0].second, first[0].second + 3) << "the outgoing row's time did not run";
  EXPECT_GE(last[1].second, first[1].second + 3) << "the hosted row's time did not run";
  EXPECT_TRUE(is_ok(one.ask("grab main " + (artifacts() / "two-sessions-dashboard.png").string())));

  // The main window covers the session window; the rail's Session entry brings it forward
  // with the keyboard focus.
  World& w = World::get();
  const std::string main_id = one.ask("winid main"), session_id = one.ask("winid session");
  ASSERT_TRUE(is_ok(main_id) && is_ok(session_id)) << main_id << " " << session_id;
  const unsigned long main_window = std::stoul(main_id.substr(3)), session_window = std::stoul(session_id.substr(3));
  w.x->raise(main_window);
  ASSERT_TRUE(w.x->stacked_above(main_window, session_window));
  ASSERT_TRUE(is_ok(one.ask("click main navSession")));
  EXPECT_TRUE(eventually_blocking([&] { return w.x->stacked_above(session_window, main_window); }, 5s, 50ms))
      << "the session window stayed behind the main window";
  EXPECT_TRUE(eventually_blocking([&] { return w.x->focus() == session_window; }, 5s, 50ms))
      << "the session window did not take the keyboard focus";
  EXPECT_TRUE(is_ok(one.ask("screen " + (artifacts() / "session-window-brought-forward.png").string())));

  EXPECT_EQ(one.ask("close session"), "ok");
  EXPECT_EQ(two.ask("close session"), "ok");
  EXPECT_TRUE(hosting(one, false));
  EXPECT_TRUE(hosting(two, false));
}

// Where the viewer's session window shows the host's point `p` of its 1600 x 900 screen.
QPointF shown_at(Desk& viewer, QPoint p) {
  const int sw = std::stoi(viewer.get("session", "width")), sh = std::stoi(viewer.get("session", "height"));
  const double aw = sw - 44, ah = sh - 44;
  const double s = std::min(float(aw / 1600), float(ah / 900));
  return {22 + (aw - s * 1600) / 2 + p.x() * s, 22 + (ah - s * 900) / 2 + p.y() * s};
}

QRect session_rect(Desk& viewer) {
  return QRect(std::stoi(viewer.get("session", "x")), std::stoi(viewer.get("session", "y")),
               std::stoi(viewer.get("session", "width")), std::stoi(viewer.get("session", "height")));
}

// The input-held notice the viewer shows ("" when none). (The pill exists only while the
// toolbar is out; the session view's own tests read it.)
std::string held_notice(Desk& viewer) {
  const std::string banner = viewer.ask("item session inputHeldBanner text");
  return is_ok(banner) ? banner.substr(3) : std::string();
}

// A session that idles longer than the host ever waited for input still takes a click and
// a key; a viewer pointer resting on a changing picture leaves the host's own pointer free;
// control withdrawn mid-session shows view only on the viewer.
TEST_F(ProgramE2e, InputAfterAQuietStartLandsAndTheHostsPointerStaysFree) {
  Desk host("host"), viewer("viewer");
  host.start_driver();
  viewer.start_driver();
  ASSERT_EQ(host.wait_for_pin().size(), 8u) << host.log();
  ASSERT_EQ(viewer.wait_for_pin().size(), 8u) << viewer.log();
  ASSERT_TRUE(start_session(host, viewer, true)) << "viewer log:\n" << viewer.log() << "\nhost log:\n" << host.log();
  const auto live = std::chrono::steady_clock::now();
  EXPECT_EQ(viewer.get("session", "controlGranted"), "true");
  EXPECT_EQ(held_notice(viewer), "");

  World& w = World::get();
  const QRect probe_rect(1300, 760, 250, 120);
  ASSERT_FALSE(session_rect(viewer).intersects(probe_rect)) << "the session window covers the probe";
  const unsigned long probe = w.x->open_probe(probe_rect.x(), probe_rect.y(), probe_rect.width(), probe_rect.height());
  ASSERT_NE(probe, 0u);
  std::vector<qk_e2e::XConnection::InputRecord> got;
  auto wait_input = [&](std::size_t n) {
    (void)eventually_blocking(
        [&] {
          for (const auto& r : w.x->probe_events(probe)) got.push_back(r);
          return got.size() >= n;
        },
        10s, 50ms);
    return std::exchange(got, {});
  };

  // Twenty seconds without input: longer than the fifteen the host used to wait for the
  // viewer's input stream, which QUIC shows the host only with its first event. What is
  // asserted is that the host does NOT give up on it, so this is a bounded time on purpose.
  std::this_thread::sleep_until(live + 20s);
  EXPECT_EQ(host.log().find("no input stream from viewer"), std::string::npos);
  const QPoint target(1425, 820);
  const QPointF at = shown_at(viewer, target);
  char click[64];
  std::snprintf(click, sizeof click, "click session %.2f %.2f", at.x(), at.y());
  EXPECT_EQ(viewer.ask(click), "ok");
  const auto clicks = wait_input(2);
  ASSERT_EQ(clicks.size(), 2u) << "the click after a quiet start never reached the host\nhost log:\n" << host.log();
  EXPECT_TRUE(!clicks[0].key && clicks[0].pressed && clicks[0].detail == 1);
  EXPECT_NEAR(probe_rect.x() + clicks[0].x, target.x(), 2);
  EXPECT_EQ(viewer.ask("type session k"), "ok");
  const auto keys = wait_input(2);
  ASSERT_EQ(keys.size(), 2u) << "the key after a quiet start never reached the host";
  EXPECT_TRUE(keys[0].key && keys[0].pressed && keys[0].detail == 'k');

  // The viewer's pointer rests on the picture while the host's screen changes; the person
  // at the host moves its own pointer, and it stays where they put it.
  // (A point outside the session window, which would take a real pointer's moves.)
  QPoint own(5, 895);
  if (session_rect(viewer).contains(own)) own = QPoint(1595, 5);
  ASSERT_FALSE(session_rect(viewer).contains(own));
  w.x->move_pointer(own.x(), own.y());
  // Each change reaches the viewer as a new picture under its resting pointer before the next.
  const auto pictures = [&] {
    const std::string n = viewer.ask("item session remoteScreen frameCount");
    return is_ok(n) ? std::stoll(n.substr(3)) : -1;
  };
  for (int i = 0; i < 12; ++i) {
    const long long before = pictures();
    w.x->fill_root(i % 2 == 0 ? 0x3a7bd6 : ROOT_RGB);
    if (!eventually_blocking([&] { return pictures() > before; }, 30s, 20ms)) {
      ADD_FAILURE() << "no picture reached the viewer after change " << i;
      break;
    }
  }
  int px = -1, py = -1;
  ASSERT_TRUE(w.x->pointer(px, py));
  EXPECT_EQ(QPoint(px, py), own) << "the viewer's resting pointer took the host's back";
  w.x->close_probe(probe);

  // Control withdrawn at the host: the viewer shows view only (the amber frame too), then
  // control again.
  const std::string control_border = viewer.ask("item session frameMask borderColor");
  EXPECT_EQ(host.ask("call main setHostOption [false]"), "ok");
  EXPECT_EQ(viewer.wait_for(
                "get session controlGranted", [](const std::string& a) { return a == "ok false"; }, 30s),
            "ok false")
      << viewer.log();
  EXPECT_EQ(held_notice(viewer), "\"INPUT HELD \u2014 CONTROL OFF\"");
  EXPECT_NE(viewer.ask("item session frameMask borderColor"), control_border);
  EXPECT_TRUE(is_ok(viewer.ask("grab session " + (artifacts() / "viewer-control-withdrawn.png").string())));
  EXPECT_EQ(host.ask("call main setHostOption [true]"), "ok");
  EXPECT_EQ(viewer.wait_for("get session controlGranted", ok_true, 30s), "ok true");
  EXPECT_EQ(held_notice(viewer), "");

  EXPECT_EQ(viewer.ask("close session"), "ok");
  EXPECT_TRUE(hosting(host, false));
}

// Allowed with the control switch off: the viewer shows the view-only state from the start.
TEST_F(ProgramE2e, AViewOnlyGrantShowsViewOnly) {
  Desk host("host"), viewer("viewer");
  host.start_driver();
  viewer.start_driver();
  ASSERT_EQ(host.wait_for_pin().size(), 8u) << host.log();
  ASSERT_EQ(viewer.wait_for_pin().size(), 8u) << viewer.log();
  ASSERT_TRUE(start_session(host, viewer, false)) << viewer.log() << host.log();
  EXPECT_EQ(viewer.get("session", "controlGranted"), "false");
  EXPECT_EQ(held_notice(viewer), "\"INPUT HELD \u2014 CONTROL OFF\"");
  EXPECT_TRUE(is_ok(viewer.ask("grab session " + (artifacts() / "viewer-view-only.png").string())));
  // The host's operator left control off: its dashboard lists the session but does not say the
  // desk is being controlled.
  EXPECT_EQ(host.wait_for(
                "item main liveBadge text", [](const std::string& a) { return a == "ok \"LIVE · INCOMING\""; }, 30s),
            "ok \"LIVE · INCOMING\"");
  EXPECT_EQ(host.ask("item main statusBadge text"), "ok \"READY\"");
  EXPECT_EQ(viewer.ask("close session"), "ok");
  EXPECT_TRUE(hosting(host, false));
}

// The consent prompt comes up over whatever covers the host's window, with the focus.
TEST_F(ProgramE2e, TheConsentPromptIsBroughtForward) {
  Desk host("host"), viewer("viewer");
  host.start_driver();
  viewer.start_driver();
  ASSERT_EQ(host.wait_for_pin().size(), 8u) << host.log();
  ASSERT_EQ(viewer.wait_for_pin().size(), 8u) << viewer.log();
  World& w = World::get();
  const std::string id = host.ask("winid main");
  ASSERT_TRUE(is_ok(id)) << id;
  const unsigned long main_window = std::stoul(id.substr(3));
  // Another window over the whole screen, with the focus.
  const unsigned long cover = w.x->open_probe(0, 0, 1600, 900);
  ASSERT_NE(cover, 0u);
  ASSERT_TRUE(w.x->stacked_above(cover, main_window));
  ASSERT_TRUE(ask_host(host, viewer)) << host.log();
  EXPECT_TRUE(eventually_blocking([&] { return w.x->stacked_above(main_window, cover); }, 5s, 50ms))
      << "the consent prompt stayed behind the other window";
  EXPECT_TRUE(is_ok(host.ask("screen " + (artifacts() / "consent-brought-forward.png").string())));
  w.x->close_probe(cover);
  EXPECT_TRUE(is_ok(host.ask("click main consentDenyArea")));
}

// What the user is told: a PIN that maps to no reri is refused in the words of the refusal
// and the connect animation stops; the end of a session names the peer; the host hears
// nothing of its own Deny; a refused second connect goes with the session it spoke of; a
// new attempt's card does not show the last session's time.
TEST_F(ProgramE2e, TheFeedbackSaysWhatHappened) {
  Desk host("host"), viewer("viewer");
  host.start_driver();
  viewer.start_driver();
  const std::string pin = host.wait_for_pin();
  ASSERT_EQ(pin.size(), 8u) << host.log();
  ASSERT_EQ(viewer.wait_for_pin().size(), 8u) << viewer.log();
  EXPECT_EQ(viewer.ask("item main reriNameText text"), "ok \"" + machine_name() + "\"");

  // (a, f) A PIN no reri holds, typed and connected from the dashboard.
  std::string wrong = pin;
  wrong[7] = wrong[7] == '9' ? '0' : char(wrong[7] + 1);
  const std::string viewer_pin = viewer.wait_for_pin();
  if (wrong == viewer_pin) wrong[6] = wrong[6] == '9' ? '0' : char(wrong[6] + 1);
  EXPECT_EQ(viewer.ask("click main pinCell0"), "ok");
  EXPECT_EQ(viewer.ask("type main " + wrong), "ok");
  ASSERT_EQ(viewer.ask("click main connectButton"), "ok");
  const std::string refusal = viewer.wait_for(
      "get main bannerText", [](const std::string& a) { return a != "ok \"\"" && a.rfind("ok \"", 0) == 0; }, 60s);
  EXPECT_EQ(refusal, "ok \"connect refused: unavailable\"") << viewer.log();
  // The end of the attempt follows its error. The shell logs it while it applies it, and the
  // driver's requests are served after that on the same thread: from then on the sequence
  // has stopped and the refusal is still what the banner says.
  ASSERT_TRUE(viewer.wait_log("quelmark::state: session ended reason=Error", 60s)) << viewer.log();
  EXPECT_EQ(viewer.ask("item main pinHint text"), "ok \"the host's 8-digit PIN\"")
      << "the animation ran on after the attempt ended";
  EXPECT_EQ(viewer.get("main", "bannerText"), "\"connect refused: unavailable\"");
  EXPECT_TRUE(is_ok(viewer.ask("grab main " + (artifacts() / "wrong-pin.png").string())));

  // (c) The host denies: it is not told that the host declined.
  ASSERT_TRUE(ask_host(host, viewer)) << host.log();
  EXPECT_TRUE(is_ok(host.ask("click main consentDenyArea")));
  EXPECT_TRUE(refused(viewer, 1)) << viewer.log();
  EXPECT_TRUE(host.wait_log("consent denied (or timed out) — rejecting session"));
  // Once the host's shell has applied the end of the session it refused, no banner tells it.
  EXPECT_TRUE(host.wait_log("quelmark::state: session ended reason=Denied", 60s)) << host.log();
  EXPECT_EQ(host.get("main", "bannerVisible"), "false") << host.get("main", "bannerText");

  // (d) A connect while the session runs is refused; the refusal goes when the session does.
  ASSERT_TRUE(start_session(host, viewer, true)) << viewer.log() << host.log();
  EXPECT_EQ(viewer.ask("call main connect [\"" + host.wait_for_pin() + "\"]"), "ok");
  EXPECT_EQ(
      viewer.wait_for(
          "get main bannerText", [](const std::string& a) { return a == "ok \"a session is already active\""; }, 20s),
      "ok \"a session is already active\"");
  const std::string elapsed = viewer.wait_for(
      "get main liveSessions",
      [](const std::string& a) { return a.find("\"elapsed\":\"00:00:0") == std::string::npos; }, 20s);
  EXPECT_EQ(elapsed.find("\"elapsed\":\"00:00:0"), std::string::npos) << "the session's time never ran";

  // (b) The host ends the session: the viewer's banner names the host.
  EXPECT_EQ(host.ask("call main endSession [0]"), "ok");
  EXPECT_EQ(viewer.wait_for(
                "get main inSession", [](const std::string& a) { return a == "ok false"; }, 30s),
            "ok false");
  EXPECT_EQ(
      viewer.wait_for(
          "get main bannerText", [](const std::string& a) { return a.find("disconnected") != std::string::npos; }, 20s),
      "ok \"" + machine_name() + " disconnected.\"");
  EXPECT_TRUE(is_ok(viewer.ask("grab main " + (artifacts() / "peer-ended.png").string())));
}

// (d) The refusal of a second connect also goes when the running session ends locally.
TEST_F(ProgramE2e, ARefusedSecondConnectGoesWithTheSessionItSpokeOf) {
  Desk host("host"), viewer("viewer");
  host.start_driver();
  viewer.start_driver();
  ASSERT_EQ(host.wait_for_pin().size(), 8u) << host.log();
  ASSERT_EQ(viewer.wait_for_pin().size(), 8u) << viewer.log();
  ASSERT_TRUE(start_session(host, viewer, true)) << viewer.log() << host.log();
  EXPECT_EQ(viewer.ask("call main connect [\"" + host.wait_for_pin() + "\"]"), "ok");
  EXPECT_EQ(viewer.wait_for("get main bannerVisible", ok_true, 20s), "ok true");
  EXPECT_EQ(viewer.ask("close session"), "ok");
  EXPECT_EQ(viewer.wait_for(
                "get main bannerVisible", [](const std::string& a) { return a == "ok false"; }, 30s),
            "ok false")
      << viewer.get("main", "bannerText");
  EXPECT_TRUE(hosting(host, false));
}

bool clipboard_holds(const std::string& display, const std::string& text, const fs::path& scratch,
                     std::chrono::seconds limit);

// With a banner already up, as after any session's end, every CONNECT starts an attempt or
// says why not: a wrong PIN is refused, and the right one, pasted over it (select all, then
// paste), goes out on the next press.
TEST_F(ProgramE2e, EveryConnectUnderAShownBannerStartsAnAttempt) {
  Desk host("host"), viewer("viewer");
  host.start_driver();
  viewer.start_driver();
  const std::string used = host.wait_for_pin();
  ASSERT_EQ(used.size(), 8u) << host.log();
  const std::string viewer_pin = viewer.wait_for_pin();
  ASSERT_EQ(viewer_pin.size(), 8u) << viewer.log();
  ASSERT_TRUE(start_session(host, viewer, true)) << viewer.log() << host.log();
  EXPECT_EQ(host.ask("call main endSession [0]"), "ok");
  const std::string gone = viewer.wait_for(
      "get main bannerText", [](const std::string& a) { return a.find("disconnected.") != std::string::npos; }, 60s);
  ASSERT_NE(gone.find("disconnected."), std::string::npos) << gone;
  ASSERT_TRUE(viewer.wait_log("quelmark::state: session ended reason=PeerEnded", 30s)) << viewer.log();
  // The host shows a new PIN after a session.
  const std::string pin = host.wait_for_new_pin(used);
  ASSERT_EQ(pin.size(), 8u) << host.log();

  // A PIN no reri holds, typed and connected from the dashboard: refused under the banner.
  std::string wrong = pin;
  wrong[7] = wrong[7] == '9' ? '0' : char(wrong[7] + 1);
  if (wrong == viewer_pin) wrong[6] = wrong[6] == '9' ? '0' : char(wrong[6] + 1);
  EXPECT_EQ(viewer.ask("click main pinCell0"), "ok");
  EXPECT_EQ(viewer.ask("type main " + wrong), "ok");
  ASSERT_EQ(viewer.ask("click main connectButton"), "ok");
  EXPECT_EQ(
      viewer.wait_for(
          "get main bannerText", [](const std::string& a) { return a == "ok \"connect refused: unavailable\""; }, 60s),
      "ok \"connect refused: unavailable\"")
      << viewer.log();
  ASSERT_TRUE(viewer.wait_log("quelmark::state: session ended reason=Error", 60s)) << viewer.log();
  EXPECT_EQ(viewer.ask("item main pinHint text"), "ok \"the host's 8-digit PIN\"")
      << "the animation ran on after the attempt ended";

  // The right PIN, copied with its group space, pasted over the wrong one.
  qk_test::TempDir scratch{"qk-e2e-paste"};
  Process copy("/usr/bin/xclip", {"-selection", "clipboard", "-quiet"}, Env{{"DISPLAY", World::get().display}},
               scratch.path() / "xclip.err");
  const std::string copied = pin.substr(0, 4) + " " + pin.substr(4);
  ASSERT_TRUE(copy.write_line(copied));
  copy.close_input();
  ASSERT_TRUE(clipboard_holds(World::get().display, copied, scratch.path(), 10s));
  EXPECT_EQ(viewer.ask("click main pinCell0"), "ok");
  EXPECT_EQ(viewer.ask("press main Ctrl+A"), "ok");
  EXPECT_EQ(viewer.ask("press main Ctrl+V"), "ok");
  EXPECT_EQ(viewer.wait_for(
                "get main pinEntry", [&](const std::string& a) { return a == "ok \"" + pin + "\""; }, 10s),
            "ok \"" + pin + "\"");
  EXPECT_TRUE(is_ok(viewer.ask("grab main " + (artifacts() / "pin-pasted-under-banner.png").string())));
  copy.kill(SIGTERM);
  // The host is asked again: its PIN was proved a second time.
  const std::string verified = "PIN verified (SPAKE2 confirmation bound to this TLS session)";
  ASSERT_EQ(count_of(host.log(), verified), 1u);
  ASSERT_EQ(viewer.ask("click main connectButton"), "ok");
  EXPECT_EQ(viewer.ask("item main pinHint text"), "ok \"Connecting…\"");
  (void)eventually_blocking([&] { return count_of(host.log(), verified) >= 2; }, 90s, 200ms);
  ASSERT_EQ(count_of(host.log(), verified), 2u) << "the press went nowhere\nviewer log:\n" << viewer.log();
  EXPECT_EQ(host.wait_for("get main consentOpen", ok_true, 30s), "ok true");
  EXPECT_EQ(host.ask("call main answerConsent [false, false]"), "ok");
  EXPECT_TRUE(refused(viewer, 1)) << viewer.log();

  // Select all, then BackSpace, clears the field.
  EXPECT_EQ(viewer.ask("click main pinCell0"), "ok");
  EXPECT_EQ(viewer.ask("press main Ctrl+A"), "ok");
  EXPECT_EQ(viewer.ask("press main Backspace"), "ok");
  EXPECT_EQ(viewer.get("main", "pinEntry"), "\"\"");
}

// With the homebase out of reach the desk's badge says OFFLINE. A CONNECT then says at once
// that the homebase cannot be reached, still tries, and when the homebase does not answer
// says so in words, with the cause; CONNECT is ready again at once.
TEST_F(ProgramE2e, AConnectWhileTheHomebaseIsOutOfReachSaysSo) {
  Desk desk("offline");
  desk.start_driver();
  ASSERT_EQ(desk.wait_for_pin().size(), 8u) << desk.log();
  EXPECT_EQ(desk.ask("close main"), "ok");
  ASSERT_EQ(desk.process().wait(30s), std::optional<int>(0)) << desk.stderr_text();

  // A homebase address where a socket takes every packet and answers none.
  const int mute = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(mute, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  desk.set_homebase("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  desk.start_driver();
  EXPECT_EQ(desk.wait_for(
                "item main statusBadge text", [](const std::string& a) { return a == "ok \"OFFLINE\""; }, 30s),
            "ok \"OFFLINE\"");

  EXPECT_EQ(desk.ask("click main pinCell0"), "ok");
  EXPECT_EQ(desk.ask("type main 12345678"), "ok");
  ASSERT_EQ(desk.ask("click main connectButton"), "ok");
  EXPECT_EQ(
      desk.wait_for(
          "get main bannerText",
          [](const std::string& a) { return a == "ok \"The homebase cannot be reached right now; trying anyway…\""; },
          10s),
      "ok \"The homebase cannot be reached right now; trying anyway…\"");
  EXPECT_EQ(desk.get("main", "bannerVisible"), "true");
  EXPECT_TRUE(is_ok(desk.ask("grab main " + (artifacts() / "offline-connect-at-once.png").string())));
  const std::string said =
      "ok \"The homebase cannot be reached: the homebase did not answer the QUIC handshake "
      "within 15 s\"";
  EXPECT_EQ(desk.wait_for(
                "get main bannerText", [&](const std::string& a) { return a == said; }, 60s),
            said)
      << desk.log();
  ASSERT_TRUE(desk.wait_log("quelmark::state: session ended reason=Error", 30s)) << desk.log();
  EXPECT_EQ(desk.ask("item main pinHint text"), "ok \"the host's 8-digit PIN\"");
  EXPECT_TRUE(is_ok(desk.ask("grab main " + (artifacts() / "offline-connect-failed.png").string())));
  ::close(mute);
}

// The libraries' own messages reach the log file when the filter asks for them.
TEST_F(ProgramE2e, QtAndTlsMessagesReachTheLogFile) {
  Desk desk("logs");
  desk.add_env("SPDLOG_LEVEL", "info,qt=debug,gnutls=debug");
  desk.add_env("QT_LOGGING_RULES", "qt.qpa.*=true");
  desk.start_driver();
  ASSERT_EQ(desk.wait_for_pin().size(), 8u) << desk.log();
  EXPECT_TRUE(desk.wait_log(" qt: ")) << desk.log().substr(0, 4000);
  EXPECT_TRUE(desk.wait_log(" gnutls: ")) << desk.log().substr(0, 4000);
}

// The viewer sends a file from the side panel's file-transfer tab, reached through the toolbar:
// the bar moves while the file crosses and the host's Downloads folder gets it whole. Text
// copied on the (shared) display is listed by size in both desks' clipboard history, and the
// statistics tab shows the live session's figures.
TEST_F(ProgramE2e, TheSidePanelSendsAFileListsClipboardItemsAndShowsLiveFigures) {
  Desk host("host"), viewer("viewer");
  host.write_settings(R"({"file_allow_all": true})");
  fs::create_directories(host.home() / "Downloads");
  host.start_driver();
  viewer.start_driver();
  const std::string pin = host.wait_for_pin();
  ASSERT_EQ(pin.size(), 8u) << host.log();
  ASSERT_EQ(viewer.wait_for_pin().size(), 8u) << viewer.log();
  EXPECT_EQ(viewer.ask("call main connect [\"" + pin + "\"]"), "ok");
  ASSERT_EQ(host.wait_for(
                "get main consentOpen", [](const std::string& a) { return a == "ok true"; }, 90s),
            "ok true")
      << host.log();
  EXPECT_EQ(host.ask("call main answerConsent [true, true]"), "ok");
  ASSERT_TRUE(viewer.wait_visible("session", true, 90s)) << viewer.log();
  ASSERT_EQ(viewer.wait_for(
                "get session inSession", [](const std::string& a) { return a == "ok true"; }, 60s),
            "ok true");

  // The toolbar expands under the pointer; its Files tab opens the file-transfer tab.
  const auto open_tab = [&](const std::string& tab, const std::string& value) {
    const std::string opened = viewer.wait_for(
        "click session " + tab,
        [&](const std::string& a) {
          if (a.rfind("ok", 0) != 0) (void)viewer.ask("hover session topBar");
          return a.rfind("ok", 0) == 0;
        },
        20s);
    EXPECT_EQ(opened, "ok") << tab;
    EXPECT_EQ(viewer.get("session", "openPanel"), value);
  };
  open_tab("filesTab", "2");
  EXPECT_EQ(viewer.get("session", "transferStatus"), "\"\"");

  // A 64 MiB file of pseudo-random bytes, so that the transfer takes a while.
  qk_test::TempDir outbox{"qk-e2e-outbox"};
  const fs::path file = outbox.path() / "panel-payload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    std::vector<char> block(1 << 20);
    for (int mb = 0; mb < 64; ++mb) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(block.data() + i, &x, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  EXPECT_TRUE(is_ok(viewer.ask("click session sendFileButton")));
  ASSERT_EQ(viewer.wait_for(
                "pick-file " + file.string(), [](const std::string& a) { return a == "ok"; }, 20s),
            "ok");
  // While it crosses, the bar shows a part done; at the end it is full.
  bool moved = false;
  std::string status;
  (void)eventually_blocking(
      [&] {
        status = viewer.get("session", "transferStatus");
        const std::string fill = viewer.ask("item session transferFill width");
        if (fill.rfind("ok ", 0) == 0) {
          const double w = std::stod(fill.substr(3));
          if (w > 0 && w < 270) moved = true;
        }
        return status == "\"Transfer complete\"" || status.find("Transfer failed") != std::string::npos;
      },
      180s, 50ms);
  EXPECT_EQ(status, "\"Transfer complete\"") << viewer.log() << host.log();
  EXPECT_TRUE(moved) << "the bar never showed a part of the transfer";
  const auto full = [](const std::string& a) { return a.rfind("ok ", 0) == 0 && std::stod(a.substr(3)) == 270; };
  EXPECT_TRUE(full(viewer.wait_for("item session transferFill width", full, 5s)));
  EXPECT_TRUE(is_ok(viewer.ask("grab session " + (artifacts() / "side-panel-files-live.png").string())));
  // The host saved it under its own name, every byte as sent (its digest was checked on arrival).
  const fs::path arrived = host.home() / "Downloads" / "panel-payload.bin";
  ASSERT_TRUE(eventually_blocking([&] { return fs::exists(arrived); }, 30s, 100ms)) << host.log();
  EXPECT_EQ(read_file(arrived), read_file(file));

  // Text copied on the display: both desks list one item of its size, never its content.
  open_tab("clipTab", "4");
  Process copy("/usr/bin/xclip", {"-selection", "clipboard", "-quiet"}, Env{{"DISPLAY", World::get().display}},
               outbox.path() / "xclip.err");
  ASSERT_TRUE(copy.write_line("copied on the host display"));
  copy.close_input();
  const auto listed = [](Desk& d) {
    return d.wait_for(
        "get session clipboardHistory", [](const std::string& a) { return a.find(" B\"") != std::string::npos; }, 30s);
  };
  EXPECT_NE(listed(viewer).find(" B\""), std::string::npos) << viewer.log();
  EXPECT_NE(listed(host).find(" B\""), std::string::npos) << host.log();
  EXPECT_EQ(viewer.get("session", "clipboardHistory").find("copied on"), std::string::npos);
  EXPECT_TRUE(is_ok(viewer.ask("item session clipboardRow0 height")));
  EXPECT_TRUE(is_ok(viewer.ask("grab session " + (artifacts() / "side-panel-clipboard-live.png").string())));
  copy.kill(SIGTERM);

  // The statistics tab shows figures as they arrive.
  open_tab("statsTab", "3");
  EXPECT_NE(
      viewer.wait_for(
          "item session fpsRow value", [](const std::string& a) { return a != "ok \"\u2014\"" && is_ok(a); }, 30s),
      "ok \"\u2014\"");
  EXPECT_NE(viewer.get("session", "statLatency"), "\"\u2014\"");
  EXPECT_TRUE(is_ok(viewer.ask("grab session " + (artifacts() / "side-panel-stats-live.png").string())));
  EXPECT_EQ(viewer.ask("close session"), "ok");
}

// ---- the settings pages in force between two desks ---------------------------------------

// The settings at `section` (0 General ... 4 Unattended access), reached as the user does:
// the rail's Settings entry, then the section's tab.
bool open_settings(Desk& desk, int section) {
  return is_ok(desk.ask("click main navSettings")) &&
         is_ok(desk.ask("click main sectionTab" + std::to_string(section)));
}

// The viewer connects by `pin`; true once it is offered the unattended prompt, false once the
// host asks its operator instead, who denies it (the viewer never sees the prompt then).
std::optional<bool> offered_unattended(Desk& host, Desk& viewer, const std::string& pin) {
  const std::string denied = "consent denied (or timed out) — rejecting session";
  const std::size_t denied_before = count_of(host.log(), denied);
  if (viewer.ask("call main connect [\"" + pin + "\"]") != "ok") return std::nullopt;
  bool prompt = false, consent = false;
  if (!eventually_blocking(
          [&] {
            prompt = viewer.get("main", "unattendedPromptOpen") == "true";
            consent = !prompt && host.get("main", "consentOpen") == "true";
            return prompt || consent;
          },
          60s, 100ms))
    return std::nullopt;
  if (prompt) return host.get("main", "consentOpen") == "false";
  const bool prompted = viewer.get("main", "unattendedPromptOpen") == "true";
  if (!is_ok(host.ask("click main consentDenyArea"))) return std::nullopt;
  if (!eventually_blocking([&] { return count_of(host.log(), denied) != denied_before; }, 30s, 100ms) || prompted)
    return std::nullopt;
  return false;
}

// The unattended-access page as its user drives it: a password set twice and SET PASSWORD,
// which unlocks the switch; access on lets the viewer in through its unattended prompt; an
// address list without the viewer's address (typed, then Enter) makes the host ask its
// operator instead; the viewer's address typed in its place lets it in again.
TEST_F(ProgramE2e, TheUnattendedPageLetsTheViewerInRefusesItByAddressAndLetsItInAgain) {
  Desk host("host"), viewer("viewer");
  host.start_driver();
  viewer.start_driver();
  ASSERT_EQ(host.wait_for_pin().size(), 8u) << host.log();
  ASSERT_EQ(viewer.wait_for_pin().size(), 8u) << viewer.log();
  const std::string password = "correct horse battery";

  ASSERT_TRUE(open_settings(host, 4));
  EXPECT_EQ(host.ask("item main accessSwitch enabled"), "ok false") << "the switch is locked without a password";
  ASSERT_TRUE(is_ok(host.ask("click main newField")));
  EXPECT_EQ(host.ask("keys main " + password), "ok");
  ASSERT_TRUE(is_ok(host.ask("click main confirmField")));
  EXPECT_EQ(host.ask("keys main " + password), "ok");
  ASSERT_TRUE(is_ok(host.ask("click main setPasswordButton")));
  // Set once the service has stored it; the fields are emptied.
  ASSERT_TRUE(answered(host, "get main unattendedHasPassword", "ok true")) << host.log();
  EXPECT_EQ(host.get("main", "unattendedPasswordError"), "\"\"");
  EXPECT_EQ(host.ask("item main newField text"), "ok \"\"");
  EXPECT_EQ(host.log().find(password), std::string::npos) << "the password reached the log";
  ASSERT_EQ(host.ask("item main accessSwitch enabled"), "ok true");
  ASSERT_TRUE(is_ok(host.ask("click main accessSwitch")));
  EXPECT_EQ(host.get("main", "unattendedEnabled"), "true");
  EXPECT_EQ(host.ask("item main stateLine text"), "ok \"Unattended access is on\"");

  // The viewer gets the unattended prompt, answers it with the password, goes live and ends.
  const auto let_in_and_end = [&](const std::string& with_pin) {
    ASSERT_EQ(offered_unattended(host, viewer, with_pin), std::optional<bool>(true)) << viewer.log() << host.log();
    EXPECT_TRUE(is_ok(viewer.ask("click main unattendedPassword")));
    EXPECT_EQ(viewer.ask("keys main " + password), "ok");
    EXPECT_TRUE(is_ok(viewer.ask("click main unattendedConnect")));
    ASSERT_TRUE(answered(viewer, "get main inSession", "ok true", 60s)) << viewer.log() << host.log();
    EXPECT_TRUE(hosting(host, true));
    EXPECT_EQ(viewer.ask("close session"), "ok");
    EXPECT_TRUE(hosting(host, false));
  };

  // Allowed: the prompt, then the password, then the session.
  std::string pin = host.wait_for_pin();
  ASSERT_NO_FATAL_FAILURE(let_in_and_end(pin));

  EXPECT_TRUE(is_ok(host.ask("grab main " + (artifacts() / "settings-unattended-on.png").string())));

  // Only from an address the viewer (on 127.0.0.1) does not have: the host asks its operator.
  ASSERT_TRUE(is_ok(host.ask("click main addressField")));
  EXPECT_EQ(host.ask("keys main 192.0.2.7"), "ok");
  EXPECT_EQ(host.ask("press main Return"), "ok");
  EXPECT_EQ(host.get("main", "unattendedIpWhitelist"), "\"192.0.2.7\"");
  EXPECT_EQ(host.get("main", "unattendedIpWhitelistError"), "\"\"");
  EXPECT_TRUE(is_ok(host.ask("grab main " + (artifacts() / "settings-unattended-restricted.png").string())));
  pin = host.wait_for_new_pin(pin, 60s);
  ASSERT_EQ(pin.size(), 8u);
  EXPECT_EQ(offered_unattended(host, viewer, pin), std::optional<bool>(false))
      << "an address outside the list got the unattended path\n"
      << host.log();
  EXPECT_EQ(viewer.get("main", "inSession"), "false");

  // The viewer's address in its place: the prompt again, and the password lets it in.
  ASSERT_TRUE(is_ok(host.ask("click main addressField")));
  EXPECT_EQ(host.ask("press main Ctrl+A"), "ok");
  EXPECT_EQ(host.ask("keys main 127.0.0.1"), "ok");
  EXPECT_EQ(host.ask("press main Return"), "ok");
  EXPECT_EQ(host.get("main", "unattendedIpWhitelist"), "\"127.0.0.1\"");
  pin = host.wait_for_pin();
  let_in_and_end(pin);
}

// A virtual display of its own, for a desk whose clipboard must be apart from the other's.
class OwnDisplay {
 public:
  OwnDisplay() {
    xvfb_ = std::make_unique<Process>(
        "/usr/bin/Xvfb",
        std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
        Env{{"PATH", "/usr/bin:/bin"}}, tmp_.path() / "xvfb.err");
    if (auto n = xvfb_->read_line(30s)) name = ":" + *n;
  }
  ~OwnDisplay() {
    xvfb_->kill(SIGTERM);
    (void)xvfb_->wait(10s);
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  // Ends the server at once, as a crash of the X server would.
  void kill() {
    xvfb_->kill(SIGKILL);
    (void)xvfb_->wait(10s);
  }

  std::string name;

 private:
  qk_test::TempDir tmp_{"qk-e2e-display"};
  std::unique_ptr<Process> xvfb_;
};

// The clipboard text of a display ("" when it has none), as another program pastes it.
std::string clipboard_of(const std::string& display, const fs::path& scratch) {
  Process paste("/usr/bin/xclip", {"-selection", "clipboard", "-o"}, Env{{"DISPLAY", display}},
                scratch / "xclip-paste.err");
  std::string text = paste.read_line(5s).value_or("");
  (void)paste.wait(5s);
  return text;
}

// Whether the clipboard of `display` holds `text` within `limit`.
bool clipboard_holds(const std::string& display, const std::string& text, const fs::path& scratch,
                     std::chrono::seconds limit) {
  return eventually_blocking([&] { return clipboard_of(display, scratch) == text; }, limit, 100ms);
}

// The clipboard and files page as its user drives it, during a session with a viewer on a
// display of its own: text copied goes only the way the host's direction lets it, as chosen
// in the page's drop-down; with file transfer switched off an offered file is refused, and
// switched on again the next one arrives.
TEST_F(ProgramE2e, TheClipboardAndFilesPageSetsTheDirectionAndRefusesFiles) {
  OwnDisplay viewer_display;
  ASSERT_FALSE(viewer_display.name.empty()) << "no display for the viewer";
  Desk host("host"), viewer("viewer");
  host.write_settings(R"({"file_allow_all": true})");
  fs::create_directories(host.home() / "Downloads");
  viewer.add_env("DISPLAY", viewer_display.name);
  host.start_driver();
  viewer.start_driver();
  const std::string pin = host.wait_for_pin();
  ASSERT_EQ(pin.size(), 8u) << host.log();
  ASSERT_EQ(viewer.wait_for_pin().size(), 8u) << viewer.log();
  EXPECT_EQ(viewer.ask("call main connect [\"" + pin + "\"]"), "ok");
  ASSERT_TRUE(answered(host, "get main consentOpen", "ok true", 90s)) << host.log();
  ASSERT_TRUE(is_ok(host.ask("click main consentAllow")));
  ASSERT_TRUE(answered(viewer, "get session inSession", "ok true", 90s)) << viewer.log();
  ASSERT_TRUE(hosting(host, true));

  qk_test::TempDir scratch{"qk-e2e-clip"};
  const std::string host_display = World::get().display;
  std::vector<std::unique_ptr<Process>> copies;
  const auto copy = [&](const std::string& display, const std::string& text) {
    copies.push_back(std::make_unique<Process>("/usr/bin/xclip",
                                               std::vector<std::string>{"-selection", "clipboard", "-quiet"},
                                               Env{{"DISPLAY", display}}, scratch.path() / "xclip-copy.err"));
    EXPECT_TRUE(copies.back()->write_line(text));
    copies.back()->close_input();
  };
  const auto choose_direction = [&](int index) {
    ASSERT_TRUE(is_ok(host.ask("click main directionChoice")));
    ASSERT_TRUE(is_ok(host.ask("click main option" + std::to_string(index))));
    EXPECT_EQ(host.get("main", "clipboardDirection"), std::to_string(index));
  };

  // "To the other reri": the host's copy reaches the viewer; the viewer's stays there.
  ASSERT_TRUE(open_settings(host, 1));
  choose_direction(1);
  EXPECT_TRUE(is_ok(host.ask("grab main " + (artifacts() / "settings-clipboard-files.png").string())));
  copy(host_display, "copied on the host");
  EXPECT_TRUE(clipboard_holds(viewer_display.name, "copied on the host", scratch.path(), 30s)) << viewer.log();
  copy(viewer_display.name, "copied on the viewer");
  EXPECT_FALSE(clipboard_holds(host_display, "copied on the viewer", scratch.path(), 3s))
      << "the viewer's copy went against the direction";

  // "From the other reri": now the viewer's copy reaches the host, and the host's stays.
  choose_direction(2);
  copy(viewer_display.name, "copied on the viewer again");
  EXPECT_TRUE(clipboard_holds(host_display, "copied on the viewer again", scratch.path(), 30s)) << host.log();
  copy(host_display, "copied on the host again");
  EXPECT_FALSE(clipboard_holds(viewer_display.name, "copied on the host again", scratch.path(), 3s))
      << "the host's copy went against the direction";
  for (auto& c : copies) c->kill(SIGTERM);

  // File transfer switched off: the viewer's offer is refused and nothing arrives.
  ASSERT_EQ(host.ask("item main allowSwitch checked"), "ok true");
  ASSERT_TRUE(is_ok(host.ask("click main allowSwitch")));
  EXPECT_EQ(host.get("main", "fileTransferEnabled"), "false");
  EXPECT_TRUE(is_ok(host.ask("grab main " + (artifacts() / "settings-files-off.png").string())));
  qk_test::TempDir outbox{"qk-e2e-outbox"};
  const fs::path file = outbox.path() / "report.pdf";
  std::ofstream(file, std::ios::binary) << std::string(10'000, 'x');
  const fs::path arrived = host.home() / "Downloads" / "report.pdf";
  // The file offered from the session window, as its Send button does; the status it ends with.
  // The dialog opens in the home folder the first time, not in the program's working folder,
  // and in the folder of the file last sent afterwards.
  const auto offer = [&](const std::string& ends_with, const fs::path& folder) {
    EXPECT_EQ(viewer.ask("call session sendFile []"), "ok");
    EXPECT_EQ(viewer.wait_for(
                  "file-dialog-folder", [](const std::string& a) { return is_ok(a); }, 20s),
              "ok " + fs::canonical(folder).string());
    EXPECT_EQ(viewer.wait_for(
                  "pick-file " + file.string(), [](const std::string& a) { return a == "ok"; }, 20s),
              "ok");
    return viewer.wait_for(
        "get session transferStatus", [&](const std::string& a) { return a.find(ends_with) != std::string::npos; },
        60s);
  };
  EXPECT_NE(offer("Transfer failed", viewer.home()).find("Transfer failed"), std::string::npos)
      << viewer.log() << host.log();
  EXPECT_FALSE(fs::exists(arrived));

  // Switched on again: the next offer arrives.
  ASSERT_TRUE(is_ok(host.ask("click main allowSwitch")));
  EXPECT_EQ(host.get("main", "fileTransferEnabled"), "true");
  EXPECT_EQ(offer("Transfer complete", outbox.path()), "ok \"Transfer complete\"") << viewer.log() << host.log();
  EXPECT_TRUE(eventually_blocking([&] { return fs::exists(arrived); }, 30s, 100ms)) << host.log();
  EXPECT_EQ(read_file(arrived), read_file(file));
  EXPECT_EQ(viewer.ask("close session"), "ok");
  EXPECT_TRUE(hosting(host, false));
}

// ---- a host that loses its X server -----------------------------------------------------

// The host's X server goes in the middle of a session whose viewer has control: the host
// ends by an exit, not a crash (its toolkit ends the program when its display goes; the
// capture and the input injection, which keep displays of their own, lose theirs quietly),
// and the viewer's session ends.
TEST_F(ProgramE2e, AHostWhoseXServerGoesEndsWithoutACrashAndTheViewerIsTold) {
  OwnDisplay host_display;
  ASSERT_FALSE(host_display.name.empty()) << "no display for the host";
  Desk host("host"), viewer("viewer");
  host.add_env("DISPLAY", host_display.name);
  host.start_driver();
  viewer.start_driver();
  ASSERT_EQ(viewer.wait_for_pin().size(), 8u) << viewer.log();
  ASSERT_TRUE(start_session(host, viewer, true)) << viewer.log() << host.log();
  // Input reaches the host's desktop: the injector's display is in use.
  EXPECT_EQ(viewer.ask("type session qk"), "ok");
  ASSERT_TRUE(hosting(host, true));

  host_display.kill();
  const auto status = host.process().wait(60s);
  ASSERT_TRUE(status) << "the host did not end\n" << host.log();
  // A crash: a signal, or (in the sanitized build) the sanitizer's report before its exit.
  EXPECT_LT(*status, 128) << "the host ended by signal " << *status - 128 << "\n" << host.log();
  EXPECT_EQ(host.stderr_text().find("Sanitizer"), std::string::npos) << host.stderr_text();
  EXPECT_EQ(viewer.wait_for(
                "get main inSession", [](const std::string& a) { return a == "ok false"; }, 120s),
            "ok false")
      << viewer.log();
}

}  // namespace
