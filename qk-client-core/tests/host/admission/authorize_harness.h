// The host half of an authorisation test: a host desk with its endpoint, the
// shared cells, the session's channels and a manual clock, and a task that
// accepts one viewer connection and its control stream and runs
// authorize_viewer on it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <qk_crypto/pin.h>
#include <qk_runtime/clock.h>
#include <qk_runtime/select.h>
#include <qk_transport/framing/control_frame.h>
#include <asio/io_context.hpp>

#include "host/admission/authorize_viewer.h"
#include "support/scripted_viewer.h"

namespace qk_client_core::host::testing {

using namespace std::chrono_literals;
using qk_client_core::testing::ScriptedViewer;
using qk_client_core::testing::TestDesk;
using qk_proto::ControlMessage;

inline qk_proto::SessionId test_session_id() {
  qk_proto::SessionId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return id;
}

inline constexpr std::string_view HOST_PIN = "12345678";
inline constexpr std::uint64_t HOST_ID = 1001;
inline constexpr std::uint64_t VIEWER_ID = 2002;

struct HostOptions {
  bool first_contact = false;
  bool relay_path = false;
};

class AuthorizeHarness {
 public:
  using Options = HostOptions;

  AuthorizeHarness()
      : host_(HOST_ID),
        viewer_desk_(VIEWER_ID),
        pin_(*qk_crypto::Pin::from_digits(HOST_PIN), clock.now()),
        shared(HostShared::create({})) {
    auto ep = qk_client_core::testing::host_endpoint(io.get_executor(), host_.identity);
    if (!ep) throw std::runtime_error(ep.error().chain());
    endpoint_.emplace(std::move(*ep));
    auto [etx, erx] = client_event_channel();
    events_tx = std::move(etx);
    events_rx = std::move(erx);
    auto [ctx, crx] = consent_reply_channel();
    consent_tx = std::move(ctx);
    consent_rx = std::move(crx);
    auto [htx, hrx] = host_command_channel();
    commands_tx = std::move(htx);
    commands_rx = std::move(hrx);
    announcement.offer.session_id = test_session_id();
    announcement.peer_reri_id = qk_proto::ReriId{VIEWER_ID};
  }

  // Starts the host side: accept one connection and its control stream, then
  // authorize_viewer. The result is in `result` once `host_done()`.
  void start_host(Options options = {}) {
    options_ = options;
    done_ = qk_runtime::spawn_future(io.get_executor(), host_task());
  }
  bool host_done() const { return done_.valid() && done_.is_done(); }
  asio::awaitable<Result<AuthorizeResult>> host_result() { co_return co_await done_.get(); }
  // What the host task ended with, the test failing with the task's error where it failed.
  asio::awaitable<std::optional<AuthorizeResult>> host_outcome() {
    auto result = co_await host_result();
    EXPECT_TRUE(result) << result.error().chain();
    if (!result) co_return std::nullopt;
    co_return std::move(*result);
  }

  std::unique_ptr<ScriptedViewer> make_viewer() {
    return std::make_unique<ScriptedViewer>(io.get_executor(), viewer_desk_);
  }
  // Dials, opens the control stream and runs the PIN exchange with `pin`.
  asio::awaitable<qk_client_core::testing::PinExchangeResult> connect_and_verify(ScriptedViewer& viewer,
                                                                                 std::string_view pin = HOST_PIN) {
    EXPECT_TRUE(co_await viewer.dial(endpoint_->local_address(), host_.reri_id())) << viewer.last_error();
    EXPECT_TRUE(co_await viewer.open_control());
    co_return co_await viewer.pin_exchange(pin, test_session_id());
  }
  // A viewer that dialled and passed the PIN exchange.
  asio::awaitable<std::unique_ptr<ScriptedViewer>> verified_viewer() {
    auto viewer = make_viewer();
    auto pin = co_await connect_and_verify(*viewer);
    EXPECT_EQ(pin.step, qk_client_core::testing::PinExchangeResult::Step::Verified)
        << to_string(pin.step) << " " << pin.error;
    co_return viewer;
  }
  // True once the host task sleeps on the manual clock (a consent or credentials wait).
  asio::awaitable<bool> host_parked() {
    std::function<bool()> sleeping = [this] { return clock.sleepers() >= 1; };
    co_return co_await qk_client_core::testing::eventually(std::move(sleeping));
  }
  asio::awaitable<bool> connect(ScriptedViewer& viewer) {
    const bool dialled = co_await viewer.dial(endpoint_->local_address(), host_.reri_id());
    co_return dialled&& co_await viewer.open_control();
  }

