// One outgoing session on the viewer thread: the connect sequence to a host
// found by PIN (homebase, rendezvous, direct dial or relay, key check, PIN
// exchange, consent or unattended proof), the session loop that receives,
// reassembles and decodes the picture and sends input, and one reconnection
// after every lost connection.
//
//   StartViewerFn start = make_start_viewer(viewer_session_body());
//   auto handle = start(std::move(request), spawn_thread, make_runtime);
//
// Everything runs on the viewer thread's single-threaded runtime; decoded
// pictures leave through the frame channel from the decode thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include <qk_proto/control.h>
#include <qk_runtime/clock.h>
#include <qk_runtime/thread.h>
#include <qk_transport/quic/connection.h>
#include <qk_transport/quic/stream.h>
#include <asio/awaitable.hpp>

#include "qk_client_core/events.h"
#include "qk_client_core/session/locked_cell.h"
#include "qk_client_core/settings/settings_file_policy.h"
#include "qk_client_core/viewer/viewer_thread.h"

namespace qk_client_core::viewer {

using ClipboardDirectionCell = LockedCell<qk_proto::ClipboardDirection>;
using FilePolicyCell = LockedCell<FileTransferPolicy>;

// The files-and-clipboard tasks a session starts on the streams the host opens
// and for the user's files (viewer::viewer_transfer_tasks() in the running
// program). Each is optional: without one, a clipboard stream is dropped, a
// file stream is dropped (the sender sees it end) and a file to send is
// answered with TransferFinished "file transfer is not available". `pool` is
// the blocking pool of the session's runtime, which outlives the tasks.
struct ViewerTransferTasks {
  // The session's clipboard stream (both halves), the granted direction, the
  // event sender; is_viewer is always true here.
  std::function<asio::awaitable<void>(qk_transport::quic::BiStream stream,
                                      std::shared_ptr<ClipboardDirectionCell> direction, ClientEventSender events,
                                      qk_runtime::BlockingPool& pool)>
      run_clipboard_sync;
  // One incoming file stream under a copy of the policy in force.
  std::function<asio::awaitable<void>(qk_transport::quic::BiStream stream, FileTransferPolicy policy,
                                      std::filesystem::path downloads, ClientEventSender events,
                                      qk_runtime::BlockingPool& pool)>
      receive_file;
  // A file stream that arrives while a receive runs.
  std::function<asio::awaitable<void>(qk_transport::quic::BiStream stream)> refuse_busy_transfer;
  // Sends one file to the host.
  std::function<asio::awaitable<void>(std::filesystem::path path, qk_transport::quic::Connection connection,
                                      ClientEventSender events, qk_runtime::BlockingPool& pool)>
      send_file;
  // Where received files go; looked up once per run of the session loop.
  std::function<std::filesystem::path()> downloads_dir;
};

// The waits of a session, with the production values.
struct ViewerTimings {
  std::chrono::nanoseconds homebase_answer = std::chrono::seconds(15);  // each homebase exchange
  std::chrono::nanoseconds direct_window = std::chrono::seconds(4);
  std::chrono::nanoseconds relay_handshake = std::chrono::seconds(10);
  std::chrono::nanoseconds consent_window = std::chrono::seconds(35);
  std::chrono::nanoseconds keyframe_stream_wait = std::chrono::seconds(15);
  std::chrono::nanoseconds liveness = std::chrono::seconds(5);
  std::chrono::nanoseconds stats_period = std::chrono::seconds(1);
  std::chrono::nanoseconds housekeeping = std::chrono::milliseconds(15);
  std::chrono::nanoseconds stall = std::chrono::milliseconds(150);
  // A keyframe request is in flight from its sending until a keyframe arrives;
  // further requests meanwhile are folded into it, and only after this long
  // without a keyframe is it asked for again.
  std::chrono::nanoseconds keyframe_retry = std::chrono::seconds(1);
};

struct ViewerSessionOptions {
  std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock();
  ViewerTimings timings;
  ViewerTransferTasks transfers;
};

// The whole session; reports its own progress and failures as events and
// returns once the session is over.
asio::awaitable<void> run_viewer_session(ViewerSessionArgs args, std::shared_ptr<const ViewerSessionOptions> options);

// run_viewer_session bound to its options, as make_start_viewer takes it.
RunViewerSessionFn viewer_session_body(ViewerSessionOptions options = {});

}  // namespace qk_client_core::viewer
