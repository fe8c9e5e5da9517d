/*
 * Starts a viewer session on a thread of its own and runs it there to the end. start_viewer
 * creates the command and input channels, puts the receiving ends into the request and returns the
 * sending ends as the handle. The thread body builds a runtime, lends its blocking pool to the
 * session and blocks until the session coroutine finishes. Teardown is ordered: the runtime goes
 * first, then the remaining arguments, and the ended notice is sent last.
 */
#include "qk_client_core/viewer/viewer_thread.h"

#include <memory>
#include <utility>

#include <qk_runtime/log.h>

#include "threads.h"

namespace qk_client_core {

void viewer_thread_main(ViewerSessionArgs args, const RunViewerSessionFn& run_session,
                        const RuntimeFactory& make_runtime) {
  // Taken out first because args is moved into the session below, and the sender has to outlast
  // it.
  SessionEndedSender session_ended = std::exchange(args.session_ended, SessionEndedSender{});
  auto runtime = make_runtime(threads::VIEWER_POOL);
  if (!runtime) {
    // No runtime on this thread: the blocking send.
    send_event_blocking(args.events, service_error("viewer runtime: " + runtime.error().message(), false));
  } else {
    {
      auto& rt = **runtime;
      // The pool belongs to the runtime, so this pointer is good only until the reset below.
      args.blocking_pool = &rt.blocking_pool();
      if (run_session) {
        // Exceptions stop here so that the teardown and the notice still follow. They are only
        // logged, not sent as events.
        try {
          rt.block_on(run_session(std::move(args)));
        } catch (const std::exception& e) {
          QK_LOG_WARN("qk_client_core", "viewer session ended with error", {{"error", e.what()}});
        } catch (...) {
          QK_LOG_WARN("qk_client_core", "viewer session ended with error", {{"error", "unknown"}});
        }
      }
    }
    // Tasks the session left on the runtime are dropped with it, before the notice.
    runtime->reset();
  }
  // Release every handed-over value before the notice, so that a service that
  // sees the notice finds this session's channels closed.
  { ViewerSessionArgs drop = std::move(args); }
  (void)session_ended.try_send(SessionEndedNotice{});
}

tl::expected<ViewerSessionHandle, std::error_code> start_viewer(ViewerSessionArgs request,
                                                                const RunViewerSessionFn& run_session,
                                                                const ThreadSpawner& spawn,
                                                                const RuntimeFactory& make_runtime) {
  auto [cmd_tx, cmd_rx] = session_command_channel();
  auto [in_tx, in_rx] = input_channel();
  request.commands = std::move(cmd_rx);
  request.input = std::move(in_rx);
  // The callables are captured by copy because the body may run after this call has returned.
  auto body = [args = std::move(request), run = run_session, make_runtime]() mutable {
    viewer_thread_main(std::move(args), run, make_runtime);
  };
  if (auto r = threads::start_viewer_thread(spawn, std::move(body)); !r) return tl::make_unexpected(r.error());
  return ViewerSessionHandle{std::move(cmd_tx), std::move(in_tx)};
}

StartViewerFn make_start_viewer(RunViewerSessionFn run_session) {
  return [run_session = std::move(run_session)](ViewerSessionArgs request, const ThreadSpawner& spawn,
                                                const RuntimeFactory& make_runtime) {
    return start_viewer(std::move(request), run_session, spawn, make_runtime);
  };
}

}  // namespace qk_client_core