  std::vector<ClientEvent> drain_events() {
    std::vector<ClientEvent> out;
    while (auto e = events_rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  template <class E>
  static const E* find_event(const std::vector<ClientEvent>& events) {
    for (const auto& e : events)
      if (const auto* p = std::get_if<E>(&e.value)) return p;
    return nullptr;
  }

  // The operator's answer to the request the host is waiting on now.
  ConsentDecision answer(bool allow, bool allow_control) const {
    return ConsentDecision{allow, allow_control, shared.last_request_number->load()};
  }

  std::string viewer_fingerprint() const { return viewer_desk_.fingerprint_hex(); }
  qk_transport::quic::Connection& host_connection() { return host_conn_; }
  qk_transport::quic::BiStream& host_control() { return host_control_; }

  // Declared before the io_context, so that it outlives the coroutines the io_context
  // destroys: a host task still asleep on it (in the denial pause, say) leaves it then.
  qk_runtime::ManualClock clock;
  asio::io_context io;

 private:
  TestDesk host_;
  TestDesk viewer_desk_;
  std::optional<qk_transport::quic::Endpoint> endpoint_;
  HostLink homebase_{std::shared_ptr<qk_runtime::Clock>(std::shared_ptr<void>(), &clock)};  // never up
  PinState pin_;

 public:
  HostShared shared;
  ClientEventSender events_tx;
  ClientEventReceiver events_rx;
  ConsentReplySender consent_tx;
  ConsentReplyReceiver consent_rx;
  HostCommandSender commands_tx;
  HostCommandReceiver commands_rx;
  qk_proto::RendezvousReady announcement;
  std::string viewer_name = "Ada's laptop";
  SessionStatus status{.role = HOST_SESSION_ROLE};
  // What the host loop would tell the attempt (a newer announcement of its viewer).
  std::shared_ptr<AttemptSignals> signals = std::make_shared<AttemptSignals>();

 private:
  asio::awaitable<Result<AuthorizeResult>> host_task() {
    auto conn = co_await endpoint_->accept();
    if (!conn) co_return ErrorChain::msg("test host: accept failed");
    host_conn_ = *conn;
    auto bi = co_await host_conn_.accept_bi();
    if (!bi) co_return ErrorChain::msg("test host: no control stream");
    host_control_ = *bi;
    AcceptSessionArgs session{
        .endpoint = *endpoint_,
        .homebase = homebase_,
        .identity = host_.identity,
        .announcement = announcement,
        .viewer_name = viewer_name,
        .pin = pin_,
        .shared = shared,
        .events = events_tx,
        .consent = consent_rx,
        .commands = commands_rx,
        .run_host_video = {},
        .clock = clock,
        .signals = signals,
    };
    AuthorizeArgs args{
        .connection = host_conn_,
        .control = host_control_,
        .status = status,
        .first_contact = options_.first_contact,
        .relay_path = options_.relay_path,
        .session = session,
    };
    co_return co_await authorize_viewer(args);
  }

  Options options_;
  qk_transport::quic::Connection host_conn_;
  qk_transport::quic::BiStream host_control_;
  qk_runtime::Future<Result<AuthorizeResult>> done_;
};

// Settings under which every PIN-verified viewer is asked for credentials.
inline UnattendedSettings open_unattended(std::string phc) {
  UnattendedSettings u;
  u.enabled = true;
  u.password_phc = std::move(phc);
  u.allow_list_blank = true;
  return u;
}

}  // namespace qk_client_core::host::testing
