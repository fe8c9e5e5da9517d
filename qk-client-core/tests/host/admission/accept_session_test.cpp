// One incoming session on the host, end to end over loopback QUIC: the punch
// wait, the direct and relay paths, the peer checks, the control stream and
// the hand-over to streaming. Long waits run on a manual clock.

#include "host/admission/accept_session.h"

#include "host/admission/accept_session_fixture.h"

namespace qk_client_core::host {
namespace {

using namespace session_testing;

TEST(SleepUntilUnixTest, ReadsTheWallClockOnceThenSleepsMonotonically) {
  asio::io_context io;
  qk_runtime::ManualClock clock;
  const auto now_us = static_cast<std::uint64_t>(clock.unix_micros());
  bool done = false;
  EXPECT_TRUE(qk_client_core::testing::run_on(io, [&]() -> asio::awaitable<void> {
    // At or past the target: no wait at all.
    co_await sleep_until_unix_us(now_us, clock);
    co_await sleep_until_unix_us(now_us - 5'000'000, clock);
    co_await sleep_until_unix_us(0, clock);
    EXPECT_EQ(clock.sleepers(), 0u);

    // Two seconds ahead; turning the wall clock back an hour afterwards
    // changes nothing, the steady two seconds end the wait.
    auto waiting = qk_runtime::spawn_future(io.get_executor(), sleep_until_unix_us(now_us + 2'000'000, clock));
    CO_REQUIRE(co_await eventually([&] { return clock.sleepers() == 1; }));
    clock.set_system_time(clock.system_now() - 1h);
    clock.advance(1999ms);
    co_await real_pause(20ms);  // the wait must NOT end yet: a bounded time on purpose
    EXPECT_FALSE(waiting.is_done());
    clock.advance(1ms);
    CO_REQUIRE(co_await eventually([&] { return waiting.is_done(); }));
    done = true;
  }()));
  EXPECT_TRUE(done);
}

TEST_F(AcceptSessionTest, DirectPathSkipsAWrongPeerAndStreamsTheAnnouncedViewer) {
  TestDesk intruder_desk(8303);
  shared.video_prefs->set(VideoPrefs{.max_height = 1080, .fps = 0, .preset = 2});
  shared.unattended->with([](UnattendedSettings& u) { u.idle_lock = 900s; });
  run([&]() -> asio::awaitable<void> {
    ScriptedViewer intruder(io.get_executor(), intruder_desk);
    ScriptedViewer viewer(io.get_executor(), viewer_desk);
    auto session = start(offer_from({&intruder, &viewer}));

    // From an address of the offer, certified by the same CA but another reri:
    // closed, and the wait goes on.
    CO_REQUIRE(co_await intruder.dial(endpoint->local_address(), host.reri_id()));
    auto refused = co_await intruder.closed();
    EXPECT_EQ(refused.reason, "wrong peer");
    EXPECT_EQ(refused.code, 0u);

    CO_REQUIRE(co_await viewer.dial(endpoint->local_address(), host.reri_id()));
    auto request = co_await consent_and_accept(viewer, true);
    CO_REQUIRE(request);
    EXPECT_EQ(request->viewer_name, VIEWER_NAME);
    EXPECT_EQ(request->reri_id, qk_proto::format_reri_id(viewer_desk.reri_id()));
    EXPECT_EQ(request->fingerprint, viewer_desk.fingerprint_hex());
    EXPECT_TRUE(request->first_contact);

    auto outcome = co_await session.get();
    CO_REQUIRE(outcome);
    EXPECT_EQ(*outcome, SessionOutcome::Streamed);
    auto closed = co_await viewer.closed();
    EXPECT_EQ(closed.reason, "session end");
  }());

  auto wrong = capture->find("unexpected peer reri id", HOST_TARGET);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->level, Level::Warn);
  EXPECT_EQ(wrong->raw_field("got"), "8303");
  EXPECT_EQ(wrong->raw_field("want"), "8202");
  EXPECT_EQ(capture->count("peer connected (mutual TLS verified)"), 1u);
  EXPECT_EQ(logged_field("peer connected (mutual TLS verified)", "path"), "direct");
  EXPECT_EQ(logged_field("session accepted — streaming video", "control"), "true");
  EXPECT_TRUE(capture->contains(Level::Info, HOST_TARGET, "session ended"));

