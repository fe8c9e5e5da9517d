#include "qk_encode/pipeline/capture_encode_thread.h"
#include "qk_encode/pipeline/capture_sizing.h"

#include <algorithm>
#include <limits>

#include "pipeline/precise_sleep.h"
#include "qk_capture/desktop_capture.h"
#include "qk_capture/recent_durations.h"
#include "qk_capture/synthetic_source.h"
#include "qk_encode/convert.h"
#include "qk_encode/stage_stats.h"
#include "qk_runtime/log.h"
#include "qk_runtime/saturating.h"

namespace qk_encode::pipeline {
namespace {

namespace log = ::qk_runtime::log;

constexpr const char* TARGET = "qk_client_core::host::video";
constexpr auto ACCESS_LOST_PAUSE = std::chrono::milliseconds(100);
// The pictures whose busy time plans the next grab, and the share of them it allows for.
constexpr std::size_t BUSY_SAMPLES = 32;
constexpr double BUSY_QUANTILE = 0.9;

using clock = std::chrono::steady_clock;

struct OpenedSource {
  std::unique_ptr<qk_capture::CaptureSource> source;
  std::string label;
};

tl::expected<OpenedSource, qk_capture::CaptureError> open_source(const CaptureParams& params, CaptureEnvironment& env) {
  if (params.force_synthetic) {
    const std::uint32_t w = even_size(params.synthetic_width);
    const std::uint32_t h = even_size(params.synthetic_height);
    std::unique_ptr<qk_capture::CaptureSource> source =
        env.make_synthetic ? env.make_synthetic(w, h, params.fps)
                           : std::make_unique<qk_capture::SyntheticSource>(w, h, params.fps);
    return OpenedSource{std::move(source), qk_capture::SYNTHETIC_CAPTURE_LABEL};
  }
  auto opened = env.open_desktop ? env.open_desktop() : qk_capture::open_desktop_capture();
  if (!opened) return tl::unexpected(opened.error());
  return OpenedSource{std::move(*opened),
                      env.desktop_label.empty() ? std::string(qk_capture::DESKTOP_CAPTURE_LABEL) : env.desktop_label};
}

// What the start-up made: the source, the encoder at its size, and the bitrate it follows.
struct StartedPipeline {
  std::unique_ptr<qk_capture::CaptureSource> source;
  std::unique_ptr<VideoEncoder> encoder;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  BitrateAdapter adapter;
};

// Start-up: source, encoder size, bitrate, encoder, announcement. Nothing when the pipeline
// ended there (the failure, or the receiver gone, is already told).
std::optional<StartedPipeline> start_pipeline(const CaptureParams& params, CaptureEnvironment& env,
                                              VideoSendQueueSender& video_queue) {
  auto opened = open_source(params, env);
  if (!opened) {
    video_queue.send_blocking(PipelineFailed{"Screen capture unavailable: " + qk_capture::to_string(opened.error())});
    return std::nullopt;
  }
  std::unique_ptr<qk_capture::CaptureSource> source = std::move(opened->source);
  const auto [ew, eh] = encoder_size(source->width(), source->height(), params.max_height);
  const std::uint32_t bitrate = initial_bitrate(ew, eh, params.fps, params.preset);
  BitrateAdapter adapter(bitrate, params.preset == 0 || params.preset == 2);

  auto selected = select_encoder(EncoderParams{ew, eh, params.fps, bitrate}, env.encoders);
  if (!selected) {
    // The source goes first: once the owner has the last message it may end the process.
    source.reset();
    video_queue.send_blocking(PipelineFailed{"select encoder: " + to_string(selected.error())});
    return std::nullopt;
  }
  std::unique_ptr<VideoEncoder> encoder = std::move(selected->encoder);
  const EncoderKind kind = selected->kind;
  // An encoder that takes I420 lets the source convert straight from its own image, on its own
  // thread where it has one; this thread is then left with encoding.
  if (encoder->accepts_i420()) source->convert_to_i420(ew, eh, &bgrx_to_i420);

  PipelineStarted started{.capture_label = opened->label,
                          .encoder_label = to_string(kind),
                          .width = ew,
                          .height = eh,
                          .encoder_kind = static_cast<std::uint8_t>(kind),
                          .origin = source->origin(),
                          .source_width = source->width(),
                          .source_height = source->height()};
  if (!video_queue.send_blocking(std::move(started))) return std::nullopt;
  return StartedPipeline{std::move(source), std::move(encoder), ew, eh, adapter};
}

// Encodes one picture; a keyframe the stream cannot carry is encoded again, coarser, until it
// fits. An empty unit when even the coarsest keyframe is too large: nothing is sent then, and
// the next picture is a keyframe again (the viewer has no picture to build a delta on).
tl::expected<std::optional<EncodedUnit>, CodecError> encode_fitting(VideoEncoder& encoder,
                                                                    const qk_capture::CapturedFrame& picture,
                                                                    std::size_t max_keyframe_bytes,
                                                                    bool& too_large_logged) {
  auto encoded = encoder.encode(picture);
  while (encoded && *encoded && (*encoded)->keyframe && (*encoded)->data.size() > max_keyframe_bytes) {
    const std::size_t size = (*encoded)->data.size();
    if (!too_large_logged) {
      too_large_logged = true;
      log::info(
          TARGET, "keyframe over the message limit; encoding it coarser",
          {{"bytes", static_cast<std::uint64_t>(size)}, {"limit", static_cast<std::uint64_t>(max_keyframe_bytes)}});
    }
    if (!encoder.coarsen()) {
      log::debug(TARGET, "keyframe too large even at the coarsest quality; dropped",
                 {{"bytes", static_cast<std::uint64_t>(size)}});
      encoder.request_keyframe();
      return std::optional<EncodedUnit>();
    }
    encoded = encoder.encode(picture);
  }
  return encoded;
}

// Encodes pictures and hands them over, counting the encoding time.
struct PictureSender {
  enum class Outcome {
    Sent,   // the loop goes on
    Ended,  // the loop must end: `end_reason` says why
    Gone,   // the pipeline's receiver is gone: nothing more may be sent
  };

