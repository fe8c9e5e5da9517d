// The files-and-clipboard tasks as the running program wires them into a
// session: the host's through its streaming options, the viewer's through the
// incoming-stream acceptor, each with the blocking pool it is handed.

#include "transfer/transfer_fixture.h"

#include "qk_client_core/clipboard/clipboard_sync.h"
#include "qk_client_core/clipboard/testing/memory_clipboard.h"
#include "qk_client_core/transfer/session_transfers.h"
#include "viewer/viewer_internal.h"

namespace qk_client_core::transfer::testing {
namespace {

using clipboard::ClipboardDirection;
using clipboard::ClipboardDirectionCell;
using clipboard::testing::MemoryClipboard;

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

TEST_F(TransferTest, BothRolesSendReceiveAndSyncThroughTheSessionSeams) {
  qk_test::TempDir viewer_downloads("qk-viewer-downloads");
  auto host_board = std::make_shared<MemoryClipboard>("copied on the host");
  auto viewer_board = std::make_shared<MemoryClipboard>();
  auto direction = std::make_shared<ClipboardDirectionCell>(ClipboardDirection::Bidirectional);

  host::HostVideoOptions host_options;
  add_host_transfer_tasks(host_options, pool, host_board);
  viewer::ViewerTransferTasks viewer_tasks = viewer_transfer_tasks(viewer_board);
  viewer_tasks.downloads_dir = [&] { return viewer_downloads.path(); };

  const Bytes to_viewer = pattern(200'000, 1);
  const Bytes to_host = pattern(150'000, 2);
  const auto host_file = source("for-viewer.bin", to_viewer);
  const auto viewer_file = source("for-host.bin", to_host);
  // The host's own events (its send and its receive) and the viewer's.
  auto& host_events = received;
  auto& viewer_events = sent;

  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto ex = co_await asio::this_coro::executor;
    auto clipboard =
        qk_runtime::TaskHandle::spawn(ex, host_options.clipboard(peers.host(), direction, host_events.first));
    auto files = qk_runtime::TaskHandle::spawn(ex, host_options.accept_files(peers.host(), host_events.first, policy));
    auto viewer_policy = std::make_shared<FilePolicyCell>(FileTransferPolicy{std::nullopt, {}, true});
    auto acceptor = qk_runtime::TaskHandle::spawn(
        ex, viewer::accept_incoming_streams(peers.viewer(), direction, viewer_events.first, viewer_policy, viewer_tasks,
                                            &pool));

    EXPECT_TRUE(
        co_await qk_client_core::testing::eventually([&] { return viewer_board->text() == "copied on the host"; }));

    auto host_send =
        qk_runtime::TaskHandle::spawn(ex, host_options.send_file(host_file, peers.host(), host_events.first));
    auto viewer_send = qk_runtime::TaskHandle::spawn(
        ex, viewer_tasks.send_file(viewer_file, peers.viewer(), viewer_events.first, pool));
    std::vector<ClientEvent> host_seen, viewer_seen;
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

TEST_F(TransferTest, WithoutAPoolTheViewerTakesNoTransferStreams) {
  auto viewer_board = std::make_shared<MemoryClipboard>();
  auto direction = std::make_shared<ClipboardDirectionCell>(ClipboardDirection::Bidirectional);
  const auto path = source("a.bin", pattern(10));
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await peers.connect());
    auto ex = co_await asio::this_coro::executor;
    auto acceptor = qk_runtime::TaskHandle::spawn(
        ex, viewer::accept_incoming_streams(peers.viewer(), direction, sent.first, policy,
                                            viewer_transfer_tasks(viewer_board), nullptr));
    (void)qk_runtime::TaskHandle::spawn(ex, send_file(peers.host(), path, received.first, pool));
    // The stream is closed unanswered: the sender learns it ended.
    auto events = co_await until_finished(received.second);
    EXPECT_EQ(finish_error(events), "the peer closed the stream before replying");
    EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));
    acceptor.abort();
  }()));
}

}  // namespace
}  // namespace qk_client_core::transfer::testing