  ASSERT_TRUE(video.seen);
  const HostVideoArgs& seen = *video.seen;
  EXPECT_EQ(seen.transport, qk_proto::TransportKind::Direct);
  EXPECT_EQ(seen.prefs, (VideoPrefs{.max_height = 1080, .fps = 1, .preset = 2})) << "fps 0 is raised to 1";
  EXPECT_FALSE(seen.idle_lock) << "no idle lock for a session the operator allowed";
  EXPECT_EQ(seen.fallback_width, 1280u);
  EXPECT_EQ(seen.fallback_height, 720u);
  EXPECT_EQ(seen.session_id, announcement(true).offer.session_id);
  EXPECT_EQ(seen.viewer_reri_id, viewer_desk.reri_id());
  EXPECT_EQ(seen.host_reri_id, host.reri_id());
  EXPECT_EQ(seen.started_at_unix_s, static_cast<std::uint64_t>(clock.unix_seconds()));
  EXPECT_EQ(seen.shared.control_allowed, shared.control_allowed) << "live cells, not copies";
  EXPECT_EQ(seen.shared.clipboard_direction, shared.clipboard_direction);
  EXPECT_EQ(seen.shared.file_policy, shared.file_policy);
  EXPECT_EQ(seen.shared.video_prefs, shared.video_prefs);
  EXPECT_EQ(seen.shared.unattended, shared.unattended);
  EXPECT_EQ(seen.shared.pin_refresh_requested, shared.pin_refresh_requested);
  EXPECT_TRUE(seen.peer.valid());
  EXPECT_TRUE(seen.control.send.valid() && seen.control.recv.valid());
  EXPECT_EQ(seen.control.send.priority(), qk_transport::quic::StreamPriority::Urgent)
      << "pings and grants wait behind no keyframe or file";

  const auto events = all_events();
  EXPECT_EQ(phases_of(events), (std::vector<std::uint8_t>{1, 2, 5}));
  const auto states = only<ClientEvent::SessionState>(events);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states[0].peer_name, VIEWER_NAME);
  EXPECT_EQ(states[0].peer_id_text, qk_proto::format_reri_id(viewer_desk.reri_id()));
  EXPECT_EQ(states[0].role, HOST_SESSION_ROLE);
  EXPECT_FALSE(states[0].resolution);
  EXPECT_EQ(only<ClientEvent::SessionEnded>(events),
            (std::vector<ClientEvent::SessionEnded>{{SessionEndReason::LocalEnd, HOST_SESSION_ROLE}}));
  EXPECT_TRUE(only<ClientEvent::ServiceError>(events).empty());
}

