/*
 * Starts the capture and encode loop on a thread of its own and returns without waiting for it. An
 * error returned here means only that the thread could not be started; later failures arrive
 * through the video queue.
 */
#include "qk_encode/pipeline/capture_encode_thread.h"
#include "qk_runtime/thread.h"

namespace qk_encode::pipeline {

tl::expected<void, std::string> start_capture_encode_thread(CaptureParams params, SharedFlag force_keyframe,
                                                            SharedFlag session_stop, VideoSendQueueSender video_queue,
                                                            QualityReportReceiver quality_reports,
                                                            CaptureEnvironment env) {
  // The lambda owns everything the loop uses, so nothing refers back to the caller's stack. It is
  // mutable because it moves its captures onward, which also means it can run only once.
  auto spawned = qk_runtime::spawn_thread(
      "qk-host-capture", [params = std::move(params), force_keyframe = std::move(force_keyframe),
                          session_stop = std::move(session_stop), video_queue = std::move(video_queue),
                          quality_reports = std::move(quality_reports), env = std::move(env)]() mutable {
        run_capture_encode_thread(std::move(params), std::move(force_keyframe), std::move(session_stop),
                                  std::move(video_queue), std::move(quality_reports), std::move(env));
      });
  if (!spawned) return tl::unexpected(spawned.error().message());
  return {};
}

}  // namespace qk_encode::pipeline
