// The pieces of one viewer session: the connect sequence, the status
// reporter, the session loop and the stream tasks it starts.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qk_crypto/pin.h>
#include <qk_proto/homebase.h>
#include <qk_proto/input_event.h>
#include <qk_proto/video.h>
#include <qk_runtime/channel.h>
#include <qk_transport/quic/connection.h>
#include <qk_transport/quic/endpoint.h>
#include <qk_transport/quic/stream.h>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "qk_client_core/error.h"
#include "qk_client_core/identity/identity.h"
#include "session/session_status.h"
#include "viewer/viewer_session.h"

namespace qk_client_core::viewer {

inline constexpr std::string_view LOG_TARGET = "qk_client_core::viewer::viewer_impl";

// What the user is told when the host closed the connection because it was busy (another
// viewer's consent dialog or PIN exchange, a lock-out) and never took it up.
inline constexpr std::string_view HOST_BUSY_TEXT = "the host is busy \u2014 try again in a moment";

// What the connect sequence hands to the session loop.
struct ViewerConnection {
  qk_transport::quic::Connection connection;
  qk_transport::quic::BiStream control;
  qk_proto::RendezvousReady ready;
  // The endpoint of the homebase link and the direct path; dropping it closes
  // its connections, so it lives as long as the session connection.
  std::optional<qk_transport::quic::Endpoint> endpoint;
  std::optional<qk_transport::quic::Endpoint> relay_endpoint;  // the relayed path only
  qk_proto::ClipboardDirection clipboard = qk_proto::ClipboardDirection::Off;
  bool control_granted = true;  // the host lets this viewer's input through
  // Commands the user gave while the host decided, for the session loop to apply first.
  std::vector<SessionCommand> early_commands;
};

struct ConnectOutcome {
  // Cancelled: the user ended the attempt while the host decided.
  enum class Kind { Connected, Declined, NoAnswer, Cancelled };
  Kind kind = Kind::NoAnswer;
  std::optional<ViewerConnection> connection;  // Connected only
};

// What every connect attempt of one session uses.
struct ConnectContext {
  const DeploymentConfig& deployment;
  const DeviceIdentity& identity;
  const qk_crypto::Pin& pin;
  SessionStatus& status;
  ClientEventSender& events;
  SessionCommandReceiver& commands;
  const ViewerSessionOptions& options;
  qk_runtime::BlockingPool* blocking_pool = nullptr;  // for the file work of the host key check; none: inline
};

asio::awaitable<Result<ConnectOutcome>> connect_to_host(ConnectContext& ctx, bool report_progress);

// Opens the session's control stream, whose messages go ahead of every other stream of the
// connection: the picture's, the input's and the files'.
asio::awaitable<tl::expected<qk_transport::quic::BiStream, qk_transport::quic::StreamError>> open_control_stream(
    qk_transport::quic::Connection& connection);

// Folds `event` into `status` and sends the resulting events in order, each
// waiting for room; nothing once the phase is Ended. False when the event
// channel turned out to be closed.
asio::awaitable<bool> report_viewer_session_event(SessionStatus& status, SessionStatusEvent event,
                                                  ClientEventSender& events);

// What outlives one run of the session loop.
struct SessionLoopState {
  ClientEventSender& events;
  qk_encode::FrameSender& frames;
  InputReceiver& input;
  SessionCommandReceiver& commands;
  SessionStatus& status;
  qk_runtime::SteadyTime session_start;
  std::shared_ptr<FilePolicyCell> file_policy;
  qk_runtime::BlockingPool* blocking_pool = nullptr;  // none: no transfers, no clipboard
  bool input_open = true;
  bool input_enabled = false;
  bool live_reported = false;
};

// One run of the session loop: it ends with LocalEnd, PeerEnded or ConnectionLost, or fails
// while it sets up.
asio::awaitable<Result<SessionEndReason>> run_viewer_session_loop(ViewerConnection connection, SessionLoopState& state,
                                                                  const ViewerSessionOptions& options);

// ---- stream tasks ------------------------------------------------------------

// A task on the viewer runtime that its owner can abort. Aborting a task that
// has finished does nothing.
class TaskHandle {
 public:
  TaskHandle() = default;
  template <class Executor>
  static TaskHandle spawn(const Executor& ex, asio::awaitable<void> body) {
    TaskHandle h;
    h.signal_ = std::make_shared<asio::cancellation_signal>();
    h.done_ = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(ex, std::move(body),
                   asio::bind_cancellation_slot(h.signal_->slot(), [signal = h.signal_, done = h.done_](
                                                                       std::exception_ptr) { done->store(true); }));
    return h;
  }
  bool running() const { return done_ && !done_->load(); }
  void abort() {
    if (running()) signal_->emit(asio::cancellation_type::terminal);
  }

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
  std::shared_ptr<std::atomic<bool>> done_;
};

using LastHeard = LockedCell<qk_runtime::SteadyTime>;
using KeyframeSender = qk_runtime::Sender<qk_proto::KeyframeMessage>;
using KeyframeReceiver = qk_runtime::Receiver<qk_proto::KeyframeMessage>;
inline constexpr std::size_t KEYFRAME_QUEUE_CAPACITY = 8;
using InputWriterSender = qk_runtime::Sender<qk_proto::InputEvent>;
using InputWriterReceiver = qk_runtime::Receiver<qk_proto::InputEvent>;

// Refreshes `last_heard` on every control message until the stream ends or a
// frame fails to read or decode. A repeated SessionAccepted carries the host's
// new control grant: a change from `control` is passed on as ControlGranted. Its clipboard
// direction is put in `clipboard`, which the session's clipboard task follows.
asio::awaitable<void> read_control_frames(qk_transport::quic::RecvStream recv, std::shared_ptr<LastHeard> last_heard,
                                          std::shared_ptr<qk_runtime::Clock> clock, ClientEventSender events,
                                          bool control, std::shared_ptr<ClipboardDirectionCell> clipboard);
// One frame per input event until the channel closes or a write fails; then
// finishes the stream.
asio::awaitable<void> write_input_events(qk_transport::quic::SendStream stream, InputWriterReceiver events);
// Keyframe records from the host's keyframe stream into the queue; the queue
// closes when the task ends.
asio::awaitable<void> read_keyframes(qk_transport::quic::RecvStream stream, KeyframeSender queue);
// Takes every bidirectional stream the host opens and hands it to clipboard
// sync or file receiving by its kind. One clipboard sync runs at a time: a
// newer clipboard stream stops the sync of the one before.
asio::awaitable<void> accept_incoming_streams(qk_transport::quic::Connection connection,
                                              std::shared_ptr<ClipboardDirectionCell> direction,
                                              ClientEventSender events, std::shared_ptr<FilePolicyCell> policy,
                                              ViewerTransferTasks tasks, qk_runtime::BlockingPool* pool);

}  // namespace qk_client_core::viewer