// An offer takes only the dial of its own attempt. One from an address the
// viewer did not report is taken only when it began around the offer's punch
// instant (a NAT between the desks changes the address); a later one is the
// viewer's next try and stays queued for that try's own offer. The older offer
// ends without it: at once when it comes so late that its viewer gave up on the
// relay too, or when its viewer announces the newer try (the viewer never got
// the homebase's answer to the first, say, and pressed Connect again), which
// comes before the newer try dials.
TEST_F(AcceptSessionTest, AnOlderOfferLeavesTheDialOfTheViewersNewerTryToThatTry) {
  struct Case {
    const char* name;
    std::chrono::seconds punched_ago;
    bool newer_announced;  // the older attempt waits until its viewer is gone
  };
  const Case cases[] = {{"come late", 20s, false}, {"superseded", 1s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    all_events();
    seen_events.clear();
    capture->clear();
    run([&]() -> asio::awaitable<void> {
      ScriptedViewer viewer(io.get_executor(), viewer_desk);
      auto older = announcement(true, "127.0.0.1:9");
      older.offer.punch_at_unix_us -= static_cast<std::uint64_t>(c.punched_ago.count()) * 1'000'000;
      auto signals = std::make_shared<AttemptSignals>();
      auto first = start(std::move(older), {}, signals);
      if (c.newer_announced) {
        CO_REQUIRE(co_await eventually([&] { return clock.sleepers() == 1; }));  // the direct wait
        EXPECT_FALSE(first.is_done());
        signals->viewer_gone.set();
      } else {
        CO_REQUIRE(co_await viewer.dial(endpoint->local_address(), host.reri_id()));
        CO_REQUIRE(co_await eventually([&] { return endpoint->incoming_stats().queued == 1; }));
      }
      auto outcome = co_await first.get();
      CO_REQUIRE(outcome);
      EXPECT_EQ(*outcome, SessionOutcome::Refused);
      if (c.newer_announced) CO_REQUIRE(co_await viewer.dial(endpoint->local_address(), host.reri_id()));
      CO_REQUIRE(co_await eventually([&] { return endpoint->incoming_stats().queued == 1; }));
      EXPECT_TRUE(all_events().empty());
      EXPECT_FALSE(capture->find("relay fallback failed")) << "the relay was tried for a viewer long gone";

      auto session = start(offer_from({&viewer}));
      CO_REQUIRE(co_await consent_and_accept(viewer, false));
      auto streamed = co_await session.get();
      CO_REQUIRE(streamed);
      EXPECT_EQ(*streamed, SessionOutcome::Streamed);
    }());
    EXPECT_EQ(capture->contains(Level::Info, HOST_TARGET, "peer never arrived (no direct or relay path)"),
              !c.newer_announced);
    EXPECT_EQ(capture->contains(Level::Info, HOST_TARGET, "viewer announced a newer attempt; this one is dropped"),
              c.newer_announced);
  }
}

// A dial from an address the viewer did not report, begun at the offer's punch
// instant, is the viewer's (its address changed on the way, or the homebase
// holds its desk's other address).
TEST_F(AcceptSessionTest, ADialAtThePunchFromAnotherAddressIsTheViewers) {
  run([&]() -> asio::awaitable<void> {
    auto session = start(announcement(true));
    ScriptedViewer viewer(io.get_executor(), viewer_desk);
    CO_REQUIRE(co_await viewer.dial(endpoint->local_address(), host.reri_id()));
    CO_REQUIRE(co_await consent_and_accept(viewer, false));
    auto streamed = co_await session.get();
    CO_REQUIRE(streamed);
    EXPECT_EQ(*streamed, SessionOutcome::Streamed);
  }());
}

TEST_F(AcceptSessionTest, StreamingResultGivesTheEndReason) {
  struct Case {
    const char* name;
    Result<bool> result;
    SessionEndReason reason;
    std::optional<std::string> notice;  // the ServiceError text, when one is due
  };
  const Case cases[] = {
      {"true", Result<bool>(true), SessionEndReason::LocalEnd, std::nullopt},
      {"false", Result<bool>(false), SessionEndReason::PeerEnded, std::nullopt},
      {"error", Result<bool>(ErrorChain::msg("encoder stalled").context("encode frame")), SessionEndReason::PeerEnded,
       "encode frame: encoder stalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    video.result = c.result;
    all_events();
    seen_events.clear();
    capture->clear();
    run([&]() -> asio::awaitable<void> {
      ScriptedViewer viewer(io.get_executor(), viewer_desk);
      auto session = start(offer_from({&viewer}));
      CO_REQUIRE(co_await viewer.dial(endpoint->local_address(), host.reri_id()));
      CO_REQUIRE(co_await consent_and_accept(viewer, false));
      auto outcome = co_await session.get();
      CO_REQUIRE(outcome);
      EXPECT_EQ(*outcome, SessionOutcome::Streamed) << "a failed pipeline still streamed";
      EXPECT_EQ((co_await viewer.closed()).reason, "session end");
    }());
    const auto events = all_events();
    EXPECT_EQ(only<ClientEvent::SessionEnded>(events),
              (std::vector<ClientEvent::SessionEnded>{{c.reason, HOST_SESSION_ROLE}}));
    const auto notices = only<ClientEvent::ServiceError>(events);
    if (c.notice) {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0], (ClientEvent::ServiceError{*c.notice, false}));
      EXPECT_EQ(logged_field("video session error", "error"), *c.notice);
      // The notice follows the end.
      EXPECT_TRUE(events.back().is<ClientEvent::ServiceError>());
    } else {
      EXPECT_TRUE(notices.empty());
      EXPECT_FALSE(capture->find("video session error"));
    }
    EXPECT_EQ(logged_field("session accepted — streaming video", "control"), "false");
  }
}

