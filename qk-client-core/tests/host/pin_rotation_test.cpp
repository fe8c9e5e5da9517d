/*
 * Checks PIN rotation and failure lock-outs against a fake homebase, an event channel and a manual
 * clock, so that delays of up to 120 seconds pass without real waiting. The rule tests call the
 * functions directly. The fixture tests build a PinContext whose callbacks record into the
 * fixture, run the coroutine on a second thread, and then compare the PIN state with the
 * registrations, requests, events, sleeps and log records. Those recordings and the counter behind
 * the generated PINs build up over a whole test, so later expectations include the effects of
 * earlier calls.
 */
#include "host/pin_rotation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <qk_runtime/clock.h>
#include <qk_runtime/log.h>
#include <qk_runtime/thread.h>

#include "qk_client_core/error.h"

namespace qk_client_core::host {
namespace {

using namespace std::chrono_literals;
using qk_runtime::log::Level;
using Msg = qk_proto::HomebaseMessage;
using RpcReply = tl::expected<Msg, qk_transport::TransportError>;

constexpr std::string_view ROTATION_TARGET = "qk_client_core::host";

// Dereferences the parse result unchecked, so callers must pass digits that from_digits accepts;
// the tests pass eight of them.
qk_crypto::Pin pin(std::string_view digits) { return *qk_crypto::Pin::from_digits(digits); }

// Fills every byte of the id with one value, so two calls with the same argument give equal ids.
// That lets a test rebuild the id that fail() used.
qk_proto::SessionId session(std::uint8_t b) {
  qk_proto::SessionId id;
  id.bytes.fill(b);
  return id;
}

// The homebase side and the user interface of a host loop, with a manual clock.
class PinFixture : public ::testing::Test {
 protected:
  PinFixture() {
    auto [tx, rx] = client_event_channel();
    events_tx = std::move(tx);
    events_rx = std::move(rx);
  }

  // Each call returns a new context, but all of them record into this fixture through the captured
  // pointer, so PIN numbering and recordings continue from one context to the next. The
  // registration callback records the digits before it looks at the refusal flag, so a refused PIN
  // is listed too. The reply and the flag are read at call time, so a test can change them between
  // calls.
  PinContext context() {
    return PinContext{
        .register_lookup = [this](const qk_crypto::Pin& p) -> asio::awaitable<Result<void>> {
          registered.emplace_back(p.digits());
          if (refuse_registration) co_return ErrorChain::msg("homebase refused PIN registration: unavailable");
          co_return Result<void>{};
        },
        .send_rpc = [this](Msg m) -> asio::awaitable<RpcReply> {
          requests.push_back(std::move(m));
          co_return rpc_reply;
        },
        .events = events_tx,
        .clock = clock,
        .generate_pin =
            [this] {
              // Counts up before the PIN is built: the first draw gives 10000000 + 1111 =
              // 10001111, the second 10002222. Tests can therefore name the digits they expect.
              ++drawn;
              return pin(fmt::format("{:08}", 10000000 + drawn * 1111));
            },
    };
  }

  // Runs `task` on a runtime thread of its own; every sleep it takes on the
  // manual clock is recorded and then advanced through at once.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::atomic<bool> done{false};
    std::optional<T> result;
    std::thread host([&] {
      qk_runtime::Runtime rt;
      // The result must be stored before the done flag is set, because the flag is what ends the
      // loop on the calling thread.
      result.emplace(rt.block_on(std::move(task)));
      done = true;
    });
    while (!done) {
      // The wait is bounded so that the loop gets back to the done flag; a task that finishes
      // without sleeping would otherwise leave it waiting for a sleeper.
      if (!clock.wait_for_sleepers(1, 5ms)) continue;
      const auto deadline = clock.next_deadline();
      if (!deadline) continue;
      const auto d = *deadline - clock.now();
      // The cast drops fractions of a second, which loses nothing for lock-outs of whole seconds.
      // The length is taken before the advance, while it is still the full distance to the
      // deadline.
      sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      clock.advance(d);
    }
    // The done flag is set while the runtime still exists; joining waits for its destruction as
    // well, before the result is moved out.
    host.join();
    return std::move(*result);
  }

