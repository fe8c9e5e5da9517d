// Clipboard text kept in step between the two desks of a session.
//
//   ClipboardRuntime rt{open_desktop_clipboard(), &runtime.blocking_pool()};
//   // The host, once per session (opens the clipboard stream):
//   auto host_task = TaskHandle::spawn(ex, run_host_clipboard(peer, direction_cell, events, rt));
//   // The viewer, for a stream tagged Clipboard:
//   auto viewer_task = TaskHandle::spawn(ex, run_clipboard_sync(stream, granted_cell, events, true, rt));
//
// The sync task polls the local clipboard every 250 ms (the first poll at
// once), sends a changed text when this side's direction lets it send, and
// puts what the other side sends on the local clipboard when the direction
// lets this side apply it. The text last sent or applied is not sent again,
// so nothing echoes back. Every text sent or applied is reported as
// ClipboardActivity. Nothing is logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <qk_proto/control.h>
#include <qk_proto/transfer.h>
#include <qk_runtime/channel.h>
#include <qk_runtime/clock.h>
#include <qk_runtime/thread.h>
#include <qk_transport/quic/connection.h>
#include <qk_transport/quic/stream.h>
#include <asio/awaitable.hpp>

#include "qk_client_core/channels/events.h"
#include "qk_client_core/clipboard/clipboard_backend.h"
#include "qk_client_core/session/locked_cell.h"

namespace qk_client_core::clipboard {

using qk_proto::ClipboardDirection;
// The session's clipboard direction: on the host its own setting (replaced
// when the user changes it), on the viewer what the host granted.
using ClipboardDirectionCell = LockedCell<ClipboardDirection>;

inline constexpr std::chrono::milliseconds CLIPBOARD_POLL_PERIOD{250};
inline constexpr std::size_t CLIPBOARD_INBOX_CAPACITY = 8;

// What the clipboard tasks use of their runtime. The pool must outlive them.
struct ClipboardRuntime {
  std::shared_ptr<ClipboardBackend> backend;
  qk_runtime::BlockingPool* pool = nullptr;
  std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock();
};

// The direction table. The host sends under Bidirectional and HostToViewer
// and applies under Bidirectional and ViewerToHost; the viewer the other way
// round. The viewer applies only what the host was allowed to send, so a host
// cannot write the viewer's clipboard against the granted direction.
bool may_send(ClipboardDirection direction, bool is_viewer);
bool may_apply(ClipboardDirection direction, bool is_viewer);

// Reads the other side's updates into the inbox (waiting while it holds 8)
// until the stream ends, a read or decode fails, or the inbox is closed.
asio::awaitable<void> receive_clipboard(qk_transport::quic::RecvStream recv,
                                        qk_runtime::Sender<qk_proto::ClipboardUpdate> inbox);

// The sync loop on an open clipboard stream; ends when a write fails.
asio::awaitable<void> run_clipboard_sync(qk_transport::quic::BiStream stream,
                                         std::shared_ptr<ClipboardDirectionCell> direction, ClientEventSender events,
                                         bool is_viewer, ClipboardRuntime rt);

// The host's task: opens the clipboard stream, tags it and runs the sync
// loop; ends quietly when the stream cannot be opened or tagged.
asio::awaitable<void> run_host_clipboard(qk_transport::quic::Connection connection,
                                         std::shared_ptr<ClipboardDirectionCell> direction, ClientEventSender events,
                                         ClipboardRuntime rt);

}  // namespace qk_client_core::clipboard