TEST_F(AcceptSessionTest, UnattendedAcceptanceHandsTheIdleLockToStreaming) {
  // A PHC string with small parameters keeps the check fast under sanitizers;
  // the host verifies with the string's own parameters.
  const std::string password = "open sesame";
  const std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::string phc(argon2_encodedlen(1, 64, 1, sizeof salt, 32, Argon2_id), '\0');
  ASSERT_EQ(
      argon2id_hash_encoded(1, 64, 1, password.data(), password.size(), salt, sizeof salt, 32, phc.data(), phc.size()),
      ARGON2_OK);
  phc.resize(phc.find('\0'));
  shared.unattended->with([&](UnattendedSettings& u) {
    u.enabled = true;
    u.password_phc = phc;
    u.idle_lock = 900s;
  });
  run([&]() -> asio::awaitable<void> {
    ScriptedViewer viewer(io.get_executor(), viewer_desk);
    auto session = start(offer_from({&viewer}));
    CO_REQUIRE(co_await viewer.dial(endpoint->local_address(), host.reri_id()));
    CO_REQUIRE(co_await viewer.open_control());
    const qk_proto::SessionId session_id = announcement(false).offer.session_id;
    auto pake = co_await viewer.pin_exchange(PIN_DIGITS, session_id);
    CO_REQUIRE(pake.step == PinExchangeResult::Step::Verified);
    auto required = co_await viewer.read();
    CO_REQUIRE(required.is<ControlMessage::UnattendedAuthRequired>());
    std::string proof_password = password;
    CO_REQUIRE(co_await viewer.send_proof(std::move(proof_password)));
    CO_REQUIRE((co_await viewer.read()).is<ControlMessage::SessionAccepted>());
    CO_REQUIRE(viewer.finish());
    auto outcome = co_await session.get();
    CO_REQUIRE(outcome);
    EXPECT_EQ(*outcome, SessionOutcome::Streamed);
  }());
  ASSERT_TRUE(video.seen);
  EXPECT_EQ(video.seen->idle_lock, std::optional<std::chrono::seconds>(900s));
}

TEST_F(AcceptSessionTest, WithoutCandidatesTheRelayIsTriedAtOnce) {
  qk_test::TestRelay relay;
  const std::string relay_addr = relay.address().address().to_string() + ":" + std::to_string(relay.address().port());
  run(
      [&]() -> asio::awaitable<void> {
        auto session = start(announcement(false, relay_addr, "relay-token-7"));
        // The host pairs with the relay without any clock moving: no direct wait.
        CO_REQUIRE(co_await eventually([&] { return relay.hello_count() >= 1; }));
        EXPECT_EQ(relay.hellos()[0].token,
                  (std::vector<std::uint8_t>{'r', 'e', 'l', 'a', 'y', '-', 't', 'o', 'k', 'e', 'n', '-', '7'}));

        ScriptedViewer viewer(io.get_executor(), viewer_desk);
        std::vector<std::uint8_t> token = {'r', 'e', 'l', 'a', 'y', '-', 't', 'o', 'k', 'e', 'n', '-', '7'};
        CO_REQUIRE(co_await viewer.dial_via_relay(relay.address(), std::move(token), host.reri_id()));
        CO_REQUIRE(co_await consent_and_accept(viewer, false));
        auto outcome = co_await session.get();
        CO_REQUIRE(outcome);
        EXPECT_EQ(*outcome, SessionOutcome::Streamed);
      }(),
      9s);
  EXPECT_EQ(logged_field("peer connected (mutual TLS verified)", "path"), "relay");
  ASSERT_TRUE(video.seen);
  EXPECT_EQ(video.seen->transport, qk_proto::TransportKind::Relay);
  EXPECT_GE(relay.forwarded_count(), 4u) << "the session ran through the relay";
}

