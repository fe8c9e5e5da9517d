// Two reris on one machine, each a whole client core as the program assembles
// it (its service thread, host thread and viewer sessions), enrolled with the
// test homebase on 127.0.0.1 and offered the test relay. The test plays both
// users: it reads each side's events and frames and sends each side's commands
// and input. The host streams the synthetic picture and records its input
// through a recording injector, so no display is needed.
//
//   TwoReris reris;
//   reris.start_host();
//   reris.start_viewer();
//   reris.viewer().send(UiCommand::Connect{reris.host().wait_pin()});
//   reris.host().wait_for<ClientEvent::ConsentRequested>();
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <eventually.h>
#include <qk_capture/testing/recording_injector.h>
#include <qk_crypto/pin.h>
#include <qk_crypto/seal.h>
#include <qk_encode/decoded_frame.h>
#include <qk_proto/ids.h>
#include <qk_runtime/thread.h>

#include "homebase/homebase_link.h"
#include "host/host_link.h"
#include "host/link/host_loop.h"
#include "host/link/run_host.h"
#include "host/streaming/streaming_session.h"
#include "qk_client_core/clipboard/testing/memory_clipboard.h"
#include "qk_client_core/environment.h"
#include "qk_client_core/identity/identity.h"
#include "qk_client_core/service.h"
#include "qk_client_core/testing/fake_host_environment.h"
#include "qk_client_core/testing/fake_viewer_environment.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "test_homebase.h"
#include "test_relay.h"
#include "viewer/viewer_session.h"

namespace qk_test {

namespace cc = qk_client_core;
using namespace std::chrono_literals;

inline constexpr std::uint64_t HOST_RERI = 41001;
inline constexpr std::uint64_t VIEWER_RERI = 41002;
inline constexpr std::uint64_t OTHER_VIEWER_RERI = 41003;
// The two viewers' reri ids as a host shows them.
inline const std::string VIEWER_ID_TEXT = qk_proto::format_reri_id(qk_proto::ReriId{VIEWER_RERI});
inline const std::string OTHER_VIEWER_ID_TEXT = qk_proto::format_reri_id(qk_proto::ReriId{OTHER_VIEWER_RERI});

// Real-time waits are generous: a loaded two-core machine runs both cores,
// the homebase, the relay and two sanitised codecs at once.
inline constexpr auto EVENT_WAIT = 60s;

// One running client core and what the test sees of it.
class Core {
 public:
  // `on_frame` (may be empty) sees every decoded picture as it arrives, on the
  // thread that takes them from the frame channel.
  using FrameObserver = std::function<void(const qk_encode::DecodedFrame&)>;
  // The same with the picture's handle, for an observer that passes the picture on.
  using FrameHandleObserver = std::function<void(const qk_encode::DecodedFrameHandle&)>;

  Core(std::string name, cc::DeploymentConfig deployment, cc::ClientEnvironment env, FrameObserver on_frame = {},
       FrameHandleObserver on_frame_handle = {})
      : name_(std::move(name)) {
    auto [cmd_tx, cmd_rx] = cc::ui_command_channel();
    auto [in_tx, in_rx] = cc::input_channel();
    auto [ev_tx, ev_rx] = cc::client_event_channel();
    auto [fr_tx, fr_rx] = qk_encode::frame_channel();
    commands_ = std::move(cmd_tx);
    input_ = std::move(in_tx);
    cc::ClientCoreArgs args{std::move(deployment), std::move(cmd_rx), std::move(in_rx), std::move(ev_tx),
                            std::move(fr_tx)};
    service_ = std::thread([args = std::move(args), env = std::move(env)]() mutable {
      cc::client_core_thread_main(std::move(args), std::move(env));
    });
    events_thread_ = std::thread([this, rx = std::move(ev_rx)]() mutable {
      while (!stop_) {
        auto e = rx.recv_blocking_for(50ms);
        if (!e) continue;
        std::lock_guard lock(m_);
        events_.push_back(std::move(*e));
        cv_.notify_all();
      }
    });
    frames_thread_ = std::thread([this, rx = std::move(fr_rx), on_frame = std::move(on_frame),
                                  on_frame_handle = std::move(on_frame_handle)]() mutable {
      while (!stop_) {
        auto f = rx.recv_blocking_for(50ms);
        if (!f || !*f) continue;
        if (on_frame) on_frame(**f);
        if (on_frame_handle) on_frame_handle(*f);
        std::lock_guard lock(m_);
        last_frame_ = *f;
        ++frames_;
        cv_.notify_all();
      }
    });
  }
  ~Core() { stop(); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Closes the command channel (the service stops) and lets go of everything.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    commands_ = cc::UiCommandSender();
    input_ = cc::InputSender();
    if (service_.joinable()) service_.join();
    stop_ = true;
    if (events_thread_.joinable()) events_thread_.join();
    if (frames_thread_.joinable()) frames_thread_.join();
  }

