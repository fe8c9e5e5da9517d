// The files-and-clipboard tasks as the running program wires them into a
// session: the host's through its streaming options, the viewer's through the
// incoming-stream acceptor, each with the blocking pool it is handed.

#include "transfer/transfer_fixture.h"

#include <qk_transport/framing/control_frame.h>

#include "clipboard/clipboard_sync.h"
#include "qk_client_core/clipboard/testing/memory_clipboard.h"
#include "qk_client_core/host/host_environment.h"
#include "viewer/viewer_internal.h"

namespace qk_client_core::transfer::testing {
namespace {

using clipboard::ClipboardDirection;
using clipboard::ClipboardDirectionCell;
using clipboard::testing::MemoryClipboard;

// Returns false at once if any finish carries an error, and otherwise asks for exactly `count`
// finishes: with a count of 2, one finish is too few and three are too many. Other events, such as
// progress, are passed over. Callers hand in a list that only grows, so after a failed transfer a
// poll on this never turns true and runs into its time limit.
bool all_finished_cleanly(const std::vector<ClientEvent>& events, std::size_t count) {
  std::size_t finished = 0;
  for (const auto& e : events) {
    if (const auto* f = e.get_if<ClientEvent::TransferFinished>()) {
      if (f->error) return false;
      ++finished;
    }
  }
  return finished == count;
}

// Runs a clipboard sync and one file in each direction over a single connection. The clipboard
// goes first from host to viewer, then both files cross, then the clipboard goes back from viewer
// to host, which shows that the sync outlives the transfers.
TEST_F(TransferTest, BothRolesSendReceiveAndSyncThroughTheSessionSeams) {
  qk_test::TempDir viewer_downloads("qk-viewer-downloads");
  auto host_board = std::make_shared<MemoryClipboard>("copied on the host");
  auto viewer_board = std::make_shared<MemoryClipboard>();
  auto direction = std::make_shared<ClipboardDirectionCell>(ClipboardDirection::Bidirectional);

  // The host's tasks take the pool here, when they are made. The viewer's get it later, through
  // the acceptor and as an argument of send_file.
  const host::HostTransferTasks host_tasks = host::host_transfer_tasks(pool, host_board, qk_runtime::real_clock());
  viewer::ViewerTransferTasks viewer_tasks = viewer::viewer_transfer_tasks(viewer_board);
  // Has to be set before the tasks are handed to the acceptor. It gives the viewer a folder apart
  // from the host's `downloads`, so each side's received file can be checked in its own place.
  viewer_tasks.downloads_dir = [&] { return viewer_downloads.path(); };

  // The two files differ in length, so content that ended up on the wrong side cannot pass the
  // comparisons below.
  const Bytes to_viewer = pattern(200'000, 1);
  const Bytes to_host = pattern(150'000, 2);
  const auto host_file = source("for-viewer.bin", to_viewer);
  const auto viewer_file = source("for-host.bin", to_host);
  // The host's own events (its send and its receive) and the viewer's.
  auto& host_events = received;
  auto& viewer_events = sent;

  // The lambda is called on the spot and its coroutine uses the captures by reference. The closure
  // is a temporary that lives to the end of this full expression, so it is still there while run
  // drives the coroutine.
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto ex = co_await asio::this_coro::executor;
    auto clipboard =
        qk_runtime::TaskHandle::spawn(ex, host_tasks.clipboard(peers.host(), direction, host_events.first));
    auto files = qk_runtime::TaskHandle::spawn(ex, host_tasks.accept_files(peers.host(), host_events.first, policy));
    auto viewer_policy = std::make_shared<FilePolicyCell>(FileTransferPolicy{std::nullopt, {}, true});
    auto acceptor = qk_runtime::TaskHandle::spawn(
        ex, viewer::accept_incoming_streams(peers.viewer(), direction, viewer_events.first, viewer_policy, viewer_tasks,
                                            &pool));

    // The viewer's board starts without this text, so seeing it means that the acceptor has taken
    // the clipboard stream and the sync is running before any file is sent.
    EXPECT_TRUE(
        co_await qk_client_core::testing::eventually([&] { return viewer_board->text() == "copied on the host"; }));

    // Neither send is awaited, so the two files can travel at the same time in opposite
    // directions.
    auto host_send =
        qk_runtime::TaskHandle::spawn(ex, host_tasks.send_file(host_file, peers.host(), host_events.first));
    auto viewer_send = qk_runtime::TaskHandle::spawn(
        ex, viewer_tasks.send_file(viewer_file, peers.viewer(), viewer_events.first, pool));
    std::vector<ClientEvent> host_seen, viewer_seen;
    // Each poll moves newly arrived events into the two lists. The lists live outside the lambda
    // because a drained event is not seen again on the next poll. Each side needs two finishes:
    // one for the file it sends and one for the file it receives.
    EXPECT_TRUE(co_await qk_client_core::testing::eventually(
        [&] {
          for (auto& e : qk_client_core::testing::drain_events(host_events.second)) host_seen.push_back(std::move(e));
          for (auto& e : qk_client_core::testing::drain_events(viewer_events.second))
            viewer_seen.push_back(std::move(e));
          return all_finished_cleanly(host_seen, 2) && all_finished_cleanly(viewer_seen, 2);
        },
        20s));
    EXPECT_EQ(read_all(viewer_downloads.path() / "for-viewer.bin"), to_viewer);
    EXPECT_EQ(read_all(downloads.path() / "for-host.bin"), to_host);

    viewer_board->put("copied on the viewer");
    EXPECT_TRUE(
        co_await qk_client_core::testing::eventually([&] { return host_board->text() == "copied on the viewer"; }));
    acceptor.abort();
    files.abort();
    clipboard.abort();
  }()));
}

// Whether the peer's end of a stream ends (its last frame read, then the end)
// within the real `limit`.
asio::awaitable<bool> ends_within(qk_transport::quic::RecvStream recv, std::chrono::milliseconds limit) {
  // Either a failed read or a clean end of the stream counts as ended; frames still on their way
  // are read and dropped. The stream is passed as a parameter, so the coroutine keeps its own
  // handle.
  auto read_to_end = [](qk_transport::quic::RecvStream r) -> asio::awaitable<bool> {
    for (;;) {
      auto frame = co_await qk_transport::framing::read_frame<qk_proto::ClipboardUpdate>(r);
      if (!frame || !*frame) co_return true;
    }
  };
  auto ended = qk_runtime::spawn_future(co_await asio::this_coro::executor, read_to_end(recv));
  std::minstd_rand rng;
  // Index 0 means the read ended first, index 1 that the limit passed first.
  auto got = co_await qk_runtime::select(rng, ended, qk_runtime::after(*qk_runtime::real_clock(), limit));
  if (got.index() == 1) recv.stop(0);  // lets the read go
  co_return got.index() == 0;
}

// The host opens clipboard streams one after another: each replaces the sync
// of the one before, whose stream ends, so one sync runs at a time.
TEST_F(TransferTest, ANewerClipboardStreamReplacesTheEarlierSync) {
  // The board holds text from the start, so each new sync has something to offer and the test can
  // tell that it runs.
  auto viewer_board = std::make_shared<MemoryClipboard>("on the viewer");
  auto direction = std::make_shared<ClipboardDirectionCell>(ClipboardDirection::Bidirectional);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = qk_runtime::TaskHandle::spawn(
        ex, viewer::accept_incoming_streams(peers.viewer(), direction, sent.first, policy,
                                            viewer::viewer_transfer_tasks(viewer_board), &pool));
    // Keeps the host's handles of the earlier streams, so an end seen on one of them is not due to
    // the test letting it go.
    std::vector<qk_transport::quic::BiStream> streams;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await peers.host().open_bi();
      CO_REQUIRE(s);
      CO_REQUIRE(co_await qk_transport::framing::write_stream_kind_frame(s->send, qk_proto::StreamKind::Clipboard));
      // Its sync runs: it offers the viewer's text at once.
      auto first = co_await qk_transport::framing::read_frame<qk_proto::ClipboardUpdate>(s->recv);
      CO_REQUIRE(first && *first && (*first)->is<qk_proto::ClipboardUpdate::Text>());
      streams.push_back(std::move(*s));
      // The first stream has nothing to replace. At i = 1 stream 0 must end, at i = 2 stream 1,
      // each after the newer sync has already sent its first update.
      if (i > 0) {
        EXPECT_TRUE(co_await ends_within(streams[i - 1].recv, 5s))
            << "the sync of clipboard stream " << i - 1 << " goes on beside the newer one";
      }
    }
    const qk_proto::ClipboardUpdate update{
        qk_proto::ClipboardUpdate::Text{*qk_proto::Bounded<qk_proto::MAX_CLIPBOARD_TEXT>::create("the newest")}};
    // Goes out on the third stream, the one not replaced, to show that ending the earlier syncs
    // left the newest one able to receive.
    CO_REQUIRE(co_await qk_transport::framing::write_frame(streams.back().send, update));
    EXPECT_TRUE(co_await qk_client_core::testing::eventually([&] { return viewer_board->text() == "the newest"; }));
    acceptor.abort();
  }()));
}