  // Drains what is already queued without waiting, so it is meant to be called after run() has
  // returned and the task can send nothing more.
  std::vector<ClientEvent> take_events() {
    std::vector<ClientEvent> out;
    while (auto e = events_rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  // One failure of the given kind, run the way the host loop runs it.
  bool fail(PinState& s, FailureKind kind) {
    auto ctx = context();
    // Only the PIN path takes a session id, which its PakeFailed request carries; the unattended
    // path sends no request.
    auto r = kind == FailureKind::PinConfirmation ? run(after_pin_failure(s, ctx, session(7)))
                                                  : run(after_unattended_failure(s, ctx));
    // An error and a failure without a lock-out both return false below, so an unexpected error is
    // reported here.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().chain());
    return r.has_value() && *r;
  }

  qk_runtime::ManualClock clock;
  ClientEventSender events_tx;
  ClientEventReceiver events_rx;
  std::vector<std::string> registered;
  std::vector<Msg> requests;
  RpcReply rpc_reply = Msg(Msg::Ack{});
  bool refuse_registration = false;
  int drawn = 0;
  // Filled only by run(); a test that advances the clock itself leaves no entry here.
  std::vector<std::chrono::seconds> sleeps;
  qk_runtime::log::ScopedCapture log;
};

// These texts also appear in the reason field of the rotation log records, which later tests
// compare word for word.
TEST(PinRulesTest, ReasonTexts) {
  EXPECT_EQ(to_string(RotationReason::Age), "24h age");
  EXPECT_EQ(to_string(RotationReason::ManualRefresh), "manual refresh");
  EXPECT_EQ(to_string(RotationReason::ManualRefreshMidSession), "manual refresh (mid-session)");
  EXPECT_EQ(to_string(RotationReason::SessionEnd), "session end");
  EXPECT_EQ(to_string(RotationReason::PinConfirmationFailures), "3 failed PIN confirmations");
  EXPECT_EQ(to_string(RotationReason::UnattendedFailures), "3 failed unattended-access attempts");
  EXPECT_EQ(lockout_reason(FailureKind::PinConfirmation), RotationReason::PinConfirmationFailures);
  EXPECT_EQ(lockout_reason(FailureKind::UnattendedAttempt), RotationReason::UnattendedFailures);
}

TEST(PinRulesTest, LockoutLengths) {
  // From 1 on the length is 5 s doubled for each further lock-out: 5 gives 80, and 6 would give
  // 160 but is capped at 120. Zero counts like 1. The huge values show that the doubling does not
  // overflow into a short delay.
  const std::vector<std::pair<std::uint32_t, std::int64_t>> table = {
      {0, 5},   {1, 5},   {2, 10},  {3, 20},   {4, 40},     {5, 80},
      {6, 120}, {7, 120}, {9, 120}, {10, 120}, {1000, 120}, {0xFFFFFFFFu, 120},
  };
  for (const auto& [n, secs] : table) EXPECT_EQ(lockout_length(n).count(), secs) << n;
}

TEST(PinRulesTest, AgeBoundaryIsStrictlyMoreThanADay) {
  qk_runtime::ManualClock clock;
  // The real generator is used here, so only the length of the PIN can be checked, not its digits.
  const PinState s = PinState::create(clock, [] { return qk_crypto::generate_pin(); });
  EXPECT_EQ(s.created_at, clock.now());
  EXPECT_EQ(s.failed_attempts, 0u);
  EXPECT_EQ(s.lockouts, 0u);
  EXPECT_EQ(s.pin.digits().size(), 8u);
  EXPECT_FALSE(pin_expired(s, clock.now()));
  clock.advance(86400s - 1ns);
  EXPECT_FALSE(pin_expired(s, clock.now()));
  clock.advance(1ns);  // exactly 24 h
  EXPECT_FALSE(pin_expired(s, clock.now()));
  clock.advance(1ns);
  EXPECT_TRUE(pin_expired(s, clock.now()));
}

TEST(PinRulesTest, RecordFailureCountsThreeAndKeepsLockoutsGrowing) {
  PinState s(pin("00000000"), {});
  std::vector<std::optional<Lockout>> seen;
  // Both kinds share one counter: the first round mixes two unattended attempts with one PIN
  // failure and still locks out at the third.
  const FailureKind kinds[] = {FailureKind::UnattendedAttempt, FailureKind::UnattendedAttempt,
                               FailureKind::PinConfirmation,   FailureKind::PinConfirmation,
                               FailureKind::PinConfirmation,   FailureKind::UnattendedAttempt};
  for (const auto k : kinds) seen.push_back(record_failure(s, k));
  EXPECT_EQ(seen[0], std::nullopt);
  EXPECT_EQ(seen[1], std::nullopt);
  EXPECT_EQ(seen[2], (Lockout{3, 5s, RotationReason::PinConfirmationFailures}));  // the third one's kind decides
  EXPECT_EQ(seen[3], std::nullopt);
  EXPECT_EQ(seen[4], std::nullopt);
  EXPECT_EQ(seen[5], (Lockout{3, 10s, RotationReason::UnattendedFailures}));
  EXPECT_EQ(s.failed_attempts, 0u);
  EXPECT_EQ(s.lockouts, 2u);

  // Adding one to the largest count gives 0, and the length for 0 is 5 s, so the delay drops from
  // the 120 s cap back to the shortest one.
  s.lockouts = 0xFFFFFFFFu;  // the count wraps instead of overflowing
  s.failed_attempts = 2;
  EXPECT_EQ(record_failure(s, FailureKind::PinConfirmation)->length, 5s);
  EXPECT_EQ(s.lockouts, 0u);
}

TEST_F(PinFixture, RotationReplacesThePinRegistersItAndShowsIt) {
  PinState s(pin("99999999"), clock.now());
  s.failed_attempts = 2;
  s.lockouts = 4;
  // Moves the clock so that the new creation time differs from the old one; without this step the
  // check on created_at would pass even if rotation left it alone.
  clock.advance(3h);
  auto ctx = context();
  auto r = run(rotate_pin(s, ctx, RotationReason::ManualRefresh));
  ASSERT_TRUE(r.has_value());

  EXPECT_EQ(s.pin.digits(), "10001111");
  EXPECT_EQ(s.created_at, clock.now());
  EXPECT_EQ(s.failed_attempts, 0u);
  EXPECT_EQ(s.lockouts, 4u);  // only a streamed session clears it
  EXPECT_EQ(registered, std::vector<std::string>{"10001111"});
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  // The event carries the PIN in two groups of four with a middle dot between them, while the
  // registration above got the plain digits.
  EXPECT_EQ(events[0], ClientEvent(ClientEvent::PinChanged{"1000\u00B71111"}));

  const auto rec = log->find("PIN rotated", ROTATION_TARGET);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, Level::Info);
  EXPECT_EQ(rec->raw_field("reason"), "manual refresh");
  // Both the replaced and the new PIN are searched for, since neither may appear in a log line
  // even though the event shows the new one to the user.
  for (const auto& line : log->lines()) {
    EXPECT_EQ(line.find("10001111"), std::string::npos) << line;
    EXPECT_EQ(line.find("99999999"), std::string::npos) << line;
  }
}

TEST_F(PinFixture, RefusedRegistrationKeepsTheNewPinButTellsNobody) {
  PinState s(pin("99999999"), clock.now());
  refuse_registration = true;
  auto ctx = context();
  auto r = run(rotate_pin(s, ctx, RotationReason::SessionEnd));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), "homebase refused PIN registration: unavailable");
  // The state is changed before the registration is tried and is not rolled back when that fails;
  // the event and the log record come only after a successful registration.
  EXPECT_EQ(s.pin.digits(), "10001111");
  EXPECT_EQ(s.created_at, clock.now());
  EXPECT_TRUE(take_events().empty());
  EXPECT_FALSE(log->find("PIN rotated"));
}

