// The host side of one incoming session under test: a host desk and endpoint,
// a scripted viewer desk, the session's channels and shared cells, a manual
// clock, a stand-in for streaming, and helpers to read what the session reported.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <argon2.h>
#include <qk_runtime/log.h>
#include <qk_runtime/select.h>
#include <qk_transport/framing/control_frame.h>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "qk_runtime/channel_await.h"
#include "session/known_desks.h"
#include "session/peer_wait.h"
#include "support/scripted_viewer.h"
#include "test_relay.h"

#include "host/admission/accept_session.h"

namespace qk_client_core::host::session_testing {

using namespace std::chrono_literals;
using qk_client_core::testing::eventually;
using qk_client_core::testing::PinExchangeResult;
using qk_client_core::testing::ScriptedViewer;
using qk_client_core::testing::TestDesk;
using qk_proto::ControlMessage;
using qk_runtime::log::Level;

constexpr const char* HOST_TARGET = "qk_client_core::host";
constexpr const char* PIN_DIGITS = "24681357";
constexpr const char* VIEWER_NAME = "Ada's laptop";

#ifndef CO_REQUIRE
#define CO_REQUIRE(cond)               \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }
#endif

// Stands in for the video pipeline: keeps what it was given, runs until the
// viewer finishes its side of the control stream, and returns `result`.
struct VideoDouble {
  std::optional<HostVideoArgs> seen;
  Result<bool> result{true};
  RunHostVideoFn fn() {
    return [this](HostVideoArgs args) -> asio::awaitable<Result<bool>> {
      seen.emplace(args);
      for (;;) {
        auto frame = co_await qk_transport::framing::read_control_frame(args.control.recv);
        if (!frame || !*frame) break;
      }
      co_return result;
    };
  }
};

// A pause in real time (the io_context's other work goes on): a step of a poll, or a window in
// which something must not happen.
inline asio::awaitable<void> real_pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class AcceptSessionTest : public ::testing::Test {
 protected:
  asio::io_context io;
  TestDesk host{8101};
  TestDesk viewer_desk{8202};
  qk_runtime::ManualClock clock;
  std::optional<qk_transport::quic::Endpoint> endpoint;
  HostLink homebase{std::shared_ptr<qk_runtime::Clock>(std::shared_ptr<void>(), &clock)};  // never up
  PinState pin{*qk_crypto::Pin::from_digits(PIN_DIGITS), clock.now()};
  HostShared shared = HostShared::create({});
  std::pair<ClientEventSender, ClientEventReceiver> events = client_event_channel();
  std::pair<ConsentReplySender, ConsentReplyReceiver> consent = consent_reply_channel();
  std::pair<HostCommandSender, HostCommandReceiver> commands = host_command_channel();
  VideoDouble video;
  std::vector<ClientEvent> seen_events;  // what the tests have read so far
  qk_runtime::log::ScopedCapture capture;

  void SetUp() override {
    auto ep = qk_client_core::testing::host_endpoint(io.get_executor(), host.identity);
    ASSERT_TRUE(ep) << ep.error().chain();
    endpoint.emplace(std::move(*ep));
  }

  qk_proto::RendezvousReady announcement(bool with_candidates, std::string_view relay_addr = "192.0.2.1:3478",
                                         std::string_view token = "token-1") {
    qk_proto::RendezvousReady a;
    for (std::size_t i = 0; i < a.offer.session_id.bytes.size(); ++i) {
      a.offer.session_id.bytes[i] = static_cast<std::uint8_t>(i + 1);
    }
    if (with_candidates) {
      qk_proto::Candidate c{*qk_proto::Bounded<16>::create("host"), *qk_proto::Bounded<64>::create("127.0.0.1:1")};
      a.offer.peer_candidates = *qk_proto::BoundedVec<qk_proto::Candidate, qk_proto::MAX_CANDIDATES>::create({c});
    }
    a.offer.relay_addr = *qk_proto::Bounded<64>::create(relay_addr);
    a.offer.relay_token = *qk_proto::Bounded<512>::create(token);
    a.offer.punch_at_unix_us = static_cast<std::uint64_t>(clock.unix_micros());  // now
    a.peer_reri_id = viewer_desk.reri_id();
    a.peer_name = *qk_proto::Bounded<256>::create("not used");
    return a;
  }

  // The offer of an attempt whose viewer reported the addresses of `dialers`
  // (the host takes dials from those only).
  qk_proto::RendezvousReady offer_from(std::initializer_list<const ScriptedViewer*> dialers,
                                       std::string_view relay_addr = "192.0.2.1:3478") {
    qk_proto::RendezvousReady a = announcement(false, relay_addr);
    std::vector<qk_proto::Candidate> candidates;
    for (const ScriptedViewer* v : dialers) {
      const auto at = v->local_address();
      const std::string text = at.address().to_string() + ":" + std::to_string(at.port());
      candidates.push_back({*qk_proto::Bounded<16>::create("host"), *qk_proto::Bounded<64>::create(text)});
    }
    a.offer.peer_candidates =
        *qk_proto::BoundedVec<qk_proto::Candidate, qk_proto::MAX_CANDIDATES>::create(std::move(candidates));
    return a;
  }

  qk_runtime::Future<Result<SessionOutcome>> start(qk_proto::RendezvousReady a, RunHostVideoFn streaming = {},
                                                   std::shared_ptr<AttemptSignals> signals = nullptr) {
    AcceptSessionArgs args{
        .endpoint = *endpoint,
        .homebase = homebase,
        .identity = host.identity,
        .announcement = std::move(a),
        .viewer_name = VIEWER_NAME,
        .pin = pin,
        .shared = shared,
        .events = events.first,
        .consent = consent.second,
        .commands = commands.second,
        .run_host_video = streaming ? std::move(streaming) : video.fn(),
        .clock = clock,
    };
    if (signals) args.signals = std::move(signals);
    return qk_runtime::spawn_future(io.get_executor(), accept_session(std::move(args)));
  }

  void run(asio::awaitable<void> body, std::chrono::milliseconds limit = 8s) {
    EXPECT_TRUE(qk_client_core::testing::run_on(io, std::move(body), limit)) << "test body did not finish";
  }

  // The next event, also kept in seen_events.
  asio::awaitable<std::optional<ClientEvent>> next_event() {
    auto ev = co_await events.second.recv();
    if (ev) seen_events.push_back(*ev);
    co_return ev;
  }
  // Every event sent so far, including those read already.
  std::vector<ClientEvent> all_events() {
    while (auto ev = events.second.try_recv()) seen_events.push_back(std::move(*ev));
    return seen_events;
  }

  // The viewer's side up to SessionAccepted on the consent path: PIN exchange,
  // the operator allows, the host accepts. Returns the consent request shown.
  asio::awaitable<std::optional<ConsentRequest>> consent_and_accept(ScriptedViewer& viewer, bool allow_control,
                                                                    bool finish = true) {
    if (!co_await viewer.open_control()) co_return std::nullopt;
    const qk_proto::SessionId session_id = announcement(false).offer.session_id;
    auto pake = co_await viewer.pin_exchange(PIN_DIGITS, session_id);
    if (pake.step != PinExchangeResult::Step::Verified) {
      ADD_FAILURE() << "PIN exchange: " << to_string(pake.step) << " " << pake.error;
      co_return std::nullopt;
    }
    std::optional<ConsentRequest> request;
    while (!request) {
      auto ev = co_await next_event();
      if (!ev) co_return std::nullopt;
      if (auto* c = ev->get_if<ClientEvent::ConsentRequested>()) request = c->request;
    }
    consent.first.try_send(ConsentDecision{true, allow_control, request->request_number});
    auto accepted = co_await viewer.read();
    if (!accepted.is<ControlMessage::SessionAccepted>()) {
      ADD_FAILURE() << "expected SessionAccepted, got "
                    << (accepted.message ? qk_proto::to_debug_string(*accepted.message) : "no message") << " "
                    << accepted.error;
      co_return std::nullopt;
    }
    // The session streams until the viewer ends its side.
    if (finish && !viewer.finish()) co_return std::nullopt;
    co_return request;
  }

  std::optional<std::string> logged_field(std::string_view message, std::string_view field) {
    auto r = capture->find(message, HOST_TARGET);
    if (!r) return std::nullopt;
    return r->raw_field(field);
  }
};

inline std::vector<std::uint8_t> phases_of(const std::vector<ClientEvent>& events) {
  std::vector<std::uint8_t> phases;
  for (const auto& e : events) {
    if (auto* s = e.get_if<ClientEvent::SessionState>()) phases.push_back(s->phase);
  }
  return phases;
}

template <class T>
std::vector<T> only(const std::vector<ClientEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (auto* v = e.get_if<T>()) out.push_back(*v);
  }
  return out;
}

}  // namespace qk_client_core::host::session_testing