  VideoEncoder& encoder;
  const CaptureParams& params;
  const SharedFlag& force_keyframe;
  VideoSendQueueSender& video_queue;
  StageStats& stats;
  std::optional<std::string>& end_reason;
  bool keyframe_too_large_logged = false;

  Outcome operator()(const qk_capture::CapturedFrame& picture, clock::time_point captured_at) {
    const std::uint64_t wall_us = qk_capture::wall_clock_us();
    if (force_keyframe && force_keyframe->exchange(false)) encoder.request_keyframe();
    const auto encode_start = clock::now();
    auto encoded = encode_fitting(encoder, picture, params.max_keyframe_bytes, keyframe_too_large_logged);
    if (!encoded) {
      end_reason = "encode failed: " + to_string(encoded.error());
      return Outcome::Ended;
    }
    const auto encode_time = clock::now() - encode_start;
    stats.encode.push_back(StageStats::micros(encode_time));
    if (*encoded) {
      ++stats.frames;
      if (!video_queue.send_blocking(
              PipelineFrame{std::move(**encoded), wall_us, qk_runtime::whole_micros_u32(encode_time), captured_at})) {
        return Outcome::Gone;
      }
    }
    return Outcome::Sent;
  }
};

}  // namespace

void run_capture_encode_thread(CaptureParams params, SharedFlag force_keyframe, SharedFlag session_stop,
                               VideoSendQueueSender video_queue, QualityReportReceiver quality_reports,
                               CaptureEnvironment env) {
  params.fps = std::max<std::uint32_t>(params.fps, 1);

  auto pipeline = start_pipeline(params, env, video_queue);
  if (!pipeline) return;
  std::unique_ptr<qk_capture::CaptureSource>& source = pipeline->source;
  std::unique_ptr<VideoEncoder>& encoder = pipeline->encoder;
  BitrateAdapter& adapter = pipeline->adapter;
  const std::uint32_t ew = pipeline->width, eh = pipeline->height;

  StageStats stats;
  const auto interval = frame_interval(params.fps);
  const auto start = clock::now();
  const std::optional<clock::time_point> deadline =
      params.run_limit_secs != 0 ? std::optional(start + std::chrono::seconds(params.run_limit_secs)) : std::nullopt;
  std::optional<std::string> end_reason;
  // At most one picture per frame interval: the next capture may start no earlier than one
  // interval after the previous picture was taken, however long the capture call waited.
  std::optional<clock::time_point> last_capture;
  // The last picture encoded, kept to answer a keyframe request while the screen stands still.
  std::optional<qk_capture::CapturedFrame> last_picture;
  // How long the last pictures kept this thread busy (fitting, encoding, sending). A source that
  // grabs ahead is asked to have the next picture ready by a late reckoning of that, which nine
  // in ten of them did not exceed: a picture ready before the thread is back would wait for the
  // busy encoder and grow old, while a thread back sooner only has the grab start at once.
  qk_capture::RecentDurations<BUSY_SAMPLES> busy_times;

  PictureSender encode_and_send{*encoder, params, force_keyframe, video_queue, stats, end_reason};
  using Sent = PictureSender::Outcome;

  for (;;) {
    if (session_stop && session_stop->load()) break;
    if (deadline && clock::now() >= *deadline) break;

    while (auto report = quality_reports.try_recv()) adapter.on_report(*report);
    if (auto change = adapter.take_change()) encoder->set_bitrate(*change);

    if (last_capture && clock::now() < *last_capture + interval) precise_sleep_until(*last_capture + interval);
    const auto capture_start = clock::now();
    auto captured = source->next_frame(interval);
    if (!captured) {
      const auto& error = captured.error();
      if (error.kind() == qk_capture::CaptureError::Kind::TimedOut) {
        // A still screen delivers nothing, yet the viewer may be waiting for a keyframe after a
        // lost picture: encode the last picture again, as an IDR picture.
        if (last_picture && force_keyframe && force_keyframe->load()) {
          if (const Sent r = encode_and_send(*last_picture, last_picture->captured_at); r != Sent::Sent) {
            if (r == Sent::Gone) return;
            break;
          }
        }
        continue;
      }
      if (error.kind() == qk_capture::CaptureError::Kind::AccessLost) {
        log::debug(TARGET, "capture access lost; backing off", {{"error", qk_capture::to_string(error)}});
        precise_sleep_for(ACCESS_LOST_PAUSE);
        continue;
      }
      end_reason = "capture ended: " + qk_capture::to_string(error);
      break;
    }
    const auto captured_end = clock::now();
    stats.capture.push_back(StageStats::micros(captured_end - capture_start));
    const auto captured_at = captured->captured_at != clock::time_point{} ? captured->captured_at : captured_end;
    last_capture = captured_at;

    // The previous picture's buffers go back to the source for its next grab, which may start
    // while this picture is encoded.
    if (last_picture) source->recycle(std::move(*last_picture));
    source->prefetch(captured_at + interval,
                     captured_end + std::chrono::duration_cast<clock::duration>(busy_times.quantile(BUSY_QUANTILE)));
    auto fitted = fit_frame(std::move(*captured), ew, eh);
    if (!fitted) {
      end_reason = fitted.error();
      break;
    }
    fitted->captured_at = captured_at;
    if (const Sent r = encode_and_send(*fitted, captured_at); r != Sent::Sent) {
      if (r == Sent::Gone) return;
      break;
    }
    busy_times.add(clock::now() - captured_end);
    last_picture = std::move(*fitted);
  }

  stats.wall = clock::now() - start;
  log::debug(TARGET, "capture thread ended: " + stats.summary());
  // Encoder and source (its X connection) are released before the last message: its receiver
  // may end the process at once, and nothing of this thread may still be running then.
  last_picture.reset();
  encoder.reset();
  source.reset();
  video_queue.send_blocking(PipelineFailed{std::move(end_reason)});
}

}  // namespace qk_encode::pipeline