TEST_F(PinFixture, LockoutsGrowFromFiveToOneHundredTwentySeconds) {
  PinState s(pin("12345678"), clock.now());
  std::vector<bool> rotated;
  for (int i = 0; i < 24; ++i) rotated.push_back(fail(s, FailureKind::PinConfirmation));

  // Twenty-four failures make eight rounds of three. The sixth delay would be 160 s and is held at
  // 120 s, as are the two after it.
  const std::vector<std::chrono::seconds> expected = {5s, 10s, 20s, 40s, 80s, 120s, 120s, 120s};
  EXPECT_EQ(sleeps, expected);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(rotated[i], i % 3 == 2) << i;
  EXPECT_EQ(s.lockouts, 8u);
  EXPECT_EQ(s.failed_attempts, 0u);

  // Every failed exchange is reported, the first and second of each round too.
  ASSERT_EQ(requests.size(), 24u);
  for (const auto& m : requests) EXPECT_EQ(m, Msg(Msg::PakeFailed{session(7)}));

  // Per lock-out: a new PIN, then the lock-out notice, then the warning.
  const auto events = take_events();
  ASSERT_EQ(events.size(), 16u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(events[2 * i].is<ClientEvent::PinChanged>()) << i;
    EXPECT_EQ(events[2 * i + 1],
              ClientEvent(ClientEvent::PinLockout{3, static_cast<std::uint64_t>(expected[i].count())}))
        << i;
  }
  EXPECT_EQ(registered.size(), 8u);
  // The PIN in force is the one registered last, so state and homebase agree after the eighth
  // lock-out.
  EXPECT_EQ(s.pin.digits(), registered.back());

  std::vector<std::string> secs;
  for (const auto& rec : log.sink().records()) {
    if (rec.message == "PIN lockout: refusing sessions") {
      EXPECT_EQ(rec.level, Level::Warn);
      EXPECT_EQ(rec.target, ROTATION_TARGET);
      secs.push_back(*rec.raw_field("secs"));
    }
    if (rec.message == "PIN rotated") {
      EXPECT_EQ(rec.raw_field("reason"), "3 failed PIN confirmations");
    }
  }
  EXPECT_EQ(secs, (std::vector<std::string>{"5", "10", "20", "40", "80", "120", "120", "120"}));
}

