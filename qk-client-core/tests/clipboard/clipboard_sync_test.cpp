// Clipboard sync between the two desks of a session over a real loopback QUIC
// connection, with an in-memory clipboard on each side.

#include "clipboard/clipboard_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <qk_runtime/sleep.h>
#include <qk_runtime/task.h>
#include <qk_transport/framing/frame_io.h>
#include <qk_transport/framing/stream_kind_frame.h>

#include "qk_client_core/clipboard/testing/memory_clipboard.h"
#include "support/peer_pair.h"
#include "support/resident_memory.h"

namespace qk_client_core::clipboard {
namespace {

using namespace std::chrono_literals;
using qk_client_core::testing::drain_events;
using qk_client_core::testing::eventually;
using qk_proto::ClipboardUpdate;
using testing::MemoryClipboard;

#define CO_REQUIRE(cond)               \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

TEST(DirectionTableTest, SendAndApplyPerSide) {
  struct Row {
    ClipboardDirection d;
    bool host_sends, viewer_sends, host_applies, viewer_applies;
  };
  const Row rows[] = {
      {ClipboardDirection::Off, false, false, false, false},
      {ClipboardDirection::Bidirectional, true, true, true, true},
      {ClipboardDirection::HostToViewer, true, false, false, true},
      {ClipboardDirection::ViewerToHost, false, true, true, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(may_send(r.d, false), r.host_sends);
    EXPECT_EQ(may_send(r.d, true), r.viewer_sends);
    EXPECT_EQ(may_apply(r.d, false), r.host_applies);
    EXPECT_EQ(may_apply(r.d, true), r.viewer_applies);
  }
}

TEST(CleanTextTest, EndsAtNulAndReplacesIllFormedBytes) {
  EXPECT_EQ(clean_clipboard_text(std::string("abc\0def", 7)), "abc");
  EXPECT_EQ(clean_clipboard_text("a\xFF"
                                 "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(clean_clipboard_text(""), "");
}

struct Activity {
  std::uint32_t size;
  bool sent;
  bool operator==(const Activity&) const = default;
};

std::vector<Activity> activities(ClientEventReceiver& rx) {
  std::vector<Activity> out;
  for (auto& e : drain_events(rx)) {
    if (const auto* a = e.get_if<ClientEvent::ClipboardActivity>()) out.push_back({a->size, a->sent});
  }
  return out;
}

class ClipboardSyncTest : public ::testing::Test {
 protected:
  asio::io_context io;
  qk_runtime::BlockingPool pool{2};
  qk_client_core::testing::PeerPair peers{io};
  std::shared_ptr<MemoryClipboard> host_board = std::make_shared<MemoryClipboard>();
  std::shared_ptr<MemoryClipboard> viewer_board = std::make_shared<MemoryClipboard>();
  std::shared_ptr<ClipboardDirectionCell> host_cell = std::make_shared<ClipboardDirectionCell>(ClipboardDirection::Off);
  std::shared_ptr<ClipboardDirectionCell> viewer_cell =
      std::make_shared<ClipboardDirectionCell>(ClipboardDirection::Off);
  std::pair<ClientEventSender, ClientEventReceiver> host_events = client_event_channel();
  std::pair<ClientEventSender, ClientEventReceiver> viewer_events = client_event_channel();

  void direction(ClipboardDirection d) {
    host_cell->set(d);
    viewer_cell->set(d);
  }

  bool run(asio::awaitable<void> body, std::chrono::milliseconds limit = 30s) {
    return qk_client_core::testing::run_on(io, std::move(body), limit);
  }

  qk_runtime::TaskHandle start_host() {
    return qk_runtime::TaskHandle::spawn(
        io.get_executor(), run_host_clipboard(peers.host(), host_cell, host_events.first, {host_board, &pool}));
  }
  // The viewer's side: what its acceptor does for a stream tagged Clipboard.
  asio::awaitable<qk_runtime::TaskHandle> start_viewer() {
    auto s = co_await peers.viewer().accept_bi();
    if (!s) co_return qk_runtime::TaskHandle{};
    auto kind = co_await qk_transport::framing::read_stream_kind_frame(s->recv);
    EXPECT_TRUE(kind && *kind && **kind == qk_proto::StreamKind::Clipboard);
    co_return qk_runtime::TaskHandle::spawn(
        io.get_executor(), run_clipboard_sync(*s, viewer_cell, viewer_events.first, true, {viewer_board, &pool}));
  }
  // A scripted peer on the viewer's side of the host's clipboard stream.
  asio::awaitable<std::optional<qk_transport::quic::BiStream>> scripted_viewer_stream() {
    auto s = co_await peers.viewer().accept_bi();
    if (!s) co_return std::nullopt;
    (void)co_await qk_transport::framing::read_stream_kind_frame(s->recv);
    co_return std::move(*s);
  }
  static asio::awaitable<bool> send_text(qk_transport::quic::BiStream& s, std::string text) {
    const ClipboardUpdate u{ClipboardUpdate::Text{*qk_proto::Bounded<qk_proto::MAX_CLIPBOARD_TEXT>::create(text)}};
    co_return static_cast<bool>(co_await qk_transport::framing::write_frame(s.send, u));
  }
  // Lets a few poll periods and a loopback round trip pass. Every use asserts that
  // something does NOT happen (an echo, a second copy), so this is a bounded time on
  // purpose: there is no event to wait for.
  static asio::awaitable<void> settle() { co_await qk_runtime::sleep_for(*qk_runtime::real_clock(), 700ms); }
};

TEST_F(ClipboardSyncTest, BothInitialTextsCrossOnceAndNothingEchoes) {
  direction(ClipboardDirection::Bidirectional);
  host_board->put("from host");
  viewer_board->put("from viewer");
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto host = start_host();
    auto viewer = co_await start_viewer();
    EXPECT_TRUE(co_await eventually(
        [&] { return host_board->text() == "from viewer" && viewer_board->text() == "from host"; }));
    co_await settle();
    EXPECT_EQ(activities(host_events.second), (std::vector<Activity>{{9, true}, {11, false}}));
    EXPECT_EQ(activities(viewer_events.second), (std::vector<Activity>{{11, true}, {9, false}}));
    // A new copy on one desk goes across once.
    viewer_board->put("again");
    EXPECT_TRUE(co_await eventually([&] { return host_board->text() == "again"; }));
    co_await settle();
    EXPECT_EQ(activities(host_events.second), (std::vector<Activity>{{5, false}}));
    EXPECT_EQ(activities(viewer_events.second), (std::vector<Activity>{{5, true}}));
    host.abort();
    viewer.abort();
  }()));
}

// What the program itself copied for the user (a one-time-code secret) stays on this desk;
// the next text the user copies goes across as usual.
TEST_F(ClipboardSyncTest, TextMarkedLocalOnlyIsNeverSent) {
  direction(ClipboardDirection::Bidirectional);
  const std::string secret = "JBSWY3DPEHPK3PXP-local-only-test";
  mark_local_only(secret);
  EXPECT_TRUE(is_local_only(secret));
  EXPECT_FALSE(is_local_only("JBSWY3DPEHPK3PXQ-local-only-test"));
  viewer_board->put(secret);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto host = start_host();
    auto viewer = co_await start_viewer();
    co_await settle();
    EXPECT_NE(host_board->text(), secret);
    EXPECT_TRUE(activities(viewer_events.second).empty());
    viewer_board->put("plain text");
    EXPECT_TRUE(co_await eventually([&] { return host_board->text() == "plain text"; }));
    host.abort();
    viewer.abort();
  }()));
}