// On the relay path the remote address is the relay's: an allow-list that the
// relay's address would pass (here 127.0.0.0/8) must not open unattended access,
// so the operator is asked.
TEST_F(AcceptSessionTest, RelayPathSessionAgainstAnAllowListTakesTheConsentWay) {
  qk_test::TestRelay relay;
  const std::string relay_addr = relay.address().address().to_string() + ":" + std::to_string(relay.address().port());
  shared.unattended->with([&](UnattendedSettings& u) {
    u.enabled = true;
    u.password_phc = "$argon2id$v=19$m=64,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA";
    u.allowed_addresses = parse_ip_whitelist("127.0.0.0/8");
    u.allow_list_blank = false;
  });
  run(
      [&]() -> asio::awaitable<void> {
        auto session = start(announcement(false, relay_addr, "relay-token-8"));
        ScriptedViewer viewer(io.get_executor(), viewer_desk);
        std::vector<std::uint8_t> token = {'r', 'e', 'l', 'a', 'y', '-', 't', 'o', 'k', 'e', 'n', '-', '8'};
        CO_REQUIRE(co_await viewer.dial_via_relay(relay.address(), std::move(token), host.reri_id()));
        CO_REQUIRE(co_await viewer.open_control());
        const qk_proto::SessionId session_id = announcement(false).offer.session_id;
        auto pake = co_await viewer.pin_exchange(PIN_DIGITS, session_id);
        CO_REQUIRE(pake.step == PinExchangeResult::Step::Verified);
        // The first word after the PIN exchange: the host's own only on the unattended path.
        auto first = qk_runtime::spawn_future(io.get_executor(), viewer.read());
        std::uint64_t request_number = 0;
        CO_REQUIRE(co_await eventually([&] {
          for (const auto& ev : all_events()) {
            if (const auto* asked = ev.get_if<ClientEvent::ConsentRequested>()) {
              request_number = asked->request.request_number;
              return true;
            }
          }
          return first.is_done();
        }));
        if (first.is_done()) {
          ADD_FAILURE() << "the host asked a relay-path viewer for unattended credentials";
          co_return;
        }
        consent.first.try_send(ConsentDecision{true, false, request_number});
        auto answer = co_await first.get();
        CO_REQUIRE(answer.is<ControlMessage::SessionAccepted>());
        CO_REQUIRE(viewer.finish());
        auto outcome = co_await session.get();
        CO_REQUIRE(outcome);
        EXPECT_EQ(*outcome, SessionOutcome::Streamed);
      }(),
      9s);
  EXPECT_EQ(logged_field("peer connected (mutual TLS verified)", "path"), "relay");
  EXPECT_TRUE(video.seen);
}

// After pairing with the relay the host waits 10 s for the viewer to arrive
// through it, then gives up.
TEST_F(AcceptSessionTest, RelayWaitLastsTenSeconds) {
  qk_test::TestRelay relay;
  const std::string relay_addr = relay.address().address().to_string() + ":" + std::to_string(relay.address().port());
  const auto start_time = clock.now();
  run([&]() -> asio::awaitable<void> {
    auto session = start(announcement(false, relay_addr, "relay-token-9"));
    CO_REQUIRE(co_await eventually(
        [&] { return relay.hello_count() >= 1 && clock.next_deadline() == std::optional(start_time + 10s); }));
    clock.advance(9999ms);
    co_await real_pause(20ms);  // it must NOT give up yet: a bounded time on purpose
    EXPECT_FALSE(session.is_done()) << "gave up on the relay path early";
    clock.advance(1ms);
    auto outcome = co_await session.get();
    CO_REQUIRE(outcome);
    EXPECT_EQ(*outcome, SessionOutcome::Refused);
  }());
  EXPECT_TRUE(capture->contains(Level::Info, HOST_TARGET, "peer never arrived (no direct or relay path)"));
  EXPECT_FALSE(capture->find("relay fallback failed"));
}

