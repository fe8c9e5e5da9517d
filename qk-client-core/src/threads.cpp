/*
 * Starts threads under fixed names, by two routes. Detached threads go through the caller's
 * spawner: three take a ready body and pass the spawner's answer on unchanged, while capture and
 * decode pack their arguments into a body and turn a refusal into the core's own error. The grab
 * and clipboard threads skip the spawner, because their owners need a handle to join. Arguments
 * are taken by value and moved on, so whatever a caller moves in is gone even when the start is
 * refused.
 */
#include "threads.h"

#include <utility>

namespace qk_client_core::threads {

tl::expected<void, std::error_code> start_client_core_thread(const ThreadSpawner& spawn,
                                                             qk_runtime::UniqueFunction<void()> body) {
  return spawn(CLIENT_CORE, std::move(body));
}

tl::expected<void, std::error_code> start_host_thread(const ThreadSpawner& spawn,
                                                      qk_runtime::UniqueFunction<void()> body) {
  return spawn(HOST, std::move(body));
}

tl::expected<void, std::error_code> start_viewer_thread(const ThreadSpawner& spawn,
                                                        qk_runtime::UniqueFunction<void()> body) {
  // Concurrent viewer sessions share this name, so it does not tell them apart in a debugger or
  // thread list.
  return spawn(VIEWER, std::move(body));
}

Result<void> start_capture_thread(const ThreadSpawner& spawn, qk_encode::pipeline::CaptureParams params,
                                  qk_encode::pipeline::SharedFlag force_keyframe,
                                  qk_encode::pipeline::SharedFlag session_stop,
                                  qk_encode::pipeline::VideoSendQueueSender video_queue,
                                  qk_encode::pipeline::QualityReportReceiver quality_reports,
                                  qk_encode::pipeline::CaptureEnvironment env) {
  // The thread outlives this call, so the body owns everything it uses instead of referring to the
  // parameters. It is mutable because running it moves the captures out, which also means it can
  // run only once.
  auto spawned = spawn(HOST_CAPTURE, [params = std::move(params), force_keyframe = std::move(force_keyframe),
                                      session_stop = std::move(session_stop), video_queue = std::move(video_queue),
                                      quality_reports = std::move(quality_reports), env = std::move(env)]() mutable {
    qk_encode::pipeline::run_capture_encode_thread(std::move(params), std::move(force_keyframe),
                                                   std::move(session_stop), std::move(video_queue),
                                                   std::move(quality_reports), std::move(env));
  });
  // Only a refused start is reported here, as text without its error code; what happens later
  // inside the thread does not come back through this result.
  if (!spawned) return fail_msg(spawned.error().message());
  return {};
}

Result<void> start_decode_thread(const ThreadSpawner& spawn, std::unique_ptr<qk_encode::VideoDecoder> decoder,
                                 qk_encode::pipeline::DecodeQueueReceiver units, qk_encode::FrameSender frames,
                                 std::shared_ptr<qk_encode::pipeline::DecodeSignals> signals,
                                 qk_encode::pipeline::SpentUnitSender spent) {
  // The unique_ptr capture makes this body move-only, so a spawner cannot store it in a
  // std::function, which needs a copyable callable.
  auto spawned = spawn(DECODE, [decoder = std::move(decoder), units = std::move(units), frames = std::move(frames),
                                signals = std::move(signals), spent = std::move(spent)]() mutable {
    qk_encode::pipeline::decode_thread_main(std::move(decoder), std::move(units), std::move(frames), std::move(signals),
                                            std::move(spent));
  });
  if (!spawned) return fail_msg(spawned.error().message());
  return {};
}

qk_runtime::JoinedThreadStarter grab_thread_starter() {
  // Nothing starts yet: the source gets a callable without captures, which it can keep and call
  // whenever it needs a thread.
  return [](qk_runtime::UniqueFunction<void()> body) {
    return qk_runtime::start_joined_thread(HOST_GRAB, std::move(body));
  };
}

tl::expected<std::thread, std::error_code> start_clipboard_thread(qk_runtime::UniqueFunction<void()> body) {
  // The caller must join or detach the returned std::thread before destroying it, or the program
  // terminates.
  return qk_runtime::start_joined_thread(CLIPBOARD, std::move(body));
}

}  // namespace qk_client_core::threads