TEST_F(ClipboardSyncTest, HostToViewerHostSendsAndDropsWhatTheViewerSends) {
  direction(ClipboardDirection::HostToViewer);
  host_board->put("host");
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto host = start_host();
    auto s = co_await scripted_viewer_stream();
    CO_REQUIRE(s);
    auto first = co_await qk_transport::framing::read_frame<ClipboardUpdate>(s->recv);
    CO_REQUIRE(first && *first && (*first)->is<ClipboardUpdate::Text>());
    CO_REQUIRE(co_await send_text(*s, "viewer"));
    co_await settle();
    EXPECT_EQ(host_board->text(), "host");
    EXPECT_EQ(activities(host_events.second), (std::vector<Activity>{{4, true}}));
    host.abort();
  }()));
}

TEST_F(ClipboardSyncTest, HostToViewerViewerAppliesButNeverSends) {
  direction(ClipboardDirection::HostToViewer);
  host_board->put("host");
  viewer_board->put("viewer");
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto host = start_host();
    auto viewer = co_await start_viewer();
    EXPECT_TRUE(co_await eventually([&] { return viewer_board->text() == "host"; }));
    viewer_board->put("viewer again");
    co_await settle();
    EXPECT_EQ(host_board->text(), "host");
    EXPECT_EQ(activities(viewer_events.second), (std::vector<Activity>{{4, false}}));
    host.abort();
    viewer.abort();
  }()));
}

