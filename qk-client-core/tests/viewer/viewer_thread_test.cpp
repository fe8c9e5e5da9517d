/*
 * Starts the viewer thread through start_viewer with a stub session and checks the order in which
 * things end. The fixture keeps the receiving ends of the channels while the sending ends travel
 * in the session's arguments to the viewer thread. The session-ended notice is what the tests wait
 * for: what the thread did earlier can be read after it. A closed channel, as opposed to one that
 * is merely silent, shows that the last sender is gone. Replaceable runtime and thread factories
 * make each start-up step fail on demand.
 */
#include "qk_client_core/viewer/viewer_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <qk_runtime/channel_await.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace qk_client_core {
namespace {

using namespace std::chrono_literals;

// Builds one complete set of session arguments. A test moves `request` out once and then watches
// the receivers.
struct ViewerFixture {
  ViewerFixture() {
    auto [etx, erx] = client_event_channel();
    auto [ftx, frx] = qk_encode::frame_channel();
    auto [stx, srx] = session_ended_channel();
    auto [ptx, prx] = peer_connected_channel();
    events = std::move(erx);
    frames = std::move(frx);
    ended = std::move(srx);
    peers = std::move(prx);
    // The senders are moved in and no copy is kept here; a sender left in the fixture would keep
    // its channel from ever reporting Closed.
    request.emplace(ViewerSessionArgs{
        .deployment = DeploymentConfig{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9),
                                       std::string(64, 'b'), "/tmp/qk-data", true},
        .pin = *qk_crypto::Pin::from_digits("01234567"),
        .events = std::move(etx),
        .frames = std::move(ftx),
        .session_ended = std::move(stx),
        .peer_connected = std::move(ptx),
        .file_policy = FileTransferPolicy{std::uint64_t{5}, {"zip"}, true},
        .input_enabled = true,
    });
  }
  std::optional<ViewerSessionArgs> request;
  ClientEventReceiver events;
  qk_encode::FrameReceiver frames;
  SessionEndedReceiver ended;
  PeerConnectedReceiver peers;
};

// What start_viewer runs with; the real thread and runtime unless a test says otherwise.
struct Seams {
  // Has no default, so each test supplies its own session body.
  RunViewerSessionFn run_session;
  RuntimeFactory make_runtime = default_runtime_factory();
  ThreadSpawner spawn = default_thread_spawner();
};

TEST(ViewerThread, RuntimeFailureGivesOneNonFatalErrorThenTheNotice) {
  ViewerFixture s;
  // Atomic because the session body would raise it on the viewer thread while the test reads it on
  // its own.
  std::atomic<int> runs{0};
  Seams opts;
  opts.run_session = [&](ViewerSessionArgs) -> asio::awaitable<void> {
    ++runs;
    co_return;
  };
  auto asked = std::make_shared<std::string>();  // written on the viewer thread before the notice
  opts.make_runtime =
      [asked](std::string pool_thread_name) -> tl::expected<std::unique_ptr<qk_runtime::Runtime>, std::error_code> {
    *asked = std::move(pool_thread_name);
    return tl::make_unexpected(std::make_error_code(std::errc::too_many_files_open));
  };
  auto handle = start_viewer(std::move(*s.request), opts.run_session, opts.spawn, opts.make_runtime);
  // The thread did start, so the call succeeds; the runtime's failure arrives as an event instead
  // of an error here.
  ASSERT_TRUE(handle);
  ASSERT_TRUE(s.ended.recv_blocking_for(5s));
  EXPECT_EQ(*asked, "qk-viewer-pool");  // its pool's threads are named as the viewer's
  auto ev = s.events.try_recv();        // already queued: sent before the notice
  ASSERT_TRUE(ev);
  auto* e = ev->get_if<ClientEvent::ServiceError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "viewer runtime: " + std::make_error_code(std::errc::too_many_files_open).message());
  EXPECT_FALSE(e->fatal);
  // Exactly one of each; the thread has let every sender go.
  auto r = s.events.recv_timeout(2s);
  ASSERT_FALSE(r);
  // Closed rather than a timeout: no second event was queued and no sender is left that could
  // still queue one.
  EXPECT_EQ(r.error(), qk_runtime::RecvTimeoutError::Closed);
  auto n = s.ended.recv_timeout(2s);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), qk_runtime::RecvTimeoutError::Closed);
  // Without a runtime the session body must not have been entered at all.
  EXPECT_EQ(runs, 0);
}