  void send(cc::UiCommand command) { ASSERT_TRUE(commands_.try_send(std::move(command))) << name_; }
  void input(qk_proto::InputEvent event) { ASSERT_TRUE(input_.try_send(event)) << name_; }

  std::vector<cc::ClientEvent> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  template <class T>
  std::size_t count() const {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [](const cc::ClientEvent& e) { return e.is<T>(); }));
  }
  std::size_t event_count() const {
    std::lock_guard lock(m_);
    return events_.size();
  }

  // The first event from index `from` on that is a T and satisfies `pred`; its index.
  template <class T>
  std::optional<std::pair<std::size_t, T>> wait_for(std::function<bool(const T&)> pred = {}, std::size_t from = 0,
                                                    std::chrono::milliseconds timeout = EVENT_WAIT) const {
    std::unique_lock lock(m_);
    std::optional<std::pair<std::size_t, T>> found;
    cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        const T* e = events_[i].get_if<T>();
        if (e && (!pred || pred(*e))) {
          found.emplace(i, *e);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<std::pair<std::size_t, cc::ClientEvent::SessionState>> wait_for_phase(std::uint8_t phase,
                                                                                      std::size_t from = 0) const {
    return wait_for<cc::ClientEvent::SessionState>([phase](const auto& s) { return s.phase == phase; }, from);
  }
  std::optional<std::pair<std::size_t, cc::ClientEvent::SessionEnded>> wait_for_end(std::size_t from = 0) const {
    return wait_for<cc::ClientEvent::SessionEnded>({}, from);
  }
  // Waits until `n` more StatsUpdated than `from` arrived.
  std::size_t count_stats(std::size_t from = 0) const {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (std::size_t i = from; i < events_.size(); ++i) n += events_[i].is<cc::ClientEvent::StatsUpdated>() ? 1 : 0;
    return n;
  }
  bool wait_for_stats(std::size_t n, std::size_t from = 0) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, EVENT_WAIT, [&] {
      std::size_t k = 0;
      for (std::size_t i = from; i < events_.size(); ++i) k += events_[i].is<cc::ClientEvent::StatsUpdated>() ? 1 : 0;
      return k >= n;
    });
  }

  // The PIN this reri shows, as its user would type it (digits only).
  std::string wait_pin() const {
    auto changed = wait_for<cc::ClientEvent::PinChanged>();
    if (!changed) return {};
    auto pin = qk_crypto::normalize_pin(changed->second.pin);
    return pin ? std::string(pin->digits()) : std::string{};
  }

  // The PIN this reri shows now (its latest), as its user would type it; empty before the first.
  std::string shown_pin() const {
    std::lock_guard lock(m_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (const auto* changed = it->get_if<cc::ClientEvent::PinChanged>()) {
        auto pin = qk_crypto::normalize_pin(changed->pin);
        return pin ? std::string(pin->digits()) : std::string{};
      }
    }
    return {};
  }

  // Waits until `n` pictures more than `after` were decoded; the newest picture.
  qk_encode::DecodedFrameHandle wait_frames(std::size_t n, std::size_t after = 0) const {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, EVENT_WAIT, [&] { return frames_ >= after + n; });
    return frames_ >= after + n ? last_frame_ : nullptr;
  }
  std::size_t frames() const {
    std::lock_guard lock(m_);
    return frames_;
  }

 private:
  std::string name_;
  cc::UiCommandSender commands_;
  cc::InputSender input_;
  std::thread service_;
  std::thread events_thread_;
  std::thread frames_thread_;
  std::atomic<bool> stop_{false};
  bool stopped_ = false;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<cc::ClientEvent> events_;
  qk_encode::DecodedFrameHandle last_frame_;
  std::size_t frames_ = 0;
};