TEST_F(ClipboardSyncTest, ViewerRefusesHostTextAgainstTheGrantedDirection) {
  // ViewerToHost, and Off, let the host write nothing to the viewer's clipboard.
  for (auto d : {ClipboardDirection::ViewerToHost, ClipboardDirection::Off}) {
    viewer_cell->set(d);
    viewer_board->put("viewer");
    asio::io_context local_io;
    qk_client_core::testing::PeerPair local{local_io};
    ASSERT_TRUE(qk_client_core::testing::run_on(
        local_io,
        [&]() -> asio::awaitable<void> {
          CO_REQUIRE(co_await local.connect());
          // A host that writes regardless of what it granted.
          auto s = co_await local.host().open_bi();
          CO_REQUIRE(s);
          CO_REQUIRE(co_await qk_transport::framing::write_stream_kind_frame(s->send, qk_proto::StreamKind::Clipboard));
          auto vs = co_await local.viewer().accept_bi();
          CO_REQUIRE(vs);
          (void)co_await qk_transport::framing::read_stream_kind_frame(vs->recv);
          auto viewer = qk_runtime::TaskHandle::spawn(
              local_io.get_executor(),
              run_clipboard_sync(*vs, viewer_cell, viewer_events.first, true, {viewer_board, &pool}));
          CO_REQUIRE(co_await send_text(*s, "pushed by host"));
          co_await settle();
          EXPECT_EQ(viewer_board->text(), "viewer");
          viewer.abort();
        }(),
        30s));
    for (const auto& a : activities(viewer_events.second)) EXPECT_TRUE(a.sent);
  }
}

TEST_F(ClipboardSyncTest, SizeLimitEmptyTextAndNoText) {
  direction(ClipboardDirection::Bidirectional);
  const std::string at_limit(qk_proto::MAX_CLIPBOARD_TEXT, 'x');
  const std::string over(qk_proto::MAX_CLIPBOARD_TEXT + 1, 'y');
  host_board->put(std::nullopt);  // no text at all: nothing is sent
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto host = start_host();
    auto viewer = co_await start_viewer();
    co_await settle();
    EXPECT_TRUE(activities(viewer_events.second).empty());
    host_board->put(at_limit);
    EXPECT_TRUE(co_await eventually([&] { return viewer_board->text() == at_limit; }));
    host_board->put(over);
    co_await settle();
    EXPECT_EQ(viewer_board->text(), at_limit);
    host_board->put("");
    EXPECT_TRUE(co_await eventually([&] { return viewer_board->text() == ""; }));
    co_await settle();
    EXPECT_EQ(activities(host_events.second),
              (std::vector<Activity>{{static_cast<std::uint32_t>(at_limit.size()), true}, {0, true}}));
    host.abort();
    viewer.abort();
  }()));
}

TEST_F(ClipboardSyncTest, AFailedApplyIsFollowedByThisSidesOwnText) {
  direction(ClipboardDirection::Bidirectional);
  viewer_board->put("viewer");
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto host = start_host();
    auto viewer = co_await start_viewer();
    // Settle the initial exchange first: the host takes the viewer's text.
    EXPECT_TRUE(co_await eventually([&] { return host_board->text() == "viewer"; }));
    co_await settle();
    (void)activities(viewer_events.second);
    viewer_board->fail_sets(1);
    host_board->put("host copy");
    // The viewer could not apply it; its next poll offers its own text again.
    EXPECT_TRUE(co_await eventually([&] { return viewer_board->sets() >= 1; }));
    EXPECT_TRUE(co_await eventually([&] { return host_board->text() == "viewer"; }));
    EXPECT_EQ(viewer_board->text(), "viewer");
    EXPECT_EQ(activities(viewer_events.second), (std::vector<Activity>{{6, true}}));
    host.abort();
    viewer.abort();
  }()));
}

TEST_F(ClipboardSyncTest, ClearedEmptiesWithoutAnEventAndBadTextIsDropped) {
  direction(ClipboardDirection::Bidirectional);
  host_board->put(std::nullopt);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto host = start_host();
    auto s = co_await scripted_viewer_stream();
    CO_REQUIRE(s);
    CO_REQUIRE(co_await send_text(*s, "bad\xFF"));
    co_await settle();
    EXPECT_EQ(host_board->text(), std::nullopt);
    const ClipboardUpdate cleared{ClipboardUpdate::Cleared{}};
    CO_REQUIRE(co_await qk_transport::framing::write_frame(s->send, cleared));
    EXPECT_TRUE(co_await eventually([&] { return host_board->text() == ""; }));
    co_await settle();
    EXPECT_TRUE(activities(host_events.second).empty());
    // The other side finished its half: this side still sends its changes.
    (void)s->send.finish();
    host_board->put("still sent");
    bool seen = false;
    for (int i = 0; i < 3 && !seen; ++i) {
      auto m = co_await qk_transport::framing::read_frame<ClipboardUpdate>(s->recv);
      CO_REQUIRE(m && *m);
      if (const auto* t = (*m)->get_if<ClipboardUpdate::Text>()) seen = t->text.text() == "still sent";
    }
    EXPECT_TRUE(seen);
    host.abort();
  }()));
}