TEST_F(PinFixture, LockoutSuspendsUntilItsTimeHasPassed) {
  PinState s(pin("12345678"), clock.now());
  // Starts two failures in, so the single call below is the third and leads straight to a first
  // lock-out of 5 s.
  s.failed_attempts = 2;
  auto ctx = context();
  std::atomic<bool> done{false};
  // The clock is driven by hand here, because run() would jump to the deadline at once and could
  // not show that the task is still waiting just before it.
  std::thread host([&] {
    qk_runtime::Runtime rt;
    auto r = rt.block_on(count_failure(s, ctx, FailureKind::UnattendedAttempt));
    EXPECT_TRUE(r.has_value() && *r);
    done = true;
  });
  // The task must be asleep before the clock moves; otherwise its 5 s would be measured from the
  // advanced time and the last step would not reach the deadline.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4999ms);
  std::this_thread::sleep_for(20ms);  // it must NOT end before the delay: a bounded time on purpose
  EXPECT_FALSE(done);
  clock.advance(1ms);
  host.join();
  EXPECT_TRUE(done);
}

TEST_F(PinFixture, WhatResetsWhat) {
  PinState s(pin("12345678"), clock.now());
  // Two lock-outs (5 s, 10 s), then two failures and a streamed session.
  for (int i = 0; i < 8; ++i) fail(s, FailureKind::PinConfirmation);
  // Eight failures are two full rounds and two left over, so both counters are above zero before
  // the session clears them.
  EXPECT_EQ(s.lockouts, 2u);
  EXPECT_EQ(s.failed_attempts, 2u);
  auto ctx = context();
  auto streamed = run(after_streamed_session(s, ctx));
  ASSERT_TRUE(streamed.has_value());
  EXPECT_TRUE(*streamed);
  EXPECT_EQ(s.lockouts, 0u);
  EXPECT_EQ(s.failed_attempts, 0u);
  EXPECT_EQ(log.sink().count("PIN rotated"), 3u);  // two lock-outs and the session end
  // The next lock-out is a first one again.
  for (int i = 0; i < 3; ++i) fail(s, FailureKind::PinConfirmation);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{5s, 10s, 5s}));

  // A manual refresh after two failures clears the failures but not the lock-outs.
  fail(s, FailureKind::UnattendedAttempt);
  fail(s, FailureKind::UnattendedAttempt);
  auto refresh_ctx = context();
  ASSERT_TRUE(run(rotate_pin(s, refresh_ctx, RotationReason::ManualRefresh)).has_value());
  // Had the refresh kept the two earlier failures, this one would be the third and lock out. It
  // counts as the first instead, and the lock-out comes two calls later.
  EXPECT_FALSE(fail(s, FailureKind::UnattendedAttempt));
  EXPECT_FALSE(fail(s, FailureKind::UnattendedAttempt));
  EXPECT_EQ(sleeps.size(), 3u);
  EXPECT_TRUE(fail(s, FailureKind::UnattendedAttempt));
  EXPECT_EQ(sleeps.back(), 10s);  // second lock-out since the streamed session

  // The passing of time does not clear anything either.
  fail(s, FailureKind::PinConfirmation);
  // This advance happens outside run(), so it adds no entry to the sleeps. The failure before it
  // still counts, and the third lock-out since the streamed session lasts 20 s.
  clock.advance(48h);
  fail(s, FailureKind::PinConfirmation);
  EXPECT_TRUE(fail(s, FailureKind::PinConfirmation));
  EXPECT_EQ(sleeps.back(), 20s);

  std::vector<std::string> reasons;
  for (const auto& rec : log.sink().records())
    if (rec.message == "PIN rotated") reasons.push_back(*rec.raw_field("reason"));
  EXPECT_EQ(reasons, (std::vector<std::string>{"3 failed PIN confirmations", "3 failed PIN confirmations",
                                               "session end", "3 failed PIN confirmations", "manual refresh",
                                               "3 failed unattended-access attempts", "3 failed PIN confirmations"}));
}