struct HostSetup {
  cc::host::HostVideoOptions video;
  cc::host::InjectorFactory injector;  // empty: the recording injector of TwoReris::injected
  bool synthetic = true;               // off: the desktop of $DISPLAY
  bool relay_only = false;
  // Every new PIN is the one shown now, so that a viewer can come back with it.
  bool keep_pin = false;
  // The files-and-clipboard tasks as the program starts them (an in-memory
  // clipboard); received files go to TwoReris::host_downloads().
  bool files = false;
  // Changes the capture thread's sources and encoders (benchmarks measure through it).
  std::function<void(qk_encode::pipeline::CaptureEnvironment&)> capture;
  // The waits of the host's homebase link.
  cc::host::HostLinkTimings link;
  // Another address for the test homebase (a proxy in front of it, say); the viewers keep
  // the homebase's own.
  std::optional<asio::ip::udp::endpoint> homebase;
};

struct ViewerSetup {
  cc::viewer::ViewerSessionOptions session;
  bool relay_only = false;
  std::optional<asio::ip::udp::endpoint> homebase;  // another homebase address than the test homebase's
  Core::FrameObserver on_frame;
  Core::FrameHandleObserver on_frame_handle;
  // As HostSetup::files; received files go to TwoReris::viewer_downloads().
  bool files = false;
  // The viewer's own host side streams the synthetic picture (as the host's does)
  // when the other reri views it.
  bool hosts = false;

  static ViewerSetup relay() {
    ViewerSetup s;
    s.relay_only = true;
    return s;
  }
};