TEST_F(AcceptSessionTest, RelayFallbackFailureEndsAsRefusedWithoutStatusEvents) {
  qk_test::TestRelay silent_relay(qk_test::TestRelayOptions{.answer = qk_test::TestRelayOptions::Answer::Silent});
  const std::string silent_addr =
      silent_relay.address().address().to_string() + ":" + std::to_string(silent_relay.address().port());
  struct Case {
    std::string relay_addr;
    std::string error;
  };
  const Case cases[] = {
      {"relay.example.net:3478", "relay addr unparsable: invalid socket address syntax"},
      {"127.0.0.1", "relay addr unparsable: invalid socket address syntax"},
      {std::string("\xff\xfe:3478"), "relay addr not utf-8"},
      {silent_addr, "relay pairing: relay pairing timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay_addr);
    capture->clear();
    run([&]() -> asio::awaitable<void> {
      auto session = start(announcement(false, c.relay_addr));
      // Only the pairing waits on the clock (its tries of 400 ms).
      while (!session.is_done()) {
        if (clock.sleepers() > 0) clock.advance(100ms);
        co_await real_pause(1ms);
      }
      auto outcome = co_await session.get();
      CO_REQUIRE(outcome);
      EXPECT_EQ(*outcome, SessionOutcome::Refused);
    }());
    auto failed = capture->find("relay fallback failed", HOST_TARGET);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, Level::Warn);
    EXPECT_EQ(failed->raw_field("error"), c.error);
    EXPECT_TRUE(capture->contains(Level::Info, HOST_TARGET, "peer never arrived (no direct or relay path)"));
    EXPECT_TRUE(all_events().empty());
  }
  EXPECT_TRUE(silent_relay.wait_for_hellos(5));
  EXPECT_EQ(silent_relay.hello_count(), 5u) << "five tries, then the fallback gave up";
}

TEST_F(AcceptSessionTest, DirectWaitLastsFourSecondsBeforeTheRelay) {
  run([&]() -> asio::awaitable<void> {
    auto session = start(announcement(true, "relay.example.net:3478"));
    CO_REQUIRE(co_await eventually([&] { return clock.sleepers() == 1; }));
    clock.advance(3999ms);
    co_await real_pause(20ms);  // it must NOT give up yet: a bounded time on purpose
    EXPECT_FALSE(session.is_done()) << "gave up on the direct path early";
    EXPECT_FALSE(capture->find("relay fallback failed"));
    clock.advance(1ms);
    auto outcome = co_await session.get();
    CO_REQUIRE(outcome);
    EXPECT_EQ(*outcome, SessionOutcome::Refused);
  }());
  EXPECT_TRUE(capture->find("relay fallback failed"));
}

