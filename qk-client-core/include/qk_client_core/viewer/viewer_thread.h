// Viewer sessions: start_viewer creates a session's channels and starts its
// "qk-viewer" thread; viewer_thread_main is that thread's body, which builds the
// thread's own runtime, runs the session on it and sends one session-ended
// notice at the very end, whether the session ran or not.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include <qk_crypto/pin.h>
#include <qk_encode/decoded_frame.h>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include "qk_client_core/channels/commands.h"
#include "qk_client_core/channels/events.h"
#include "qk_client_core/channels/file_transfer_policy.h"
#include "qk_client_core/runtime_seams.h"
#include "qk_client_core/settings/deployment_config.h"

namespace qk_client_core {

// What one viewer session is given. The client service fills the values up to
// `input_enabled` for UiCommand Connect (the senders are the callee's own
// clones); start_viewer adds the receiving ends of the session's two channels,
// and the thread body its runtime's blocking pool. The thread body keeps
// `session_ended` for itself: the session finds it empty.
struct ViewerSessionArgs {
  DeploymentConfig deployment;
  qk_crypto::Pin pin;  // eight digits, from normalize_pin
  ClientEventSender events;
  qk_encode::FrameSender frames;
  SessionEndedSender session_ended;
  PeerConnectedSender peer_connected;  // send the host's reri id once when connected
  FileTransferPolicy file_policy;
  bool input_enabled = false;
  SessionCommandReceiver commands{};  // set by start_viewer
  InputReceiver input{};
  // The blocking pool of the runtime the session runs on, for file and
  // clipboard work. Without one the session offers no file transfer and no
  // clipboard sync.
  qk_runtime::BlockingPool* blocking_pool = nullptr;
};

// The running session, on the viewer thread's runtime; reports its own
// failures and returns once the session is over.
using RunViewerSessionFn = std::function<asio::awaitable<void>(ViewerSessionArgs args)>;

// The service's handle of one running viewer session. Dropping it closes the
// session's command and input channels; nobody waits for the thread.
struct ViewerSessionHandle {
  SessionCommandSender commands;
  InputSender input;
};

// Starts one viewer session: its thread with `spawn`, its runtime with
// `make_runtime` (the client service passes its own, so every thread of the
// client core starts from one place).
using StartViewerFn = std::function<tl::expected<ViewerSessionHandle, std::error_code>(
    ViewerSessionArgs request, const ThreadSpawner& spawn, const RuntimeFactory& make_runtime)>;

// Creates the session's SessionCommandChannel and InputChannel and starts the
// detached thread "qk-viewer" running `run_session`. On the OS's refusal
// nothing runs and the new channels are released.
tl::expected<ViewerSessionHandle, std::error_code> start_viewer(ViewerSessionArgs request,
                                                                const RunViewerSessionFn& run_session,
                                                                const ThreadSpawner& spawn,
                                                                const RuntimeFactory& make_runtime);

// start_viewer bound to a session body (what the service's entry points hold).
StartViewerFn make_start_viewer(RunViewerSessionFn run_session);

// The body of "qk-viewer".
void viewer_thread_main(ViewerSessionArgs args, const RunViewerSessionFn& run_session,
                        const RuntimeFactory& make_runtime);

}  // namespace qk_client_core
