// The session as a whole: identity, the first connect with progress reports,
// the session loop, one reconnection after each lost connection, and the end.
#include "viewer/viewer_session.h"
#include "channels/event_send.h"

#include <string>
#include <utility>
#include <vector>

#include <qk_runtime/log.h>

#include "identity/identity_on_pool.h"
#include "qk_client_core/error.h"
#include "viewer/viewer_internal.h"

namespace qk_client_core::viewer {

namespace {

asio::awaitable<void> report_ended(SessionStatus& status, SessionEndReason reason, ClientEventSender& events) {
  SessionStatusEvent ended = SessionStatusEvent::Ended{reason};
  co_await report_viewer_session_event(status, std::move(ended), events);
}

// The event carries the reworded text from failure_text, while the log keeps the chain as it was
// built, so the two can differ for the same failure.
asio::awaitable<void> report_failure(SessionStatus& status, const ErrorChain& error, ClientEventSender& events) {
  SessionStatusEvent failed = SessionStatusEvent::Failed{failure_text(error)};
  co_await report_viewer_session_event(status, std::move(failed), events);
  QK_LOG_WARN("qk_client_core", "viewer session ended with error", {{"error", error.chain()}});
}

}  // namespace

std::string failure_text(const ErrorChain& error) {
  std::vector<std::string> elements = error.elements();
  // Only the outermost element is reworded, and only when a cause follows it. The chain "homebase
  // connection", "timed out" becomes "The homebase cannot be reached: timed out", while "homebase
  // connection" alone comes out unchanged.
  if (elements.size() > 1 && elements.front() == HOMEBASE_LINK_CONTEXT)
    elements.front() = "The homebase cannot be reached";
  std::string text;
  for (const auto& e : elements) {
    if (!text.empty()) text += ": ";
    text += e;
  }
  return text;
}

// Both parameters are taken by value, so the coroutine itself keeps the channels and the options
// alive across its suspensions. args.blocking_pool must be set before the call, since loading the
// identity already uses it.
asio::awaitable<void> run_viewer_session(ViewerSessionArgs args, std::shared_ptr<const ViewerSessionOptions> options) {
  auto identity = co_await load_device_identity_on(args.blocking_pool, args.deployment.data_dir);
  if (!identity) {
    // No session status exists yet at this point, so this failure goes out as a service error
    // instead of through report_failure.
    ClientEvent error =
        service_error("viewer identity: " + identity.error().chain(), false, ServiceErrorKind::ConnectRefused);
    co_await send_event(args.events, std::move(error));
    co_return;
  }

  SessionStatus status{};  // the viewer side: role 0
  // Taken before the first connect and handed over once in the loop state, so a reconnection does
  // not restart it.
  const qk_runtime::SteadyTime session_start = options->env.clock->now();
  // Serves the first connect and each reconnection, so they all work with the same identity, PIN,
  // status and command channel.
  ConnectContext ctx{.deployment = args.deployment,
                     .identity = *identity,
                     .pin = args.pin,
                     .status = status,
                     .events = args.events,
                     .commands = args.commands,
                     .options = *options,
                     .blocking_pool = args.blocking_pool};

  // An error means the connect sequence failed and is reported with its text. The outcomes checked
  // below are orderly ends, each mapped to its own end reason, and past them the code relies on
  // first->connection being filled.
  auto first = co_await connect_to_host(ctx, true);
  if (!first) {
    co_await report_failure(status, first.error(), args.events);
    co_return;
  }
  if (first->kind == ConnectOutcome::Kind::Declined) {
    co_await report_ended(status, SessionEndReason::Denied, args.events);
    co_return;
  }
  if (first->kind == ConnectOutcome::Kind::NoAnswer) {
    co_await report_ended(status, SessionEndReason::Timeout, args.events);
    co_return;
  }
  if (first->kind == ConnectOutcome::Kind::Cancelled) {
    co_await report_ended(status, SessionEndReason::LocalEnd, args.events);
    co_return;
  }
  // The service learns once which host this session reached.
  if (args.peer_connected) (void)args.peer_connected.try_send(first->connection->ready.peer_reri_id);

  // Built once, outside the loop, and passed to each run, so the file policy cell, the input
  // settings and live_reported carry over from one connection to the next.
  SessionLoopState state{.events = args.events,
                         .frames = args.frames,
                         .input = args.input,
                         .commands = args.commands,
                         .status = status,
                         .session_start = session_start,
                         .file_policy = std::make_shared<FilePolicyCell>(args.file_policy),
                         .blocking_pool = args.blocking_pool,
                         .input_open = true,
                         .input_enabled = args.input_enabled,
                         .live_reported = false};
  ViewerConnection current = std::move(*first->connection);
  for (;;) {
    // This moves the connection out of current, so current must be filled again before the next
    // pass, which the last statement of the loop body does.
    auto ended = co_await run_viewer_session_loop(std::move(current), state, *options);
    if (!ended) {
      co_await report_failure(status, ended.error(), args.events);
      co_return;
    }
    // Only these two reasons finish the session here. Whatever other reason the loop returns is
    // treated as a lost connection and leads to the reconnection below.
    if (*ended == SessionEndReason::LocalEnd || *ended == SessionEndReason::PeerEnded) {
      co_await report_ended(status, *ended, args.events);
      co_return;
    }
    // The connection was lost: connect again at once, without progress reports.
    if (!co_await report_viewer_session_event(status, SessionStatusEvent::Reconnecting{}, args.events)) co_return;
    // One attempt is made for each loss. If it succeeds the loop goes round again, so a later loss
    // gets an attempt of its own.
    auto again = co_await connect_to_host(ctx, false);
    // Cancelling is checked apart from the other outcomes so that it is recorded as a local end
    // and not as a lost connection.
    if (again && again->kind == ConnectOutcome::Kind::Cancelled) {
      co_await report_ended(status, SessionEndReason::LocalEnd, args.events);
      co_return;
    }
    // An error, a refusal and a missing answer all end the session the same way. The error's text
    // is not reported.
    if (!again || again->kind != ConnectOutcome::Kind::Connected) {
      // Recorded as a lost connection because the phase is reconnecting.
      co_await report_ended(status, SessionEndReason::PeerEnded, args.events);
      co_return;
    }
    co_await report_viewer_session_event(status, SessionStatusEvent::Resumed{}, args.events);
    current = std::move(*again->connection);
  }
}

// The options are moved once into a shared constant object, and each session started from the
// returned function holds a reference to it. The lambda is not a coroutine itself: it passes its
// arguments into run_viewer_session, so the running session does not depend on the lambda staying
// alive.
RunViewerSessionFn viewer_session_body(ViewerSessionOptions options) {
  auto shared = std::make_shared<const ViewerSessionOptions>(std::move(options));
  return
      [shared](ViewerSessionArgs args) -> asio::awaitable<void> { return run_viewer_session(std::move(args), shared); };
}

}  // namespace qk_client_core::viewer
