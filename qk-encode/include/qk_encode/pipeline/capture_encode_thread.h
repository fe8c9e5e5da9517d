#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "qk_capture/capture_source.h"
#include "qk_encode/select_encoder.h"
#include "qk_encode/video_encoder.h"
#include "qk_proto/quality_report.h"
#include "qk_proto/video.h"
#include "qk_runtime/channel.h"

namespace qk_encode::pipeline {

// What the capture thread of one host session is asked to do.
struct CaptureParams {
  std::optional<std::uint32_t> max_height;  // cap on the encoded picture height
  std::uint64_t run_limit_secs = 0;         // 0: no limit
  std::uint32_t synthetic_width = 1280;
  std::uint32_t synthetic_height = 720;
  std::uint32_t fps = 30;  // frame-rate cap, at least 1
  bool force_synthetic = false;
  std::uint8_t preset = 0;  // 0 automatic, 1 sharpest, 2 balanced, 3 fastest
  // The largest keyframe the stream can carry: a larger one is encoded again, coarser, until it fits.
  std::size_t max_keyframe_bytes = qk_proto::MAX_VIDEO_KEYFRAME;
};

// The viewer's reception report, as the control reader forwards it.
using QualityReport = qk_proto::QualityReport;

// First message: the source and encoder in use.
struct PipelineStarted {
  std::string capture_label;
  std::string encoder_label;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t encoder_kind = 0;  // 0 hardware, 1 OpenH264
  // The captured area on the host's screen: its top-left corner in screen coordinates and its
  // size before fitting to the encoder, for mapping positions in the picture to the screen.
  qk_capture::ScreenOrigin origin;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
};

// One encoded picture.
struct PipelineFrame {
  EncodedUnit unit;
  std::uint64_t wall_timestamp_us = 0;  // taken just before encoding
  std::uint32_t encode_us = 0;          // saturated
  // The monotonic instant the picture was captured (for capture-to-send and glass-to-glass figures).
  std::chrono::steady_clock::time_point captured_at{};
};

// Last message: why the thread ended; no reason after a stop request or the run limit.
struct PipelineFailed {
  std::optional<std::string> reason;
};

using PipelineMessage = std::variant<PipelineStarted, PipelineFrame, PipelineFailed>;

inline constexpr std::size_t VIDEO_SEND_QUEUE_CAPACITY = 2;
inline constexpr std::size_t QUALITY_REPORT_CAPACITY = 1;
using VideoSendQueueSender = qk_runtime::Sender<PipelineMessage>;
using QualityReportReceiver = qk_runtime::Receiver<QualityReport>;

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// The platform pieces the thread uses; tests replace them with scripted ones.
struct CaptureEnvironment {
  std::function<tl::expected<std::unique_ptr<qk_capture::CaptureSource>, qk_capture::CaptureError>()> open_desktop;
  std::string desktop_label;  // empty: the desktop source's own label
  std::function<std::unique_ptr<qk_capture::CaptureSource>(std::uint32_t, std::uint32_t, std::uint32_t)> make_synthetic;
  EncoderBackends encoders;
};

// Body of the "qk-host-capture" thread: opens the source, selects the encoder, sends Started,
// then captures, fits, encodes and sends one Frame per encoded picture (blocking while two
// messages wait), at most one picture per frame interval, adapting the bitrate to the quality
// reports. A keyframe over max_keyframe_bytes is encoded again with a coarser encoder until it
// fits (logged once at INFO); one that cannot fit even at the coarsest is dropped and the next
// picture is a keyframe again, so the session goes on. Ends with Failed unless the queue's
// receiver has gone.
void run_capture_encode_thread(CaptureParams params, SharedFlag force_keyframe, SharedFlag session_stop,
                               VideoSendQueueSender video_queue, QualityReportReceiver quality_reports,
                               CaptureEnvironment env = {});

}  // namespace qk_encode::pipeline