// A clipboard that takes no text until it is opened: the sync task applying
// to it stays busy, as with a desktop clipboard that does not answer.
class GatedClipboard final : public ClipboardBackend {
 public:
  std::optional<std::string> read_text() override { return std::nullopt; }
  Result<void> set_text(std::string_view) override {
    std::unique_lock lock(m_);
    ++sets_;
    // Bounded, so a failing test never leaves a pool thread behind.
    cv_.wait_for(lock, 60s, [&] { return open_; });
    return {};
  }
  void open() {
    {
      std::lock_guard lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  std::size_t sets() {
    std::lock_guard lock(m_);
    return sets_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  std::size_t sets_ = 0;
};

// A host that floods the clipboard stream with the largest texts while the
// viewer cannot apply them: the reader stops at the inbox of 8, flow control
// stops the host, and memory stays bounded; once the clipboard answers, every
// text is applied.
TEST_F(ClipboardSyncTest, AFloodOfLargeTextsWaitsInTheBoundedInbox) {
  direction(ClipboardDirection::Bidirectional);
  auto gated = std::make_shared<GatedClipboard>();
  struct Opener {
    std::shared_ptr<GatedClipboard> g;
    ~Opener() { g->open(); }
  } opener{gated};
  constexpr std::size_t TEXTS = 32;
  std::size_t written = 0;
  ASSERT_TRUE(run(
      [&]() -> asio::awaitable<void> {
        CO_REQUIRE(co_await peers.connect());
        auto host_side = co_await peers.host().open_bi();
        CO_REQUIRE(host_side);
        CO_REQUIRE(
            co_await qk_transport::framing::write_stream_kind_frame(host_side->send, qk_proto::StreamKind::Clipboard));
        auto vs = co_await peers.viewer().accept_bi();
        CO_REQUIRE(vs);
        (void)co_await qk_transport::framing::read_stream_kind_frame(vs->recv);
        auto viewer = qk_runtime::TaskHandle::spawn(
            io.get_executor(), run_clipboard_sync(*vs, viewer_cell, viewer_events.first, true, {gated, &pool}));
        const std::size_t before = qk_client_core::testing::resident_bytes();
        // Named: the coroutine refers to the closure, which must outlive it.
        auto flooding = [&]() -> asio::awaitable<void> {
          for (std::size_t i = 0; i < TEXTS; ++i) {
            std::string text(qk_proto::MAX_CLIPBOARD_TEXT, static_cast<char>('a' + i % 26));
            if (!co_await send_text(*host_side, std::move(text))) co_return;
            ++written;
          }
        };
        auto flood = qk_runtime::TaskHandle::spawn(io.get_executor(), flooding());
        EXPECT_TRUE(co_await eventually([&] { return gated->sets() == 1; }));
        // The flood reaches the stall: one text being applied, the inbox full, one with the reader.
        EXPECT_TRUE(co_await eventually([&] { return written >= CLIPBOARD_INBOX_CAPACITY + 2; }, 30s));
        // Then it must get no further: a window in which nothing may happen, so a bounded time.
        co_await qk_runtime::sleep_for(*qk_runtime::real_clock(), 2s);
        const std::size_t now = qk_client_core::testing::resident_bytes();
        const std::size_t growth = now > before ? now - before : 0;
        // One text being applied, eight waiting, one with the reader, about one in
        // the stream's receive window, and what the host's transport buffers (a few
        // more when the sender runs ahead on a loaded machine); an unbounded inbox
        // would let all of them through.
        EXPECT_LE(written, 24u);
        EXPECT_LT(written, TEXTS);
        EXPECT_LT(growth, 64 * qk_client_core::testing::MiB) << "resident memory grew by " << growth << " bytes";
        gated->open();
        EXPECT_TRUE(co_await eventually([&] { return gated->sets() == TEXTS; }, 60s));
        EXPECT_EQ(written, TEXTS);
        viewer.abort();
        flood.abort();
      }(),
      120s));
}

}  // namespace
}  // namespace qk_client_core::clipboard