TEST_F(AcceptSessionTest, KnownDesksPinFirstContactMatchLaterAndRefuseAChangedKey) {
  // A stranger whose attempt ends before it proves the PIN leaves no pin: its
  // next attempt is still a first contact.
  struct Failed {
    const char* name;
    bool wrong_pin;  // otherwise it leaves before the exchange
    SessionOutcome outcome;
  };
  const auto store = host.identity.data_dir / std::string(KNOWN_DESKS_FILE);
  for (const Failed& f :
       {Failed{"wrong PIN", true, SessionOutcome::PinFailed}, Failed{"left at once", false, SessionOutcome::Refused}}) {
    SCOPED_TRACE(f.name);
    run([&]() -> asio::awaitable<void> {
      ScriptedViewer viewer(io.get_executor(), viewer_desk);
      auto session = start(offer_from({&viewer}));
      CO_REQUIRE(co_await viewer.dial(endpoint->local_address(), host.reri_id()));
      if (f.wrong_pin) {
        CO_REQUIRE(co_await viewer.open_control());
        auto pake = co_await viewer.pin_exchange("13572468", announcement(false).offer.session_id);
        EXPECT_NE(pake.step, PinExchangeResult::Step::Verified);
        CO_REQUIRE(co_await qk_client_core::testing::advance_when_parked(clock, 100ms));  // the denial's pause
      } else {
        CO_REQUIRE(co_await next_event());  // Started: the key was looked up
        viewer.connection().close(0, "cancel");
      }
      auto outcome = co_await session.get();
      CO_REQUIRE(outcome);
      EXPECT_EQ(*outcome, f.outcome);
    }());
    std::ifstream in(store, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}).find(viewer_desk.fingerprint_hex()),
              std::string::npos)
        << "a key was pinned before its PIN was proved";
  }
  all_events();
  seen_events.clear();

  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "first contact" : "known desk");
    run([&]() -> asio::awaitable<void> {
      ScriptedViewer viewer(io.get_executor(), viewer_desk);
      auto session = start(offer_from({&viewer}));
      CO_REQUIRE(co_await viewer.dial(endpoint->local_address(), host.reri_id()));
      auto request = co_await consent_and_accept(viewer, false);
      CO_REQUIRE(request);
      EXPECT_EQ(request->first_contact, first);
      CO_REQUIRE(co_await session.get());
    }());
  }
  all_events();
  seen_events.clear();
  capture->clear();

  // The same reri id with another key.
  TestDesk impostor_desk(8202);
  run([&]() -> asio::awaitable<void> {
    ScriptedViewer impostor(io.get_executor(), impostor_desk);
    auto session = start(offer_from({&impostor}));
    CO_REQUIRE(co_await impostor.dial(endpoint->local_address(), host.reri_id()));
    EXPECT_EQ((co_await impostor.closed()).reason, "peer key mismatch");
    auto outcome = co_await session.get();
    CO_REQUIRE(outcome);
    EXPECT_EQ(*outcome, SessionOutcome::Refused);
  }());
  const auto events = all_events();
  ASSERT_EQ(events.size(), 1u) << "the notice, and no status event";
  EXPECT_EQ(events[0], ClientEvent(ClientEvent::PeerKeyChanged{qk_proto::format_reri_id(viewer_desk.reri_id())}));
  auto warned =
      capture->find("peer device key CHANGED from the pinned value — refusing (possible impersonation)", HOST_TARGET);
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->raw_field("peer"), qk_proto::format_reri_id(viewer_desk.reri_id()));
}

TEST_F(AcceptSessionTest, MalformedKnownDesksFileRefusesTheSessionAndTellsTheUser) {
  // Truncated, garbage and empty files: the session is refused, the user is told which file
  // is broken and how, and the file is left exactly as it was (it holds the pins).
  struct Case {
    const char* name;
    std::string content;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"truncated", "{\n  \"77\": \"0a1b", "not valid JSON"},
      {"garbage", std::string("\x00\xff[1, 2", 7), "not valid JSON"},
      {"empty", "", "not valid JSON"},
      {"not an object", "[1, 2]", "not a JSON object"},
  };
  const auto file = host.identity.data_dir / std::string(KNOWN_DESKS_FILE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f << c.content;
    }
    capture->clear();
    seen_events.clear();
    run([&]() -> asio::awaitable<void> {
      ScriptedViewer viewer(io.get_executor(), viewer_desk);
      auto session = start(offer_from({&viewer}));
      CO_REQUIRE(co_await viewer.dial(endpoint->local_address(), host.reri_id()));
      EXPECT_EQ((co_await viewer.closed()).reason, "tofu store error");
      auto outcome = co_await session.get();
      CO_REQUIRE(outcome);
      EXPECT_EQ(*outcome, SessionOutcome::Refused);
    }());
    auto logged = capture->find("known_desks store error — refusing session", HOST_TARGET);
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->level, Level::Error);
    const auto events = all_events();
    ASSERT_EQ(events.size(), 1u) << "the notice, and no status event";
    EXPECT_EQ(events[0], service_error("refusing session: pinned desk keys in " + file.string() +
                                           ": known_desks.json is malformed: " + c.detail,
                                       false));
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
  }
}

