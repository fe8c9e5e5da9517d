// One streaming host session under test: a scripted viewer joined to the host
// over loopback QUIC, the host's link to a test homebase, the session's
// channels and shared cells, a manual clock for the session's timers, and
// run_host_video started with small synthetic pictures and a recording
// injector. What the viewer receives (keyframes on the stream, datagrams) is
// collected as it arrives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qk_capture/synthetic_source.h>
#include <qk_capture/testing/recording_injector.h>
#include <qk_proto/input_event.h>
#include <qk_proto/video.h>
#include <qk_runtime/log.h>
#include <qk_runtime/select.h>
#include <qk_transport/framing/frame_io.h>
#include <qk_transport/quic/endpoint.h>
#include <qk_transport/tls.h>
#include <test_homebase.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "host/streaming/streaming_session.h"
#include "qk_client_core/testing/fake_host_environment.h"
#include "support/scripted_viewer.h"

namespace qk_client_core::host::video_testing {

using namespace std::chrono_literals;
using qk_client_core::testing::eventually;
using qk_client_core::testing::ScriptedViewer;
using qk_client_core::testing::TestDesk;
using qk_proto::ControlMessage;
using qk_proto::InputEvent;
using qk_runtime::log::Level;

constexpr const char* VIDEO_TARGET = "qk_client_core::host::video";

#ifndef CO_REQUIRE
#define CO_REQUIRE(cond)               \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }
#endif

// A synthetic picture source that says its pictures come from a monitor at
// `origin` on the host's screen.
class PlacedSource final : public qk_capture::CaptureSource {
 public:
  PlacedSource(std::uint32_t w, std::uint32_t h, std::uint32_t fps, qk_capture::ScreenOrigin origin)
      : inner_(w, h, fps), origin_(origin) {}
  tl::expected<qk_capture::CapturedFrame, qk_capture::CaptureError> next_frame(std::chrono::nanoseconds t) override {
    return inner_.next_frame(t);
  }
  std::uint32_t width() const override { return inner_.width(); }
  std::uint32_t height() const override { return inner_.height(); }
  qk_capture::ScreenOrigin origin() const override { return origin_; }

 private:
  qk_capture::SyntheticSource inner_;
  qk_capture::ScreenOrigin origin_;
};

// What the viewer received so far.
struct Received {
  bool hold_keyframes = false;  // while set, the viewer reads nothing from the keyframe stream
  std::vector<qk_proto::KeyframeMessage> keyframes;
  std::vector<qk_proto::VideoDatagramHeader> datagrams;
  bool keyframe_stream_ended = false;  // finished by the host
  std::vector<std::uint32_t> frame_numbers() const {
    std::vector<std::uint32_t> out;
    for (const auto& k : keyframes) out.push_back(k.frame_no);
    for (const auto& d : datagrams) out.push_back(d.frame_no);
    return out;
  }
};

inline asio::awaitable<void> collect_keyframes(qk_transport::quic::Connection conn, std::shared_ptr<Received> out) {
  auto stream = co_await conn.accept_uni();
  if (!stream) co_return;
  for (;;) {
    while (out->hold_keyframes) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::use_awaitable);
    }
    auto body = co_await qk_transport::framing::read_frame_bytes(*stream);
    if (!body) co_return;
    if (!*body) {
      out->keyframe_stream_ended = true;
      co_return;
    }
    auto k = qk_proto::decode_keyframe_message(**body);
    if (!k) co_return;
    out->keyframes.push_back(std::move(*k));
  }
}

inline asio::awaitable<void> collect_datagrams(qk_transport::quic::Connection conn, std::shared_ptr<Received> out) {
  for (;;) {
    auto d = co_await conn.recv_datagram();
    if (!d) co_return;
    auto h = qk_proto::decode_video_datagram_header(*d);
    if (h) out->datagrams.push_back(*h);
  }
}

inline qk_encode::pipeline::PipelineStarted started_message() {
  return qk_encode::pipeline::PipelineStarted{.capture_label = "scripted",
                                              .encoder_label = "scripted",
                                              .width = 64,
                                              .height = 48,
                                              .encoder_kind = 1,
                                              .origin = {},
                                              .source_width = 64,
                                              .source_height = 48};
}

// A stand-in capture thread that announces itself and then sends what the
// test gives it.
struct ScriptedCapture {
  std::optional<qk_encode::pipeline::VideoSendQueueSender> queue;
  StartCaptureFn fn() {
    return [this](qk_encode::pipeline::CaptureParams, qk_encode::pipeline::SharedFlag, qk_encode::pipeline::SharedFlag,
                  qk_encode::pipeline::VideoSendQueueSender q, qk_encode::pipeline::QualityReportReceiver,
                  qk_encode::pipeline::CaptureEnvironment) -> Result<void> {
      q.try_send(started_message());
      queue.emplace(std::move(q));
      return {};
    };
  }
  void send_keyframe(std::size_t bytes) {
    qk_encode::pipeline::PipelineFrame f;
    f.unit.data.assign(bytes, 0x42);
    f.unit.keyframe = true;
    queue->try_send(std::move(f));
  }
};

