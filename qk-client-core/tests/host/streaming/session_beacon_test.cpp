// The session beacon against the test homebase: heartbeats on a manual clock,
// the homebase's pushes while a session runs, the link it follows from one
// connection to the next, and the ways the beacon ends.
#include "host/streaming/session_beacon.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>

#include <qk_runtime/log.h>
#include <qk_runtime/select.h>
#include <qk_transport/quic/endpoint.h>
#include <qk_transport/tls.h>
#include <test_homebase.h>
#include <asio/io_context.hpp>

#include "support/scripted_viewer.h"

namespace qk_client_core::host {
namespace {

using namespace std::chrono_literals;
using qk_client_core::testing::eventually;
using qk_proto::HomebaseMessage;
using qk_runtime::log::Level;

constexpr const char* BEACON_TARGET = "qk_client_core::host::video";

#define CO_REQUIRE(cond)               \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

// Ids built from different bytes differ in every byte. The session under test is 7; 8 and 9 stand
// for others.
qk_proto::SessionId sid(std::uint8_t b) {
  qk_proto::SessionId id;
  id.bytes.fill(b);
  return id;
}

class SessionBeaconTest : public ::testing::Test {
 protected:
  // Declared first so that it outlives the coroutine frames the io_context
  // destroys last.
  qk_runtime::ManualClock clock;
  asio::io_context io;
  qk_client_core::testing::TestDesk desk{9301};
  qk_test::TestHomebase hb;
  std::optional<qk_transport::quic::Endpoint> endpoint;
  // The shared_ptr has an empty owner and just points at the fixture's clock, so it frees nothing
  // and does not keep the clock alive. The clock must outlive homebase, which its place above
  // ensures.
  HostLink homebase{std::shared_ptr<qk_runtime::Clock>(std::shared_ptr<void>(), &clock)};
  // Works in both directions: a test sets it to end the beacon, and the beacon sets it when the
  // session must end.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  qk_runtime::log::ScopedCapture capture;

