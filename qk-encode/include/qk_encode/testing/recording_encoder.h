#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qk_encode/video_encoder.h"

namespace qk_encode::testing {

// What a RecordingEncoder saw; shared so a test can read it while the capture thread runs.
struct EncoderLog {
  mutable std::mutex m;
  EncoderParams params;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> encoded_sizes;
  std::vector<std::uint32_t> bitrates;  // every set_bitrate call
  std::uint32_t keyframe_requests = 0;

  std::size_t encodes() const {
    std::lock_guard lock(m);
    return encoded_sizes.size();
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> first_size() const {
    std::lock_guard lock(m);
    if (encoded_sizes.empty()) return std::nullopt;
    return encoded_sizes.front();
  }
  EncoderParams created_with() const {
    std::lock_guard lock(m);
    return params;
  }
  std::vector<std::uint32_t> bitrate_calls() const {
    std::lock_guard lock(m);
    return bitrates;
  }
  std::uint32_t keyframes_requested() const {
    std::lock_guard lock(m);
    return keyframe_requests;
  }
};

// An encoder that records its calls and returns a small unit per picture (keyframe when one was
// requested, and for the first picture). It can be told to fail at a given picture or to return
// nothing.
class RecordingEncoder final : public VideoEncoder {
 public:
  RecordingEncoder(const EncoderParams& params, std::shared_ptr<EncoderLog> log) : log_(std::move(log)) {
    std::lock_guard lock(log_->m);
    log_->params = params;
  }

  void fail_at(std::size_t index, CodecError error) {
    fail_index_ = index;
    fail_error_ = std::move(error);
  }
  void produce_nothing(bool on) { nothing_ = on; }

  tl::expected<std::optional<EncodedUnit>, CodecError> encode(const qk_capture::CapturedFrame& frame) override {
    std::size_t index = 0;
    {
      std::lock_guard lock(log_->m);
      index = log_->encoded_sizes.size();
      log_->encoded_sizes.emplace_back(frame.width, frame.height);
    }
    if (fail_index_ && *fail_index_ == index) return tl::unexpected(*fail_error_);
    if (nothing_) return std::nullopt;
    EncodedUnit unit;
    unit.data = {0, 0, 0, 1, static_cast<std::uint8_t>(index & 0xff)};
    unit.capture_timestamp_us = frame.timestamp_us;
    unit.keyframe = keyframe_next_;
    keyframe_next_ = false;
    return unit;
  }
  void request_keyframe() override {
    std::lock_guard lock(log_->m);
    ++log_->keyframe_requests;
    keyframe_next_ = true;
  }
  void set_bitrate(std::uint32_t bps) override {
    std::lock_guard lock(log_->m);
    log_->bitrates.push_back(bps);
  }

 private:
  std::shared_ptr<EncoderLog> log_;
  std::optional<std::size_t> fail_index_;
  std::optional<CodecError> fail_error_;
  bool nothing_ = false;
  bool keyframe_next_ = true;
};

}  // namespace qk_encode::testing
