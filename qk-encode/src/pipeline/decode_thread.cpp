#include "qk_encode/pipeline/decode_thread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "qk_runtime/log.h"
#include "qk_runtime/saturating.h"

namespace qk_encode::pipeline {
namespace {

namespace log = ::qk_runtime::log;

constexpr const char* TARGET = "qk_client_core::viewer::viewer_impl";

using clock = std::chrono::steady_clock;

// Pictures the thread may write again: one is reused once nobody else holds it any more (the
// frame channel, the pump and the UI have let go), so a steady stream allocates nothing.
class FramePool {
 public:
  std::shared_ptr<DecodedFrame> take() {
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      if (it->use_count() == 1) {
        // Pairs with the release in the other holders' reference drop before we write.
        std::atomic_thread_fence(std::memory_order_acquire);
        auto frame = std::move(*it);
        frames_.erase(it);
        return frame;
      }
    }
    return std::make_shared<DecodedFrame>();
  }
  void give_back(std::shared_ptr<DecodedFrame> frame) {
    // Two may wait in the channel, one be shown and one be in the pump's hands.
    if (frames_.size() < MAX_POOLED) frames_.push_back(std::move(frame));
  }

 private:
  static constexpr std::size_t MAX_POOLED = 5;
  std::vector<std::shared_ptr<DecodedFrame>> frames_;
};

// The decoder's planes, which are its own only until its next call, into the picture's buffer.
void copy_planes(const I420View& picture, DecodedFrame& frame) {
  const std::size_t w = picture.width, h = picture.height;
  const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  frame.pixels.clear();
  frame.i420.resize(DecodedFrame::i420_size(picture.width, picture.height));
  std::uint8_t* out = frame.i420.data();
  auto copy = [&out](const std::uint8_t* plane, std::size_t stride, std::size_t width, std::size_t rows) {
    for (std::size_t r = 0; r < rows; ++r, out += width) std::memcpy(out, plane + r * stride, width);
  };
  copy(picture.y, picture.y_stride, w, h);
  copy(picture.u, picture.uv_stride, cw, ch);
  copy(picture.v, picture.uv_stride, cw, ch);
}

}  // namespace

void decode_thread_main(std::unique_ptr<VideoDecoder> decoder, DecodeQueueReceiver units, FrameSender frames,
                        std::shared_ptr<DecodeSignals> signals, SpentUnitSender spent) {
  FramePool pool;
  while (auto unit = units.recv_blocking()) {
    const std::uint64_t frame_no = unit->frame_no;
    const std::uint64_t timestamp_us = unit->timestamp_us;
    const auto decode_start = clock::now();
    auto decoded = decoder->decode(unit->data);
    const auto decode_end = clock::now();
    if (spent) (void)spent.try_send(std::move(unit->data));
    unit.reset();
    if (!decoded) {
      log::debug(TARGET, "decode error; requesting keyframe", {{"error", to_string(decoded.error())}});
      signals->keyframe_wanted.store(true);
      continue;
    }
    if (!*decoded) continue;
    const I420View& picture = **decoded;
    std::shared_ptr<DecodedFrame> frame = pool.take();
    copy_planes(picture, *frame);
    frame->decode_us = qk_runtime::whole_micros_u32(decode_end - decode_start);
    frame->convert_us = qk_runtime::whole_micros_u32(clock::now() - decode_end);
    frame->width = picture.width;
    frame->height = picture.height;
    frame->frame_no = frame_no;
    frame->timestamp_us = timestamp_us;
    signals->frames_decoded.fetch_add(1);
    signals->picture_size.store(static_cast<std::uint64_t>(picture.width) << 32 | picture.height);
    // Full or gone: the picture is dropped and decoding goes on.
    (void)frames.try_send(std::shared_ptr<const DecodedFrame>(frame));
    pool.give_back(std::move(frame));
  }
  decoder.reset();
}

}  // namespace qk_encode::pipeline