class TwoReris {
 public:
  // `path`: how the relay treats what passes between the two (its datagram budget is raised).
  explicit TwoReris(TestRelayOptions path = {}) : TwoReris(std::move(path), HOST_RERI) {}
  // A host enrolled under another reri id (one above 10^9, say).
  explicit TwoReris(std::uint64_t host_reri) : TwoReris(TestRelayOptions{}, host_reri) {}
  TwoReris(TestRelayOptions path, std::uint64_t host_reri)
      : relay_(relay_options(std::move(path))), host_reri_(host_reri) {
    env_.emplace_back("HOME", root_.string());
    env_.emplace_back("QK_MACHINE_KEY", (root_ / "machine.key").string());
    env_.emplace_back("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.emplace_back("XDG_DATA_HOME", (root_ / "share").string());
    // The host's files land here; the viewer's through its session's own seam.
    env_.emplace_back("XDG_DOWNLOAD_DIR", host_downloads().string());
    for (const char* name : {"QK_DATA_DIR", "QK_HOMEBASE", "QK_HOMEBASE_SPKI", "QK_RELAY_ONLY"})
      env_.emplace_back(name, std::nullopt);
    enrol(host_dir(), host_reri);
    enrol(viewer_dir(), VIEWER_RERI);
    RendezvousOptions rendezvous;
    rendezvous.relay_addr = "127.0.0.1:" + std::to_string(relay_.address().port());
    rendezvous.token_per_session = true;
    homebase_.set_rendezvous_options(rendezvous);
  }
  ~TwoReris() {
    // The viewers first: their sessions end (and tell the host) while the host still runs.
    if (other_viewer_) other_viewer_->stop();
    if (viewer_) viewer_->stop();
    if (host_) host_->stop();
  }

  void start_host(HostSetup setup = {}) {
    auto env = cc::production_environment();
    cc::host::HostOptions options;
    // Sessions sync the in-memory clipboard and move files only when asked to.
    options.env = cc::testing::fake_host_environment(injected_, qk_runtime::real_clock(),
                                                     setup.files ? host_clipboard_ : nullptr);
    if (setup.injector) options.env.make_injector = std::move(setup.injector);
    if (setup.files) std::filesystem::create_directories(host_downloads());
    options.video = setup.video;
    options.video.force_synthetic = setup.synthetic;
    if (setup.capture) setup.capture(options.env.capture);
    options.link = setup.link;
    if (setup.keep_pin) {
      options.env.generate_pin = [first = std::make_shared<std::optional<qk_crypto::Pin>>()] {
        if (!*first) *first = qk_crypto::generate_pin();
        return **first;
      };
    }
    env.host_thread_main = [options](cc::HostThreadArgs args) { cc::host_thread_main(std::move(args), options); };
    auto where = deployment(host_dir(), setup.relay_only);
    if (setup.homebase) where.homebase = *setup.homebase;
    host_.emplace("host", std::move(where), std::move(env));
  }

  void start_viewer(ViewerSetup setup = {}) {
    auto env = cc::production_environment();
    if (setup.files) {
      const auto downloads = viewer_downloads();
      std::filesystem::create_directories(downloads);
      setup.session.env = cc::testing::fake_viewer_environment(qk_runtime::real_clock(), viewer_clipboard_, downloads);
    }
    env.start_viewer = cc::make_start_viewer(cc::viewer::viewer_session_body(std::move(setup.session)));
    if (setup.hosts) {
      cc::host::HostOptions options;
      options.env = cc::testing::fake_host_environment(viewer_injected_, qk_runtime::real_clock(), nullptr);
      options.video.force_synthetic = true;
      env.host_thread_main = [options](cc::HostThreadArgs args) { cc::host_thread_main(std::move(args), options); };
    }
    auto where = deployment(viewer_dir(), setup.relay_only);
    if (setup.homebase) where.homebase = *setup.homebase;
    viewer_.emplace("viewer", std::move(where), std::move(env), std::move(setup.on_frame),
                    std::move(setup.on_frame_handle));
  }

  // A second viewer desk, enrolled as OTHER_VIEWER_RERI with a data directory of its own.
  void start_other_viewer() {
    const auto dir = root_ / "other-viewer-data";
    enrol(dir, OTHER_VIEWER_RERI);
    auto env = cc::production_environment();
    env.start_viewer = cc::make_start_viewer(cc::viewer::viewer_session_body(cc::viewer::ViewerSessionOptions{}));
    other_viewer_.emplace("other viewer", deployment(dir, false), std::move(env));
  }

  // Viewer connects by the host's PIN; the host's user allows it with control.
  void connect_and_allow() {
    const std::string pin = host().wait_pin();
    ASSERT_EQ(pin.size(), 8u);
    viewer().send(cc::UiCommand::SetInputEnabled{true});
    viewer().send(cc::UiCommand::Connect{pin});
    auto asked = host().wait_for<cc::ClientEvent::ConsentRequested>();
    ASSERT_TRUE(asked);
    host().send(cc::UiCommand::AnswerConsent{true, true, asked->second.request.request_number});
  }

  // The host enrols again under the same reri id, with a new device key (its identity files
  // replaced). Call it while the host is stopped.
  void reenrol_host() { enrol(host_dir(), host_reri_); }
  // The core stops as when its user quits the program; start_host or start_viewer starts it
  // again on the same files.
  void stop_host() { host_.reset(); }
  void stop_viewer() { viewer_.reset(); }

  Core& host() { return *host_; }
  Core& viewer() { return *viewer_; }
  Core& other_viewer() { return *other_viewer_; }
  TestHomebase& homebase() { return homebase_; }
  TestRelay& relay() { return relay_; }
  std::filesystem::path host_dir() const { return root_ / "host-data"; }
  std::filesystem::path viewer_dir() const { return root_ / "viewer-data"; }
  std::filesystem::path host_downloads() const { return root_ / "host-downloads"; }
  std::filesystem::path viewer_downloads() const { return root_ / "viewer-downloads"; }
  // The desktops' clipboards of the files-and-clipboard tasks (HostSetup::files and
  // ViewerSetup::files).
  cc::clipboard::testing::MemoryClipboard& host_clipboard() { return *host_clipboard_; }
  cc::clipboard::testing::MemoryClipboard& viewer_clipboard() { return *viewer_clipboard_; }

  // Everything the host injected so far, batches joined in order.
  std::vector<qk_capture::InjectionRecord> injected() const {
    std::lock_guard lock(injected_->m);
    std::vector<qk_capture::InjectionRecord> all;
    for (const auto& batch : injected_->batches) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }
  bool wait_injected(std::size_t n) const {
    return eventually_blocking([&] { return injected().size() >= n; }, EVENT_WAIT, 20ms);
  }

 private:
  static TestRelayOptions relay_options(TestRelayOptions o) {
    o.max_datagrams = 50'000'000;
    return o;
  }

  cc::DeploymentConfig deployment(const std::filesystem::path& dir, bool relay_only) const {
    return cc::DeploymentConfig{homebase_.address(), homebase_.spki_pin_hex(), dir, relay_only};
  }

  // The files of a reri that enrolled as `reri`.
  static void enrol(const std::filesystem::path& dir, std::uint64_t reri) {
    const auto& ca = TestCa::shared();
    const auto device = ca.make_device(reri);
    std::filesystem::create_directories(dir);
    auto sealed = qk_crypto::seal_secret(device.key->pkcs8_v1_der());
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(cc::write_identity_file(dir, cc::DEVICE_KEY_FILE, *sealed, 0600));
    ASSERT_TRUE(cc::write_identity_file(dir, cc::CA_INTERMEDIATE_FILE, ca.intermediate().der));
    ASSERT_TRUE(cc::write_identity_file(dir, cc::CA_ROOT_FILE, ca.root().der));
    ASSERT_TRUE(cc::write_identity_file(dir, cc::DEVICE_CERT_FILE, device.der));
  }

  TempDir tmp_{"qk-two-reris"};
  std::filesystem::path root_ = tmp_.path();
  std::list<ScopedEnv> env_;  // never moved
  TestHomebase homebase_;
  TestRelay relay_;
  std::uint64_t host_reri_;
  std::shared_ptr<qk_capture::testing::RecordingInjector::Log> injected_ =
      std::make_shared<qk_capture::testing::RecordingInjector::Log>();
  std::shared_ptr<qk_capture::testing::RecordingInjector::Log> viewer_injected_ =
      std::make_shared<qk_capture::testing::RecordingInjector::Log>();
  std::shared_ptr<cc::clipboard::testing::MemoryClipboard> host_clipboard_ =
      std::make_shared<cc::clipboard::testing::MemoryClipboard>();
  std::shared_ptr<cc::clipboard::testing::MemoryClipboard> viewer_clipboard_ =
      std::make_shared<cc::clipboard::testing::MemoryClipboard>();
  std::optional<Core> host_;
  std::optional<Core> viewer_;
  std::optional<Core> other_viewer_;
};

// Pixels of the synthetic picture's box colour (R 240, G 220, B 20, within what
// the codec changes), and the box they span.
struct BoxMatch {
  std::size_t pixels = 0;
  std::uint32_t min_x = UINT32_MAX, min_y = UINT32_MAX, max_x = 0, max_y = 0;
  std::uint32_t width() const { return pixels ? max_x - min_x + 1 : 0; }
  std::uint32_t height() const { return pixels ? max_y - min_y + 1 : 0; }
};

inline BoxMatch find_box(const qk_encode::DecodedFrame& f, std::uint8_t r = 240, std::uint8_t g = 220,
                         std::uint8_t b = 20) {
  BoxMatch m;
  auto near = [](int v, int want) { return v >= want - 12 && v <= want + 12; };
  const std::vector<std::uint8_t> rgba = qk_encode::rgba_pixels(f);
  if (rgba.empty()) return m;
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const std::uint8_t* p = &rgba[(std::size_t(y) * f.width + x) * 4];
      if (!near(p[0], r) || !near(p[1], g) || !near(p[2], b)) continue;
      ++m.pixels;
      m.min_x = std::min(m.min_x, x);
      m.max_x = std::max(m.max_x, x);
      m.min_y = std::min(m.min_y, y);
      m.max_y = std::max(m.max_y, y);
    }
  }
  return m;
}

}  // namespace qk_test