class HostVideoTest : public ::testing::Test {
 protected:
  asio::io_context io;
  TestDesk host_desk{8101};
  TestDesk viewer_desk{8202};
  qk_test::TestHomebase hb;
  std::shared_ptr<qk_runtime::ManualClock> clock = std::make_shared<qk_runtime::ManualClock>();
  std::optional<qk_transport::quic::Endpoint> endpoint;
  std::optional<qk_transport::quic::Endpoint> homebase_endpoint;
  std::optional<ScriptedViewer> viewer;
  qk_transport::quic::Connection host_conn;
  HostLink homebase{clock};
  qk_transport::quic::BiStream control;
  HostShared shared = HostShared::create({});
  std::pair<ClientEventSender, ClientEventReceiver> events = client_event_channel();
  std::pair<HostCommandSender, HostCommandReceiver> commands = host_command_channel();
  SessionStatus status{.role = 1};
  std::shared_ptr<qk_capture::testing::RecordingInjector::Log> injected =
      std::make_shared<qk_capture::testing::RecordingInjector::Log>();
  std::shared_ptr<Received> received = std::make_shared<Received>();
  std::vector<ClientEvent> seen_events;
  qk_runtime::log::ScopedCapture capture;

  static qk_proto::SessionId session_id() {
    qk_proto::SessionId id;
    id.bytes.fill(0x5A);
    return id;
  }

  // Both links: the viewer dials the host and opens the control stream, the
  // host dials the homebase. The viewer's collectors start at once.
  asio::awaitable<bool> connect() {
    auto ex = io.get_executor();
    auto ep = qk_client_core::testing::host_endpoint(ex, host_desk.identity);
    if (!ep) co_return false;
    endpoint.emplace(std::move(*ep));
    viewer.emplace(ex, viewer_desk);
    if (!co_await viewer->dial(endpoint->local_address(), host_desk.reri_id())) co_return false;
    auto accepted = co_await endpoint->accept();
    if (!accepted) co_return false;
    host_conn = std::move(*accepted);
    if (!co_await viewer->open_control()) co_return false;
    if (!co_await viewer->send_quality_report()) co_return false;  // makes the stream visible
    auto bi = co_await host_conn.accept_bi();
    if (!bi) co_return false;
    control = std::move(*bi);

    auto hb_ep = qk_transport::bind_quic_endpoint(ex, {asio::ip::make_address("127.0.0.1"), 0});
    if (!hb_ep) co_return false;
    homebase_endpoint.emplace(std::move(*hb_ep));
    auto config = qk_transport::homebase_client_tls_config(hb.spki_pin(), host_desk.identity.tls_identity());
    if (!config) co_return false;
    auto link = co_await homebase_endpoint->connect(hb.address(), std::move(*config));
    if (!link) co_return false;
    homebase.adopt(std::move(*link), qk_test::TestHomebase::default_salt(), ex);

    asio::co_spawn(ex, collect_keyframes(viewer->connection(), received), asio::detached);
    asio::co_spawn(ex, collect_datagrams(viewer->connection(), received), asio::detached);
    co_return true;
  }

  HostVideoArgs args() {
    VideoPrefs prefs;
    prefs.fps = 30;
    return HostVideoArgs{
        .control = control,
        .prefs = prefs,
        .idle_lock = std::nullopt,
        .shared = shared,
        .session_start = clock->now(),
        .session_id = session_id(),
        .viewer_reri_id = viewer_desk.reri_id(),
        .host_reri_id = host_desk.reri_id(),
        .started_at_unix_s = 1'700'000'000,
        .transport = qk_proto::TransportKind::Direct,
        .peer = host_conn,
        .homebase = homebase,
        .status = status,
        .events = events.first,
        .commands = commands.second,
        .data_dir = host_desk.identity.data_dir,
    };
  }

  // What a session runs on: its environment and how it streams.
  struct Setup {
    HostEnvironment env;
    HostVideoOptions video;
  };

  // Small synthetic pictures from a monitor at `origin`, the recording injector,
  // the manual clock, no clipboard.
  Setup options(qk_capture::ScreenOrigin origin = {}) {
    Setup o{qk_client_core::testing::fake_host_environment(injected, clock), HostVideoOptions{.force_synthetic = true}};
    o.env.capture.make_synthetic = [origin](std::uint32_t, std::uint32_t, std::uint32_t fps) {
      return std::make_unique<PlacedSource>(320, 240, fps, origin);
    };
    return o;
  }