// From its dial a viewer has 10 s to open its control stream and prove the
// PIN, the time it takes for the one counting against the other.
TEST_F(AcceptSessionTest, AViewerHasTenSecondsFromItsDialToProveThePin) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> opens_after;  // none: never opens its control stream
    const char* close_reason;
  };
  const Case cases[] = {
      {"no control stream", std::nullopt, "no control stream"},
      {"slow stream, then silent", 6s, "protocol error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    all_events();
    seen_events.clear();
    run([&]() -> asio::awaitable<void> {
      ScriptedViewer viewer(io.get_executor(), viewer_desk);
      auto session = start(offer_from({&viewer}));
      CO_REQUIRE(co_await viewer.dial(endpoint->local_address(), host.reri_id()));
      // Started and Establishing, then the host waits for the stream.
      CO_REQUIRE(co_await next_event());
      CO_REQUIRE(co_await next_event());
      CO_REQUIRE(co_await eventually([&] { return clock.sleepers() == 1; }));
      std::chrono::nanoseconds spent = 0s;
      if (c.opens_after) {
        clock.advance(*c.opens_after);
        spent = *c.opens_after;
        CO_REQUIRE(co_await viewer.open_control());
        CO_REQUIRE((co_await viewer.pin_first_round(PIN_DIGITS)).got_host_message);
        CO_REQUIRE(co_await eventually([&] { return clock.sleepers() == 1; }));
      }
      clock.advance(9999ms - spent);
      co_await real_pause(20ms);  // it must NOT give up yet: a bounded time on purpose
      EXPECT_FALSE(session.is_done());
      clock.advance(1ms);
      EXPECT_EQ((co_await viewer.closed()).reason, c.close_reason);
      auto outcome = co_await session.get();
      CO_REQUIRE(outcome);
      EXPECT_EQ(*outcome, SessionOutcome::Refused);
    }());
    const auto events = all_events();
    EXPECT_EQ(phases_of(events), (std::vector<std::uint8_t>{1, 2, 5}));
    EXPECT_EQ(only<ClientEvent::SessionEnded>(events),
              (std::vector<ClientEvent::SessionEnded>{{SessionEndReason::Denied, HOST_SESSION_ROLE}}));
  }
}

TEST_F(AcceptSessionTest, UnreadablePinMessageIsAnErrorWithoutEndedReport) {
  std::optional<std::string> error;
  run([&]() -> asio::awaitable<void> {
    ScriptedViewer viewer(io.get_executor(), viewer_desk);
    auto session = start(offer_from({&viewer}));
    CO_REQUIRE(co_await viewer.dial(endpoint->local_address(), host.reri_id()));
    CO_REQUIRE(co_await viewer.open_control());
    std::vector<std::uint8_t> garbage = {3, 0, 0, 0, 0xff, 0xff, 0xff};
    CO_REQUIRE(co_await viewer.send_raw(std::move(garbage)));
    auto outcome = co_await session.get();
    CO_REQUIRE(!outcome);
    error = outcome.error().chain();
  }());
  EXPECT_TRUE(error && !error->empty());
  const auto events = all_events();
  EXPECT_EQ(phases_of(events), (std::vector<std::uint8_t>{1, 2})) << "no Ended for a session that failed";
  EXPECT_TRUE(only<ClientEvent::SessionEnded>(events).empty());
  EXPECT_FALSE(video.seen);
}

}  // namespace
}  // namespace qk_client_core::host