TEST_F(PinFixture, TheThirdFailureDecidesTheReason) {
  PinState s(pin("12345678"), clock.now());
  fail(s, FailureKind::PinConfirmation);
  fail(s, FailureKind::UnattendedAttempt);
  // The first round has one PIN failure and two unattended ones, the second the reverse order of
  // kinds; in both, the reason follows the last failure and not the first.
  EXPECT_TRUE(fail(s, FailureKind::UnattendedAttempt));
  fail(s, FailureKind::UnattendedAttempt);
  fail(s, FailureKind::UnattendedAttempt);
  EXPECT_TRUE(fail(s, FailureKind::PinConfirmation));

  std::vector<std::string> reasons;
  for (const auto& rec : log.sink().records())
    if (rec.message == "PIN rotated") reasons.push_back(*rec.raw_field("reason"));
  EXPECT_EQ(reasons, (std::vector<std::string>{"3 failed unattended-access attempts", "3 failed PIN confirmations"}));
  EXPECT_EQ(requests.size(), 2u);  // only the PIN failures are reported to the homebase
}

TEST_F(PinFixture, FailedRotationInALockoutEndsAtOnce) {
  PinState s(pin("12345678"), clock.now());
  s.failed_attempts = 2;
  refuse_registration = true;
  auto ctx = context();
  auto r = run(count_failure(s, ctx, FailureKind::PinConfirmation));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), "homebase refused PIN registration: unavailable");
  // Rotation comes before the lock-out notice, the warning and the sleep, so its error returns
  // early and none of them happens.
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(take_events().empty());
  EXPECT_FALSE(log->find("PIN lockout: refusing sessions"));
  EXPECT_FALSE(log->find("PIN rotated"));
  // Both counters were already updated when the rotation failed and stay that way, so the next
  // lock-out would be the second and last 10 s.
  EXPECT_EQ(s.lockouts, 1u);
  EXPECT_EQ(s.failed_attempts, 0u);
}

TEST_F(PinFixture, PakeFailureReportsNeverStopTheCount) {
  PinState s(pin("12345678"), clock.now());
  rpc_reply = Msg(Msg::Ack{});
  fail(s, FailureKind::PinConfirmation);
  // An acknowledged report logs nothing, so the two warnings below can come only from the other
  // replies.
  EXPECT_EQ(log.sink().records().size(), 0u);

  rpc_reply = Msg(Msg::Rejected{qk_proto::RejectReason::Unavailable});
  fail(s, FailureKind::PinConfirmation);
  const auto unexpected =
      log->find("unexpected reply to PakeFailed: " + qk_proto::to_debug_string(*rpc_reply), ROTATION_TARGET);
  ASSERT_TRUE(unexpected);
  EXPECT_EQ(unexpected->level, Level::Warn);

  rpc_reply = tl::unexpected(qk_transport::TransportError::connection("read reply: stream reset"));
  // The report fails on the very call that is the third failure, and the lock-out with its 5 s
  // delay still follows.
  EXPECT_TRUE(fail(s, FailureKind::PinConfirmation));
  const auto failed = log->find("failed to report PAKE failure", ROTATION_TARGET);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, Level::Warn);
  EXPECT_EQ(failed->raw_field("error"), "connection: read reply: stream reset");
  EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>{5s});
  EXPECT_EQ(requests.size(), 3u);
}

TEST_F(PinFixture, ClosedEventChannelDoesNotStopRotationOrLockout) {
  { auto gone = std::move(events_rx); }
  PinState s(pin("12345678"), clock.now());
  auto ctx = context();
  // The receiver was moved into an inner scope and destroyed there, so every event from here on is
  // sent to a closed channel; rotation must still succeed.
  ASSERT_TRUE(run(rotate_pin(s, ctx, RotationReason::Age)).has_value());
  EXPECT_EQ(s.pin.digits(), "10001111");
  for (int i = 0; i < 3; ++i) fail(s, FailureKind::PinConfirmation);
  EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>{5s});
  // One rotation for age and one for the lock-out.
  EXPECT_EQ(log.sink().count("PIN rotated"), 2u);
}

}  // namespace
}  // namespace qk_client_core::host