  qk_runtime::Future<Result<bool>> start(HostVideoArgs a, Setup o) {
    return qk_runtime::spawn_future(io.get_executor(),
                                    run_host_video(std::move(a), std::move(o.env), std::move(o.video)));
  }

  // Both links up and a session streaming from `capture_thread`, held in `result`,
  // waited for until it is live.
  asio::awaitable<bool> start_live(ScriptedCapture& capture_thread, qk_runtime::Future<Result<bool>>& result) {
    if (!co_await connect()) {
      ADD_FAILURE() << "the viewer's and the homebase's links did not come up";
      co_return false;
    }
    auto o = options();
    o.env.start_capture = capture_thread.fn();
    result = start(args(), std::move(o));
    if (!co_await eventually([&] { return went_live(); }, 10s)) {
      ADD_FAILURE() << "the session did not go live";
      co_return false;
    }
    co_return true;
  }

  // The viewer stops reading: the first keyframe still fits its stream window, the
  // second cannot be delivered whole and stays in flight. Two more while it is in
  // flight: the third (1000 bytes) waits, the fourth (`fourth_bytes`) replaces it.
  asio::awaitable<bool> hold_a_keyframe_in_flight(ScriptedCapture& capture_thread, std::size_t fourth_bytes) {
    received->hold_keyframes = true;
    capture_thread.send_keyframe(qk_proto::MAX_VIDEO_KEYFRAME);
    capture_thread.send_keyframe(qk_proto::MAX_VIDEO_KEYFRAME);
    if (!co_await eventually([&] { return capture->count("keyframe sent") >= 2; }, 10s)) {
      ADD_FAILURE() << "two keyframes were not sent";
      co_return false;
    }
    capture_thread.send_keyframe(1000);
    capture_thread.send_keyframe(fourth_bytes);
    if (!co_await eventually([&] { return capture->count("unsent keyframe replaced by a newer one") > 0; }, 10s)) {
      ADD_FAILURE() << "the waiting keyframe was not replaced";
      co_return false;
    }
    co_return true;
  }

  // A command of the host's UI to the session.
  void send_command(HostCommand command) { commands.first.try_send(std::move(command)); }
  void send_stop() { send_command(HostCommand::StopSession{}); }
  // Stops the session as the UI does and waits for its end.
  asio::awaitable<Result<bool>> stop_session(qk_runtime::Future<Result<bool>>& result) {
    send_stop();
    co_return co_await result.get();
  }

  void run(asio::awaitable<void> body, std::chrono::milliseconds limit = 20s) {
    EXPECT_TRUE(qk_client_core::testing::run_on(io, std::move(body), limit)) << "test body did not finish";
  }

  // Every event so far.
  std::vector<ClientEvent> all_events() {
    while (auto ev = events.second.try_recv()) seen_events.push_back(std::move(*ev));
    return seen_events;
  }
  // Every event of kind E so far.
  template <class E>
  std::vector<E> events_of() {
    std::vector<E> out;
    for (const auto& e : all_events())
      if (const auto* x = e.get_if<E>()) out.push_back(*x);
    return out;
  }
  std::size_t stats_events() {
    std::size_t n = 0;
    for (const auto& e : all_events()) n += e.is<ClientEvent::StatsUpdated>() ? 1 : 0;
    return n;
  }
  bool went_live() {
    for (const auto& e : all_events()) {
      if (auto* s = e.get_if<ClientEvent::SessionState>(); s && s->phase == 3) return true;
    }
    return false;
  }

  // Advances the session's clock and waits until the statistics tick that
  // follows has been reported (or the session has ended).
  asio::awaitable<bool> advance_one_tick(std::chrono::nanoseconds by, qk_runtime::Future<Result<bool>>& result) {
    const std::size_t before = stats_events();
    clock->advance(by);
    co_return co_await eventually([&] { return stats_events() > before || result.is_done(); }, 10s);
  }

  asio::awaitable<bool> send_input(qk_transport::quic::SendStream& stream, InputEvent ev) {
    const qk_proto::Bytes body = qk_proto::encode_input_event(ev);
    auto wrote = co_await qk_transport::framing::write_frame_bytes(stream, body);
    co_return wrote.has_value();
  }

  std::size_t batches() {
    std::lock_guard lock(injected->m);
    return injected->batches.size();
  }
  std::vector<std::vector<qk_capture::InjectionRecord>> injected_batches() {
    std::lock_guard lock(injected->m);
    return injected->batches;
  }

  std::optional<std::string> logged(std::string_view message, std::string_view field) {
    auto r = capture->find(message, VIDEO_TARGET);
    if (!r) return std::nullopt;
    return r->raw_field(field);
  }
};

}  // namespace qk_client_core::host::video_testing
