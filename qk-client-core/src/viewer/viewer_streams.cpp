// The tasks that serve the streams of one run of the viewer session loop.
// None of them reports an error: each ends at its first failure, and the loop
// notices through its channels or its liveness check.
#include <utility>

#include <qk_proto/control.h>
#include <qk_proto/transfer.h>
#include <qk_runtime/log.h>
#include <qk_transport/framing/control_frame.h>
#include <qk_transport/framing/frame_io.h>
#include <qk_transport/framing/stream_kind_frame.h>
#include <asio/this_coro.hpp>

#include "channels/event_send.h"
#include "qk_runtime/channel_await.h"
#include "viewer/viewer_internal.h"

namespace qk_client_core::viewer {

asio::awaitable<void> read_control_frames(qk_transport::quic::RecvStream recv, std::shared_ptr<LastHeard> last_heard,
                                          std::shared_ptr<qk_runtime::Clock> clock, ClientEventSender events,
                                          bool control, std::shared_ptr<ClipboardDirectionCell> clipboard) {
  for (;;) {
    auto frame = co_await qk_transport::framing::read_control_frame(recv);
    if (!frame || !*frame) co_return;
    // Every message of the host is a sign of life; only a changed control grant is acted on.
    last_heard->set(clock->now());
    // The instant each ping is heard, for whoever measures how late the session's own messages arrive.
    if ((**frame).get_if<qk_proto::ControlMessage::Ping>() != nullptr) QK_LOG_TRACE(LOG_TARGET, "host ping heard");
    const auto* accepted = (**frame).get_if<qk_proto::ControlMessage::SessionAccepted>();
    if (accepted == nullptr) continue;
    if (clipboard && clipboard->get() != accepted->granted.clipboard) {
      clipboard->set(accepted->granted.clipboard);
      QK_LOG_INFO(LOG_TARGET, "host changed the clipboard direction",
                  {{"clipboard", std::string(qk_proto::wire_name(accepted->granted.clipboard))}});
    }
    if (accepted->granted.control == control) continue;
    control = accepted->granted.control;
    QK_LOG_INFO(LOG_TARGET, "host changed the control grant", {{"control", control}});
    ClientEvent granted = ClientEvent::ControlGranted{.granted = control, .role = 0};
    if (!co_await send_event(events, std::move(granted))) co_return;
  }
}

asio::awaitable<void> write_input_events(qk_transport::quic::SendStream stream, InputWriterReceiver events) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) break;
    const qk_proto::Bytes body = qk_proto::encode_input_event(*event);
    auto wrote = co_await qk_transport::framing::write_frame_bytes(stream, qk_proto::ByteView(body));
    if (!wrote) break;
  }
  (void)stream.finish();
  events.close();
}

asio::awaitable<void> read_keyframes(qk_transport::quic::RecvStream stream, KeyframeSender queue) {
  for (;;) {
    auto frame = co_await qk_transport::framing::read_frame<qk_proto::KeyframeMessage>(stream);
    if (!frame || !*frame) break;
    if (!co_await queue.send(std::move(**frame))) break;
  }
  queue.close();
}

namespace {

// A stream this side does not serve: its sending half is finished and the
// peer is told to stop sending, so the peer sees it end instead of waiting.
void drop_stream(qk_transport::quic::BiStream& stream) {
  (void)stream.send.finish();
  stream.recv.stop(0);
}

// The sync of one clipboard stream. A newer stream may replace it before the
// task first runs, when aborting it would find nothing to stop: `replaced`
// then ends it at once.
asio::awaitable<void> sync_clipboard_stream(std::shared_ptr<const bool> replaced,
                                            decltype(ViewerTransferTasks::run_clipboard_sync) sync,
                                            qk_transport::quic::BiStream stream,
                                            std::shared_ptr<ClipboardDirectionCell> direction, ClientEventSender events,
                                            qk_runtime::BlockingPool* pool) {
  if (*replaced) {
    drop_stream(stream);
    co_return;
  }
  co_await sync(std::move(stream), std::move(direction), std::move(events), *pool);
}

}  // namespace

asio::awaitable<void> accept_incoming_streams(qk_transport::quic::Connection connection,
                                              std::shared_ptr<ClipboardDirectionCell> direction,
                                              ClientEventSender events, std::shared_ptr<FilePolicyCell> policy,
                                              ViewerTransferTasks tasks, qk_runtime::BlockingPool* pool) {
  auto ex = co_await asio::this_coro::executor;
  if (pool == nullptr) tasks = ViewerTransferTasks{};  // nowhere to run their blocking work
  const std::filesystem::path downloads = tasks.downloads_dir ? tasks.downloads_dir() : std::filesystem::path{};
  TaskHandle clipboard;
  auto clipboard_replaced = std::make_shared<bool>(false);
  TaskHandle receiving;
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      clipboard.abort();
      receiving.abort();
      co_return;
    }
    auto kind = co_await qk_transport::framing::read_stream_kind_frame(stream->recv);
    if (!kind || !*kind) {
      drop_stream(*stream);
      continue;
    }
    if (**kind == qk_proto::StreamKind::FileTransfer) {
      if (!receiving.running()) {
        if (!tasks.receive_file) {
          drop_stream(*stream);
          continue;
        }
        FileTransferPolicy copy = policy->get();
        receiving =
            TaskHandle::spawn(ex, tasks.receive_file(std::move(*stream), std::move(copy), downloads, events, *pool));
      } else if (tasks.refuse_busy_transfer) {
        asio::co_spawn(ex, tasks.refuse_busy_transfer(std::move(*stream)), asio::detached);
      } else {
        drop_stream(*stream);
      }
    } else if (tasks.run_clipboard_sync) {
      // One clipboard sync at a time: a newer clipboard stream replaces the earlier one.
      *clipboard_replaced = true;
      clipboard.abort();
      clipboard_replaced = std::make_shared<bool>(false);
      clipboard = TaskHandle::spawn(ex, sync_clipboard_stream(clipboard_replaced, tasks.run_clipboard_sync,
                                                              std::move(*stream), direction, events, pool));
    } else {
      drop_stream(*stream);
    }
  }
}

}  // namespace qk_client_core::viewer