  // What the beacon is told about its session. Session 7 and viewer 4444 are the values the push
  // tests match or miss on purpose.
  HeartbeatData data() const {
    return HeartbeatData{sid(7), qk_proto::ReriId{4444}, desk.reri_id(), 1'700'000'123, qk_proto::TransportKind::Relay};
  }

  // A link to the homebase, as the link keeper hands one to the HostLink.
  asio::awaitable<bool> connect() {
    if (!endpoint) {
      auto ep = qk_transport::bind_quic_endpoint(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
      if (!ep) co_return false;
      endpoint.emplace(std::move(*ep));
    }
    auto config = qk_transport::homebase_client_tls_config(hb.spki_pin(), desk.identity.tls_identity());
    if (!config) co_return false;
    // On a reconnect the homebase may still list the earlier connection, so the wait is for a
    // count above this one. The zero wait in wait_for_reri keeps the io_context's thread free, and
    // eventually() does the repeating.
    const std::size_t before = hb.connections().size();
    auto link = co_await endpoint->connect(hb.address(), std::move(*config));
    if (!link) co_return false;
    homebase.adopt(std::move(*link), qk_test::TestHomebase::default_salt(), io.get_executor());
    co_return co_await eventually(
        [&] { return hb.connections().size() > before && hb.wait_for_reri(desk.reri_id(), 0ms); });
  }

  qk_runtime::Future<void> start() {
    return qk_runtime::spawn_future(io.get_executor(), run_session_beacon(homebase, stop, data(), clock));
  }

  // Advances the clock once the beacon waits on it again.
  asio::awaitable<bool> advance(std::chrono::nanoseconds by) {
    // With nobody asleep on the manual clock an advance wakes no one, and a sleep begun afterwards
    // would be timed from the later moment.
    if (!co_await eventually([&] { return clock.sleepers() >= 1; })) co_return false;
    clock.advance(by);
    co_return true;
  }

  void run(asio::awaitable<void> body) {
    EXPECT_TRUE(qk_client_core::testing::run_on(io, std::move(body), std::chrono::seconds(20)));
  }
};

TEST_F(SessionBeaconTest, HeartbeatsLeaveAtOnceAndThenEveryFiveSeconds) {
  // The closure is a temporary that lives until run() returns. The coroutine reaches its captures
  // through it, so it must not be spawned to outlive this statement.
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    auto beacon = start();
    CO_REQUIRE(co_await eventually([&] { return hb.heartbeats().size() == 1; }));
    const auto first = hb.heartbeats()[0];
    EXPECT_EQ(first.from, desk.reri_id());
    const HomebaseMessage::SessionHeartbeat expected{sid(7), qk_proto::ReriId{4444}, desk.reri_id(), 1'700'000'123,
                                                     qk_proto::TransportKind::Relay};
    EXPECT_EQ(first.heartbeat, expected);

    // 4.9 s stay short of the 5 s period, and the 100 ms below complete it.
    CO_REQUIRE(co_await advance(4900ms));
    // A condition that is never true lets the io_context run for 200 ms of real time, room for a
    // heartbeat sent too early to arrive.
    co_await eventually([] { return false; }, 200ms);
    EXPECT_EQ(hb.heartbeats().size(), 1u);
    CO_REQUIRE(co_await advance(100ms));
    CO_REQUIRE(co_await eventually([&] { return hb.heartbeats().size() == 2; }));
    // A heartbeat answered Rejected changes nothing.
    hb.reply_with<HomebaseMessage::SessionHeartbeat>(HomebaseMessage::Rejected{qk_proto::RejectReason::Unavailable});
    CO_REQUIRE(co_await advance(5s));
    // The refused heartbeat counts as a request but does not join heartbeats(), which stays at 2.
    CO_REQUIRE(co_await eventually([&] { return hb.request_count() >= 3 && hb.heartbeats().size() == 2; }));
    CO_REQUIRE(co_await advance(5s));
    // Counted from the requests, refused ones included: one at the start and one each at 5 s, 10 s
    // and 15 s make 4.
    CO_REQUIRE(co_await eventually([&] {
      std::size_t n = 0;
      for (const auto& r : hb.requests()) n += r.message && r.message->is<HomebaseMessage::SessionHeartbeat>();
      return n == 4;
    }));
    EXPECT_FALSE(beacon.is_done());
    stop->store(true);
  }());
}

TEST_F(SessionBeaconTest, ALateHeartbeatIsFollowedByOneAtOnceWithoutABurst) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    // The delay runs in real time, which leaves the first request open while the clock is moved.
    hb.set_reply_delay(500ms);
    auto beacon = start();
    // Twelve seconds pass on the session's clock while the first heartbeat waits for its answer.
    CO_REQUIRE(co_await eventually([&] { return hb.request_count() == 1; }));
    // The marks at 5 s and 10 s pass together. One heartbeat at 12 s stands for both and the
    // rhythm restarts from it: nothing at 16.9 s, the next at 17 s.
    clock.advance(12s);
    // One heartbeat leaves as soon as the answer is in, not two.
    CO_REQUIRE(co_await eventually([&] { return hb.request_count() == 2; }));
    // Longer than two answers at 500 ms each, so a surplus heartbeat sent right after the second
    // answer would be seen.
    co_await eventually([] { return false; }, 1200ms);
    EXPECT_EQ(hb.request_count(), 2u);
    // The next one five seconds after it.
    CO_REQUIRE(co_await advance(4900ms));
    co_await eventually([] { return false; }, 700ms);
    EXPECT_EQ(hb.request_count(), 2u);
    CO_REQUIRE(co_await advance(100ms));
    CO_REQUIRE(co_await eventually([&] { return hb.request_count() == 3; }));
    EXPECT_FALSE(beacon.is_done());
    stop->store(true);
  }());
}

struct PushCase {
  const char* name;
  std::optional<HomebaseMessage> push;  // none: bytes that do not decode
  bool ends = false;
};

class BeaconPushTest : public SessionBeaconTest, public ::testing::WithParamInterface<PushCase> {};

