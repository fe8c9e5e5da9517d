#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qk_encode/decoded_frame.h"
#include "qk_encode/video_decoder.h"
#include "qk_runtime/channel.h"

namespace qk_encode::pipeline {

// The bytes of one whole frame (an H.264 access unit).
using AccessUnit = std::vector<std::uint8_t>;

// One whole frame as the decode queue carries it: the bytes with the stream's frame number and
// wire timestamp, which the decoded picture takes over. Built implicitly from bare bytes (both
// numbers 0) for callers that have none.
struct DecodeUnit {
  DecodeUnit() = default;
  DecodeUnit(AccessUnit bytes, std::uint64_t number = 0, std::uint64_t wire_timestamp_us = 0)
      : data(std::move(bytes)), frame_no(number), timestamp_us(wire_timestamp_us) {}

  AccessUnit data;
  std::uint64_t frame_no = 0;
  std::uint64_t timestamp_us = 0;
};

// Whole frames from the viewer's session loop to the decode thread; the loop only try-sends.
inline constexpr std::size_t DECODE_QUEUE_CAPACITY = 3;
using DecodeQueueSender = qk_runtime::Sender<DecodeUnit>;
using DecodeQueueReceiver = qk_runtime::Receiver<DecodeUnit>;

inline std::pair<DecodeQueueSender, DecodeQueueReceiver> decode_queue() {
  return qk_runtime::bounded_channel<DecodeUnit>(DECODE_QUEUE_CAPACITY);
}

// Access units the decode thread is done with, back to the loop that joined them, so their
// buffers are reused for the next frames; the decode thread only try-sends (a full or absent
// queue frees the buffer).
inline constexpr std::size_t SPENT_QUEUE_CAPACITY = 2;
using SpentUnitSender = qk_runtime::Sender<AccessUnit>;
using SpentUnitReceiver = qk_runtime::Receiver<AccessUnit>;

inline std::pair<SpentUnitSender, SpentUnitReceiver> spent_unit_queue() {
  return qk_runtime::bounded_channel<AccessUnit>(SPENT_QUEUE_CAPACITY);
}

// What the decode thread tells the session loop, without a lock.
struct DecodeSignals {
  std::atomic<std::uint32_t> frames_decoded{0};  // raised per picture; the loop swaps it to 0
  std::atomic<std::uint64_t> picture_size{0};    // width << 32 | height of the last picture
  std::atomic<bool> keyframe_wanted{false};      // set after a decode error; the loop swaps it
};

// Body of the "qk-decode" thread: decodes every unit until the queue is closed and empty,
// copies each picture's planes into a pooled DecodedFrame (the window converts and scales them
// in one pass) and try-sends it on the frame channel (dropped when two wait or the receiver is
// gone). A decode error is logged at debug level and sets keyframe_wanted.
// Each unit, once decoded, is offered on `spent`. The decoder is destroyed when the thread ends.
void decode_thread_main(std::unique_ptr<VideoDecoder> decoder, DecodeQueueReceiver units, FrameSender frames,
                        std::shared_ptr<DecodeSignals> signals, SpentUnitSender spent = {});

}  // namespace qk_encode::pipeline
