// The check of a peer's device key both sides make, over a real loopback connection: what
// it finds for each step and each state of the store, what it pins, and how a changed key
// refuses the session.
#include "session/peer_key.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include <qk_runtime/log.h>

#include "support/peer_pair.h"
#include "temp_dir.h"

namespace qk_client_core {
namespace {

// Passed to the check and used again in the search of the captured log, so a warning under another
// target is not found.
constexpr std::string_view TARGET = "qk_client_core::test";
constexpr qk_proto::ReriId PEER{4'200'000'017};

// One repeated byte is enough here, as the tests only need keys that are equal or different.
KeyFingerprint fingerprint_of(std::uint8_t b) {
  KeyFingerprint f{};
  f.fill(b);
  return f;
}

// What the store holds for the peer before the check runs.
enum class Pinned { Nothing, ThisKey, AnotherKey };

// The peer word "host" shows up in two places the first test looks at: the start of the warning
// text and the name of the log field that carries the peer's id.
PeerKeyCheck check_in(const std::filesystem::path& dir, ClientEventSender& events) {
  return PeerKeyCheck{
      .pool = nullptr, .data_dir = dir, .peer = PEER, .peer_word = "host", .log_target = TARGET, .events = events};
}

// Runs both steps against the three states of the store. The result describes the store as it was
// before the check, so pinning a new key still reports FirstContact. Only that case alters the
// store. A changed key is refused at either step and never replaces the pinned one, which is why
// looking it up afterwards still gives Changed.
TEST(PeerKeyCheck, FindsPinsAndRefusesByStepAndStore) {
  struct Case {
    const char* name;
    PeerKeyStep step;
    Pinned before;
    PeerKeySeen seen;
    KnownKey after;  // what the store holds for this key afterwards
  };
  const Case cases[] = {
      {"a first contact looked up", PeerKeyStep::LookUp, Pinned::Nothing, PeerKeySeen::FirstContact, KnownKey::Unknown},
      {"a first contact pinned", PeerKeyStep::Pin, Pinned::Nothing, PeerKeySeen::FirstContact, KnownKey::Matches},
      {"a known key looked up", PeerKeyStep::LookUp, Pinned::ThisKey, PeerKeySeen::Known, KnownKey::Matches},
      {"a known key pinned again", PeerKeyStep::Pin, Pinned::ThisKey, PeerKeySeen::Known, KnownKey::Matches},
      {"a changed key looked up", PeerKeyStep::LookUp, Pinned::AnotherKey, PeerKeySeen::Changed, KnownKey::Changed},
      {"a changed key to pin", PeerKeyStep::Pin, Pinned::AnotherKey, PeerKeySeen::Changed, KnownKey::Changed},
  };
  const KeyFingerprint key = fingerprint_of(0x11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case, so a key pinned in one case cannot decide the next.
    qk_test::TempDir dir("qk-peer-key");
    if (c.before != Pinned::Nothing) {
      // Prepares the store through the real pin function; 0x22 stands for the other key, against
      // 0x11 in the check.
      ASSERT_TRUE(check_known_reri(dir.path(), PEER, c.before == Pinned::ThisKey ? key : fingerprint_of(0x22)));
    }
    // Has to exist before the check runs, or the warning would be missed.
    qk_runtime::log::ScopedCapture capture;
    auto [events_tx, events_rx] = client_event_channel();
    asio::io_context io;
    testing::PeerPair peers(io);
    // Empty means the connection never came up and the check did not run, while a held error means
    // the check itself failed. The assertions below keep the two apart.
    std::optional<Result<PeerKeySeen>> seen;
    // The lambda is a temporary that lives until the end of this full expression. The coroutine
    // reaches its captures through that object, so it has to finish inside run_on.
    ASSERT_TRUE(testing::run_on(io, [&]() -> asio::awaitable<void> {
      if (!co_await peers.connect()) co_return;
      seen = co_await check_peer_key(check_in(dir.path(), events_tx), peers.host(), key, c.step);
    }()));
    ASSERT_TRUE(seen) << "no connection: " << peers.error();
    ASSERT_TRUE(*seen) << seen->error().chain();
    EXPECT_EQ(**seen, c.seen);
    // Read back with the look-up, because a second check could pin the key and hide a missing pin.
    const auto stored = look_up_known_reri(dir.path(), PEER, key);
    ASSERT_TRUE(stored) << stored.error().chain();
    EXPECT_EQ(*stored, c.after);

    const auto events = testing::drain_events(events_rx);
    const auto closed = peers.host().close_reason();
    const auto warned =
        capture->find("host device key CHANGED from the pinned value \u2014 refusing (possible impersonation)", TARGET);
    // A refusal has three visible effects: one event for the user interface, a closed connection
    // with a reason, and a warning that names the peer. The other outcomes must show none of them.
    if (c.seen == PeerKeySeen::Changed) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0], ClientEvent(ClientEvent::PeerKeyChanged{qk_proto::format_reri_id(PEER)}));
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->reason, "peer key mismatch");
      ASSERT_TRUE(warned);
      EXPECT_EQ(warned->raw_field("host"), qk_proto::format_reri_id(PEER));
    } else {
      EXPECT_TRUE(events.empty());
      EXPECT_FALSE(closed) << "the session goes on";
      EXPECT_FALSE(warned);
    }
  }
}

// A store that cannot be read fails the check and leaves the session to its caller.
TEST(PeerKeyCheck, AStoreThatFailsFailsTheCheckAndClosesNothing) {
  qk_test::TempDir dir("qk-peer-key");
  {
    // The inner scope closes the stream, which flushes the text to disk before the checks read it.
    std::ofstream broken(dir.path() / std::string(KNOWN_DESKS_FILE));
    broken << "{ not json";
  }
  auto [events_tx, events_rx] = client_event_channel();
  asio::io_context io;
  testing::PeerPair peers(io);
  // Both steps share one connection and one event channel, so a close or an event caused by the
  // first step would show up in the second as well.
  for (const PeerKeyStep step : {PeerKeyStep::LookUp, PeerKeyStep::Pin}) {
    std::optional<Result<PeerKeySeen>> seen;
    ASSERT_TRUE(testing::run_on(io, [&]() -> asio::awaitable<void> {
      // Connects on the first pass only; on the second the handle is already valid and the check
      // runs on the same connection.
      if (!peers.host().valid() && !co_await peers.connect()) co_return;
      seen = co_await check_peer_key(check_in(dir.path(), events_tx), peers.host(), fingerprint_of(0x11), step);
    }()));
    ASSERT_TRUE(seen) << "no connection: " << peers.error();
    // The caller gets an error and not Changed: damage to the store says nothing about the peer's
    // key.
    EXPECT_FALSE(*seen);
    EXPECT_FALSE(peers.host().close_reason());
    EXPECT_TRUE(testing::drain_events(events_rx).empty());
  }
}

}  // namespace
}  // namespace qk_client_core