TEST_P(BeaconPushTest, PushesAreAnsweredAndOnlyThisSessionsEndStopsIt) {
  const PushCase& c = GetParam();
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    auto beacon = start();
    CO_REQUIRE(co_await eventually([&] { return hb.heartbeats().size() == 1; }));
    std::optional<HomebaseMessage> answer;
    if (c.push) {
      auto r = co_await hb.async_push(desk.reri_id(), *c.push);
      CO_REQUIRE(r.has_value());
      answer = std::move(*r);
    } else {
      // Raw bytes on their own thread: push_raw blocks.
      std::optional<qk_test::RawPushResult> raw;
      std::atomic<bool> done{false};
      // The answer is produced on the io_context's thread, so a blocking call made here would hold
      // up the very answer it waits for.
      std::thread t([&] {
        raw = hb.push_raw(desk.reri_id(), {0x09, 0xFF, 0xFF, 0x01});
        done.store(true);
      });
      const bool answered = co_await eventually([&] { return done.load(); }, 10s);
      // Joined before any CO_REQUIRE can leave: destroying a joinable thread ends the program, and
      // the thread writes to raw and done, which live in this block. The join also makes raw
      // readable without a lock.
      t.join();
      CO_REQUIRE(answered && raw->has_value());
      auto decoded = qk_proto::decode_homebase_message(**raw);
      CO_REQUIRE(decoded.has_value());
      answer = std::move(*decoded);
    }
    if (c.ends) {
      const HomebaseMessage ack = HomebaseMessage::Ack{};
      EXPECT_EQ(*answer, ack);
      CO_REQUIRE(co_await eventually([&] { return beacon.is_done(); }));
      EXPECT_TRUE(stop->load());
      EXPECT_TRUE(capture->contains(Level::Info, BEACON_TARGET, "admin ordered this session ended"));
    } else {
      const HomebaseMessage refused = HomebaseMessage::Rejected{qk_proto::RejectReason::Unavailable};
      EXPECT_EQ(*answer, refused);
      // The beacon could still end after answering, so it gets a moment in which that would show.
      co_await eventually([] { return false; }, 100ms);
      EXPECT_FALSE(beacon.is_done());
      EXPECT_FALSE(stop->load());
      stop->store(true);
    }
  }());
}

// A viewer announcing a connection for a new session. The create() result is dereferenced
// unchecked, which holds because the fixed name of 11 characters is within the bound of 256.
HomebaseMessage announce(std::uint8_t session, std::uint64_t viewer) {
  return HomebaseMessage::IncomingConnect{sid(session), qk_proto::ReriId{viewer},
                                          *qk_proto::Bounded<256>::create("viewer desk")};
}

// The decision rests on the viewer's id, not the session's: both announcements carry session 9,
// while the running session is 7. 5555 is refused, and 4444, the viewer in data(), ends it.
TEST_F(SessionBeaconTest, ItsOwnViewerAnnouncingAgainEndsTheSessionAsLostAndHandsTheAnnouncementOn) {
  auto lost = std::make_shared<std::atomic<bool>>(false);
  auto returning = std::make_shared<LockedCell<std::optional<ReturningViewer>>>(std::nullopt);
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    auto beacon = qk_runtime::spawn_future(
        io.get_executor(), run_session_beacon(homebase, stop, data(), clock, HEARTBEAT_PERIOD, {lost, returning}));
    CO_REQUIRE(co_await eventually([&] { return hb.heartbeats().size() == 1; }));
    const HomebaseMessage refused = HomebaseMessage::Rejected{qk_proto::RejectReason::Unavailable};
    // Another reri's announcement is no business of this session.
    auto other = co_await hb.async_push(desk.reri_id(), announce(9, 5555));
    CO_REQUIRE(other.has_value());
    EXPECT_EQ(*other, refused);
    co_await eventually([] { return false; }, 100ms);
    EXPECT_FALSE(beacon.is_done());
    EXPECT_FALSE(returning->get().has_value());

    // This session's viewer connecting again has given this connection up.
    auto back = co_await hb.async_push(desk.reri_id(), announce(9, 4444));
    CO_REQUIRE(back.has_value());
    const HomebaseMessage ack = HomebaseMessage::Ack{};
    EXPECT_EQ(*back, ack);
    CO_REQUIRE(co_await eventually([&] { return beacon.is_done(); }));
    EXPECT_TRUE(stop->load());
    EXPECT_TRUE(lost->load());
    const auto kept = returning->get();
    CO_REQUIRE(kept.has_value());
    // The cell keeps the announced session's id, 9, not the 7 that just ended.
    EXPECT_EQ(kept->session_id, sid(9));
    EXPECT_EQ(kept->peer_reri_id, qk_proto::ReriId{4444});
    EXPECT_EQ(kept->peer_name, "viewer desk");
  }());
}

// The garbage case has no message, which sends the test down its raw-bytes branch. Only the first
// case, carrying the session's own id 7, ends the beacon.
INSTANTIATE_TEST_SUITE_P(
    Pushes, BeaconPushTest,
    ::testing::Values(PushCase{"ThisSession", HomebaseMessage{HomebaseMessage::TerminateSession{sid(7)}}, true},
                      PushCase{"AnotherSession", HomebaseMessage{HomebaseMessage::TerminateSession{sid(8)}}, false},
                      PushCase{"SomethingElse", HomebaseMessage{HomebaseMessage::GetSalt{}}, false},
                      PushCase{"Garbage", std::nullopt, false}),
    [](const ::testing::TestParamInfo<PushCase>& info) { return std::string(info.param.name); });

