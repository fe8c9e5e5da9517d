#include "qk_encode/pipeline/decode_thread.h"

#include "qk_runtime/log.h"
#include "qk_runtime/thread.h"

namespace qk_encode::pipeline {
namespace {

namespace log = ::qk_runtime::log;

constexpr const char* TARGET = "qk_client_core::viewer::viewer_impl";

}  // namespace

void decode_thread_main(std::unique_ptr<VideoDecoder> decoder, DecodeQueueReceiver units, FrameSender frames,
                        std::shared_ptr<DecodeSignals> signals) {
  while (auto unit = units.recv_blocking()) {
    const std::uint64_t frame_no = unit->frame_no;
    const std::uint64_t timestamp_us = unit->timestamp_us;
    auto decoded = decoder->decode(unit->data);
    unit.reset();
    if (!decoded) {
      log::debug(TARGET, "decode error; requesting keyframe", {{"error", to_string(decoded.error())}});
      signals->keyframe_wanted.store(true);
      continue;
    }
    if (!*decoded) continue;
    const I420View& picture = **decoded;
    auto frame = std::make_shared<DecodedFrame>();
    frame->pixels = convert_i420_to_rgba(picture);
    frame->width = picture.width;
    frame->height = picture.height;
    frame->frame_no = frame_no;
    frame->timestamp_us = timestamp_us;
    signals->frames_decoded.fetch_add(1);
    signals->picture_size.store(static_cast<std::uint64_t>(picture.width) << 32 | picture.height);
    // Full or gone: the picture is dropped and decoding goes on.
    (void)frames.try_send(std::move(frame));
  }
  decoder.reset();
}

tl::expected<void, std::string> start_decode_thread(std::unique_ptr<VideoDecoder> decoder, DecodeQueueReceiver units,
                                                    FrameSender frames, std::shared_ptr<DecodeSignals> signals) {
  auto spawned = qk_runtime::spawn_thread(
      "qk-decode", [decoder = std::move(decoder), units = std::move(units), frames = std::move(frames),
                    signals = std::move(signals)]() mutable {
        decode_thread_main(std::move(decoder), std::move(units), std::move(frames), std::move(signals));
      });
  if (!spawned) return tl::unexpected(spawned.error().message());
  return {};
}

}  // namespace qk_encode::pipeline