// Only the viewer's acceptor gets a null pool. The sender has a real one, so the failed transfer
// comes from the receiving side.
TEST_F(TransferTest, WithoutAPoolTheViewerTakesNoTransferStreams) {
  auto viewer_board = std::make_shared<MemoryClipboard>();
  auto direction = std::make_shared<ClipboardDirectionCell>(ClipboardDirection::Bidirectional);
  const auto path = source("a.bin", pattern(10));
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = qk_runtime::TaskHandle::spawn(
        ex, viewer::accept_incoming_streams(peers.viewer(), direction, sent.first, policy,
                                            viewer::viewer_transfer_tasks(viewer_board), nullptr));
    (void)qk_runtime::TaskHandle::spawn(ex, send_file(peers.host(), path, received.first, pool));
    // The stream is closed unanswered: the sender learns it ended.
    auto events = co_await until_finished(received.second);
    EXPECT_EQ(finish_error(events), "the peer closed the stream before replying");
    EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));
    acceptor.abort();
  }()));
}

TEST_F(TransferTest, TheViewersControlMessagesGoAheadOfTheFileItSends) {
  // The file far outlasts the test (sparse: nothing on disk), so its data fills the
  // connection the whole time; the viewer's control messages must still reach the host at
  // once, not after the file.
  constexpr std::uint64_t FILE_BYTES = std::uint64_t{1} << 30;
  // 8 MiB, or 8,388,608 bytes, is under one percent of the 1 GiB file: enough to show that data is
  // flowing, with nearly all of it still to come.
  constexpr std::uint64_t IN_FLOW = std::uint64_t{8} << 20;
  constexpr int MESSAGES = 20;
  const auto big = sources.path() / "big.bin";
  // resize_file needs a file that exists, so an empty one is created first.
  std::ofstream(big).close();
  std::filesystem::resize_file(big, FILE_BYTES);

  ASSERT_TRUE(run(
      [&]() -> asio::awaitable<void> {
        CO_REQUIRE(co_await peers.connect());
        auto ex = co_await asio::this_coro::executor;
        auto control = co_await viewer::open_control_stream(peers.viewer());
        CO_REQUIRE(control);
        EXPECT_EQ(control->send.priority(), qk_transport::quic::StreamPriority::Urgent);
        const qk_proto::ControlMessage request = qk_proto::ControlMessage::RequestKeyframe{};
        // The host sees the stream with its first message, before any file stream.
        CO_REQUIRE(co_await qk_transport::framing::write_control_frame(control->send, request));
        // Runs before start_send, while the control stream is the only one this test has opened,
        // so that is the stream it gets.
        auto host_control = co_await peers.host().accept_bi();
        CO_REQUIRE(host_control);
        auto first = co_await qk_transport::framing::read_control_frame(host_control->recv);
        CO_REQUIRE(first && *first);

        auto acceptor = start_acceptor();
        auto sender = start_send(big);
        std::uint64_t arrived = 0;
        bool finished = false;
        // The receiver's events are read as they come, so it is never held up by a full channel.
        auto watching = [&]() -> asio::awaitable<void> {
          for (;;) {
            auto e = co_await next_event(received.second, 120s);
            if (!e) co_return;
            if (const auto* p = e->get_if<ClientEvent::TransferProgress>()) arrived = p->done;
            finished = finished || e->is<ClientEvent::TransferFinished>();
          }
        };
        auto watch = qk_runtime::TaskHandle::spawn(ex, watching());
        // Also stops waiting if the transfer finishes, so an early end, failed or not, is caught
        // by the next line at once and not after 60 seconds.
        CO_REQUIRE(co_await qk_client_core::testing::eventually([&] { return arrived >= IN_FLOW || finished; }, 60s));
        CO_REQUIRE(!finished);

        int heard = 0;
        // Each message is read on the host before the next is written, so all 20 have to get past
        // the file data one by one. The first failure ends the loop and leaves `heard` short.
        for (int i = 0; i < MESSAGES; ++i) {
          if (!co_await qk_transport::framing::write_control_frame(control->send, request)) break;
          auto got = co_await qk_transport::framing::read_control_frame(host_control->recv);
          if (!got || !*got || !(**got).is<qk_proto::ControlMessage::RequestKeyframe>()) break;
          ++heard;
        }
        EXPECT_EQ(heard, MESSAGES);
        // Checked after the last message: the file was still under way, so the messages did not
        // merely arrive once it was done.
        EXPECT_FALSE(finished) << "the control messages waited for the file";
        EXPECT_LT(arrived, FILE_BYTES);

        sender.abort();
        acceptor.abort();
        // The watcher writes to `arrived` and `finished`, which are locals of this coroutine, so
        // it is stopped before they go out of scope.
        watch.abort();
        peers.viewer().close(0, "done");
      }(),
      180s));
}

}  // namespace
}  // namespace qk_client_core::transfer::testing