std::size_t heartbeat_requests(const qk_test::TestHomebase& hb) {
  std::size_t n = 0;
  for (const auto& r : hb.requests()) n += r.message && r.message->is<HomebaseMessage::SessionHeartbeat>();
  return n;
}

TEST_F(SessionBeaconTest, AFailedHeartbeatNeitherStopsTheBeaconNorTheSession) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    // Set before the beacon starts, because its first heartbeat leaves at once.
    hb.misbehave_next(qk_test::Misbehaviour::WrongVersion);
    auto beacon = start();
    CO_REQUIRE(co_await eventually(
        [&] { return capture->contains(Level::Debug, BEACON_TARGET, "session heartbeat failed"); }));
    // An answer that does not decode still came from a homebase that answers: the link stays.
    EXPECT_TRUE(homebase.up());
    CO_REQUIRE(co_await advance(5s));
    // One, not two: the failed heartbeat was not entered in heartbeats().
    CO_REQUIRE(co_await eventually([&] { return hb.heartbeats().size() == 1; }));
    EXPECT_FALSE(beacon.is_done());
    EXPECT_FALSE(stop->load());
    stop->store(true);
  }());
}

// A homebase that takes the heartbeat and never answers is noticed within the link's request
// limit: the link is dropped for the link keeper to establish another.
TEST_F(SessionBeaconTest, AnUnansweredHeartbeatDropsTheLinkAtItsLimit) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    hb.misbehave_next(qk_test::Misbehaviour::Silence);
    auto beacon = start();
    // A sleeper shows that the request's time limit is running on the manual clock; an advance
    // made earlier would not count against it.
    CO_REQUIRE(co_await eventually([&] { return hb.request_count() == 1 && clock.sleepers() >= 1; }));
    // Kept while the link is up, to ask for this link's drop reason once it is gone.
    const std::uint64_t first = homebase.number();
    // One millisecond short of the limit the link must hold; the last one below drops it.
    clock.advance(homebase.timings().request_limit - 1ms);
    co_await eventually([] { return false; }, 100ms);
    EXPECT_TRUE(homebase.up());
    clock.advance(1ms);
    CO_REQUIRE(co_await eventually([&] { return !homebase.up(); }));
    const auto why = homebase.drop_reason(first);
    CO_REQUIRE(why.has_value());
    EXPECT_NE(why->chain().find("SessionHeartbeat: timed out"), std::string::npos) << why->chain();
    EXPECT_FALSE(beacon.is_done());
    EXPECT_FALSE(stop->load());
    stop->store(true);
  }());
}

// The beacon follows the host's link: with none up it sends nothing, on the next one it beats
// again and answers that link's pushes.
TEST_F(SessionBeaconTest, ItFollowsTheLinkToTheNextConnection) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    auto beacon = start();
    CO_REQUIRE(co_await eventually([&] { return hb.heartbeats().size() == 1; }));
    homebase.drop(ErrorChain::msg("lost"));
    // Without a link the beacon still sleeps on the clock, which advance() relies on.
    CO_REQUIRE(co_await advance(5s));
    co_await eventually([] { return false; }, 200ms);
    EXPECT_EQ(heartbeat_requests(hb), 1u);

    CO_REQUIRE(co_await connect());
    CO_REQUIRE(co_await advance(5s));
    CO_REQUIRE(co_await eventually([&] { return hb.heartbeats().size() == 2; }));
    EXPECT_EQ(hb.heartbeats()[1].from, desk.reri_id());
    // The Ack shows that the beacon also reads pushes from the new connection and does not just
    // send on it.
    auto ended = co_await hb.async_push(desk.reri_id(), HomebaseMessage::TerminateSession{sid(7)});
    CO_REQUIRE(ended.has_value());
    EXPECT_TRUE(ended->is<HomebaseMessage::Ack>());
    CO_REQUIRE(co_await eventually([&] { return beacon.is_done(); }));
    EXPECT_TRUE(stop->load());
  }());
}

TEST_F(SessionBeaconTest, AStopFlagAlreadySetEndsItQuietly) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    stop->store(true);
    auto beacon = start();
    CO_REQUIRE(co_await eventually([&] { return beacon.is_done(); }));
    // Checked after the beacon is done, so no heartbeat can follow.
    EXPECT_EQ(hb.heartbeats().size(), 0u);
  }());
}

}  // namespace
}  // namespace qk_client_core::host
