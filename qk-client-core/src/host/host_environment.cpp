/*
 * Binds the host's long-lived resources (thread spawner, blocking pool, clipboard, clock) into
 * callables, so that session code can start capture, clipboard sync and file transfers without
 * knowing where these come from. Building the callables starts nothing; the work begins when one
 * is called with a session's connection, channels or flags.
 */
#include "qk_client_core/host/host_environment.h"

#include <utility>

#include <qk_capture/desktop_capture.h>

#include "clipboard/clipboard_sync.h"
#include "qk_client_core/transfer/file_receive.h"
#include "qk_client_core/transfer/file_send.h"
#include "threads.h"

namespace qk_client_core::host {

// The spawner stays in the closure and is only lent to each call, so one function can start
// capture for several sessions in turn.
StartCaptureFn capture_thread_start(ThreadSpawner spawn) {
  return [spawn = std::move(spawn)](
             qk_encode::pipeline::CaptureParams params, qk_encode::pipeline::SharedFlag force_keyframe,
             qk_encode::pipeline::SharedFlag session_stop, qk_encode::pipeline::VideoSendQueueSender video_queue,
             qk_encode::pipeline::QualityReportReceiver quality_reports, qk_encode::pipeline::CaptureEnvironment env) {
    return threads::start_capture_thread(spawn, std::move(params), std::move(force_keyframe), std::move(session_stop),
                                         std::move(video_queue), std::move(quality_reports), std::move(env));
  };
}

qk_encode::pipeline::CaptureEnvironment desktop_capture_environment() {
  qk_encode::pipeline::CaptureEnvironment env;
  // The desktop is opened when this is called, not when the environment is built, and each call
  // makes its own options with its own grab thread starter.
  env.open_desktop = [] {
    qk_capture::DesktopCaptureOptions options;
    options.start_grab_thread = threads::grab_thread_starter();
    return qk_capture::open_desktop_capture(options);
  };
  return env;
}

HostTransferTasks host_transfer_tasks(qk_runtime::BlockingPool& pool,
                                      std::shared_ptr<clipboard::ClipboardBackend> clipboard,
                                      std::shared_ptr<qk_runtime::Clock> clock) {
  // The tasks keep a plain pointer, so the pool must outlive them and whatever they started. The
  // clipboard and the clock are held by shared_ptr and need no such care.
  qk_runtime::BlockingPool* shared_pool = &pool;
  HostTransferTasks tasks;
  // The backend is copied into each run's ClipboardRuntime, not moved, so that the next session
  // finds it still here.
  tasks.clipboard = [clipboard = std::move(clipboard), shared_pool](
                        qk_transport::quic::Connection peer,
                        std::shared_ptr<clipboard::ClipboardDirectionCell> direction, ClientEventSender events) {
    return clipboard::run_host_clipboard(std::move(peer), std::move(direction), std::move(events),
                                         clipboard::ClipboardRuntime{clipboard, shared_pool});
  };
  // Mind the order: the task takes events before policy, the function it calls takes policy before
  // events.
  tasks.accept_files = [shared_pool, clock = std::move(clock)](qk_transport::quic::Connection peer,
                                                               ClientEventSender events,
                                                               std::shared_ptr<transfer::FilePolicyCell> policy) {
    return transfer::accept_host_file_streams(std::move(peer), std::move(policy), std::move(events), *shared_pool,
                                              clock);
  };
  tasks.send_file = [shared_pool](std::filesystem::path path, qk_transport::quic::Connection peer,
                                  ClientEventSender events) {
    return transfer::send_file(std::move(peer), std::move(path), std::move(events), *shared_pool);
  };
  return tasks;
}

}  // namespace qk_client_core::host