TEST(ViewerThread, SessionGetsItsValuesAndCommandsAndTheNoticeFollowsItsEnd) {
  ViewerFixture s;
  // Filled on the viewer thread and read by the test. It is shared so that it lives as long as the
  // session body that writes it.
  struct Seen {
    std::mutex m;
    std::string pin, spki, thread;
    bool relay_only = false, input_enabled = false;
    FileTransferPolicy policy;
    std::vector<std::string> commands;
    std::vector<std::uint16_t> inputs;
  };
  auto seen = std::make_shared<Seen>();
  Seams opts;
  opts.run_session = [seen](ViewerSessionArgs a) -> asio::awaitable<void> {
    {
      // The inner block releases the lock before the body first suspends, so the mutex is not held
      // across a co_await.
      std::lock_guard lock(seen->m);
      seen->pin = std::string(a.pin.digits());
      seen->spki = a.deployment.spki;
      seen->relay_only = a.deployment.relay_only;
      seen->input_enabled = a.input_enabled;
      seen->policy = a.file_policy;
      seen->thread = qk_runtime::thread_name();
    }
    (void)a.peer_connected.try_send(qk_proto::ReriId{77});
    while (auto in = co_await a.input.recv()) {
      std::lock_guard lock(seen->m);
      // The pointer is used unchecked, which holds because this test sends only PointerMove
      // events.
      seen->inputs.push_back(in->pointer_move()->x);
      // Leaves after the second event. The input channel stays open, so without this break the
      // loop would wait on and the commands would never be read.
      if (seen->inputs.size() == 2) break;
    }
    while (auto c = co_await a.commands.recv()) {
      std::lock_guard lock(seen->m);
      seen->commands.emplace_back(c->name());
      // StopSession ends the body, and with it the session; the notice awaited below follows from
      // that.
      if (c->is<SessionCommand::StopSession>()) break;
    }
  };
  auto handle = start_viewer(std::move(*s.request), opts.run_session, opts.spawn, opts.make_runtime);
  ASSERT_TRUE(handle);
  // Input and commands may be sent before the session reads them: they wait in their channels, and
  // the order within each channel is checked below.
  handle->input.try_send(qk_proto::InputEvent::PointerMove{3, 0});
  handle->input.try_send(qk_proto::InputEvent::PointerMove{4, 0});
  handle->commands.try_send(SessionCommand::SetInputEnabled{false});
  handle->commands.try_send(SessionCommand::StopSession{});
  auto peer = s.peers.recv_blocking_for(5s);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->value, 77u);
  // Waiting for the notice first ensures that the body has recorded everything before the
  // comparisons start.
  ASSERT_TRUE(s.ended.recv_blocking_for(5s));
  std::lock_guard lock(seen->m);
  EXPECT_EQ(seen->pin, "01234567");
  EXPECT_EQ(seen->spki, std::string(64, 'b'));
  EXPECT_TRUE(seen->relay_only);
  EXPECT_TRUE(seen->input_enabled);
  EXPECT_EQ(seen->policy, (FileTransferPolicy{std::uint64_t{5}, {"zip"}, true}));
  EXPECT_EQ(seen->thread, "qk-viewer");
  EXPECT_EQ(seen->inputs, (std::vector<std::uint16_t>{3, 4}));
  EXPECT_EQ(seen->commands, (std::vector<std::string>{"SetInputEnabled", "StopSession"}));
  // A session that ends normally adds no event of its own: start_viewer reports the end through
  // the notice alone.
  EXPECT_FALSE(s.events.try_recv());  // the body itself sends nothing
}

TEST(ViewerThread, TasksLeftBehindAreDroppedBeforeTheNotice) {
  ViewerFixture s;
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  struct Guard {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Guard() {
      if (flag) flag->store(true);
    }
  };
  Seams opts;
  opts.run_session = [dropped](ViewerSessionArgs) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Spawned detached, so nothing awaits it and the session body returns while it is still
    // pending. Its one-hour timer far outlasts the 5 s that the test waits, so the notice cannot
    // depend on the task finishing by itself.
    asio::co_spawn(
        ex,
        [g = Guard{dropped}]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await t.async_wait(asio::use_awaitable);
        },
        asio::detached);
    co_return;
  };
  auto handle = start_viewer(std::move(*s.request), opts.run_session, opts.spawn, opts.make_runtime);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(s.ended.recv_blocking_for(5s));
  EXPECT_TRUE(dropped->load());
}

TEST(ViewerThread, DroppingTheHandleClosesTheSessionChannels) {
  ViewerFixture s;
  Seams opts;
  opts.run_session = [](ViewerSessionArgs a) -> asio::awaitable<void> {
    // Ignores the commands themselves; the loop ends only when recv gives nothing, that is, once
    // the channel is closed.
    while (co_await a.commands.recv()) {
    }
  };
  auto handle = start_viewer(std::move(*s.request), opts.run_session, opts.spawn, opts.make_runtime);
  ASSERT_TRUE(handle);
  // Shows that the session is still running while the handle lives. Otherwise a body that ended by
  // itself would satisfy the last check too.
  EXPECT_FALSE(s.ended.recv_blocking_for(100ms));
  // Assigning an empty handle releases the senders held by the old one. That closes the command
  // channel, ends the loop in the session body and so brings the notice.
  handle.value() = ViewerSessionHandle{};
  EXPECT_TRUE(s.ended.recv_blocking_for(5s));
}

TEST(ViewerThread, ThreadThatCannotStartReleasesEverything) {
  ViewerFixture s;
  Seams opts;
  opts.run_session = [](ViewerSessionArgs) -> asio::awaitable<void> { co_return; };
  // Takes the thread's function by value and returns without calling it, so the function and what
  // it owns are destroyed here.
  opts.spawn = [](std::string, qk_runtime::UniqueFunction<void()>) -> tl::expected<void, std::error_code> {
    return tl::make_unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto handle = start_viewer(std::move(*s.request), opts.run_session, opts.spawn, opts.make_runtime);
  ASSERT_FALSE(handle);
  // The spawner's error code reaches the caller unchanged.
  EXPECT_EQ(handle.error(), std::make_error_code(std::errc::resource_unavailable_try_again));
  auto n = s.ended.recv_timeout(1s);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), qk_runtime::RecvTimeoutError::Closed);  // no notice: nothing ran
  // Needs no waiting: no thread was started, so the senders were already released on this one when
  // start_viewer returned.
  EXPECT_TRUE(s.events.is_closed());
}

}  // namespace
}  // namespace qk_client_core
