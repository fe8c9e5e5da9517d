#include "qk_client_core/viewer/viewer_thread.h"

#include <memory>
#include <utility>

#include <qk_runtime/log.h>

namespace qk_client_core {

void viewer_thread_main(ViewerSessionArgs args, SessionEndedSender session_ended, const RunViewerSessionFn& run_session,
                        const RuntimeFactory& make_runtime) {
  auto runtime = make_runtime();
  if (!runtime) {
    // No runtime on this thread: the blocking send.
    send_event_blocking(args.events, service_error("viewer runtime: " + runtime.error().message(), false));
  } else {
    {
      auto& rt = **runtime;
      args.blocking_pool = &rt.blocking_pool();
      if (run_session) {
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

tl::expected<ViewerSessionHandle, std::error_code> start_viewer(ViewerStartRequest request,
                                                                const ViewerThreadOptions& options) {
  auto [cmd_tx, cmd_rx] = session_command_channel();
  auto [in_tx, in_rx] = input_channel();
  ViewerSessionArgs args{std::move(request.deployment),
                         std::move(request.pin),
                         std::move(request.events),
                         std::move(request.frames),
                         std::move(request.peer_connected),
                         std::move(request.file_policy),
                         request.input_enabled,
                         std::move(cmd_rx),
                         std::move(in_rx)};
  auto body = [args = std::move(args), ended = std::move(request.session_ended), run = options.run_session,
               make_runtime = options.make_runtime]() mutable {
    viewer_thread_main(std::move(args), std::move(ended), run, make_runtime);
  };
  auto spawn = options.spawn ? options.spawn : default_thread_spawner();
  if (auto r = spawn("qk-viewer", std::move(body)); !r) return tl::make_unexpected(r.error());
  return ViewerSessionHandle{std::move(cmd_tx), std::move(in_tx)};
}

StartViewerFn make_start_viewer(ViewerThreadOptions options) {
  return
      [options = std::move(options)](ViewerStartRequest request) { return start_viewer(std::move(request), options); };
}

}  // namespace qk_client_core
