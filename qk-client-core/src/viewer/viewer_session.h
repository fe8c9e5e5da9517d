// One outgoing session on the viewer thread: the connect sequence to a host
// found by PIN (homebase, rendezvous, direct dial or relay, key check, PIN
// exchange, consent or unattended proof), the session loop that receives,
// reassembles and decodes the picture and sends input, and one reconnection
// after every lost connection.
//
//   StartViewerFn start = make_start_viewer(viewer_session_body({.env = production_viewer_environment()}));
//   auto handle = start(std::move(request), spawn_thread, make_runtime);
//
// Everything runs on the viewer thread's single-threaded runtime; decoded
// pictures leave through the frame channel from the decode thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <qk_proto/control.h>
#include <qk_runtime/clock.h>
#include <qk_runtime/thread.h>
#include <qk_transport/quic/connection.h>
#include <qk_transport/quic/stream.h>
#include <asio/awaitable.hpp>

#include "qk_client_core/channels/events.h"
#include "qk_client_core/channels/file_transfer_policy.h"
#include "qk_client_core/error.h"
#include "qk_client_core/session/locked_cell.h"
#include "qk_client_core/viewer/viewer_environment.h"
#include "qk_client_core/viewer/viewer_thread.h"

namespace qk_client_core::viewer {

using FilePolicyCell = LockedCell<FileTransferPolicy>;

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
  ViewerEnvironment env;
  ViewerTimings timings;
};

// The context the connect sequence puts over a failed link to the homebase.
inline constexpr std::string_view HOMEBASE_LINK_CONTEXT = "homebase connection";

// What the user is told of a session that failed: the failure's whole chain, outermost
// first, so the cause is in it, with a failed link to the homebase said in words
// ("The homebase cannot be reached: the homebase did not answer the QUIC handshake within 15 s").
std::string failure_text(const ErrorChain& error);

// The whole session; reports its own progress and failures as events and
// returns once the session is over.
asio::awaitable<void> run_viewer_session(ViewerSessionArgs args, std::shared_ptr<const ViewerSessionOptions> options);

// run_viewer_session bound to its options, as make_start_viewer takes it.
RunViewerSessionFn viewer_session_body(ViewerSessionOptions options = {});

}  // namespace qk_client_core::viewer
