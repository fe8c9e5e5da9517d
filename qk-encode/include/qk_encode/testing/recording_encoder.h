#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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
  std::uint32_t coarsened = 0;          // successful coarsen calls
  std::vector<std::size_t> unit_sizes;  // bytes of every unit returned
  std::vector<bool> planar;             // per encoded picture: it came as I420

  std::vector<bool> planar_pictures() const {
    std::lock_guard lock(m);
    return planar;
  }

  std::uint32_t coarsen_calls() const {
    std::lock_guard lock(m);
    return coarsened;
  }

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
  // Takes I420 pictures as the software encoder does.
  void take_i420(bool on) { i420_ = on; }
  bool accepts_i420() const override { return i420_; }
  // Keyframes of `bytes` bytes, halved by every coarsen call; coarsen refuses after `steps` calls.
  void large_keyframes(std::size_t bytes, std::uint32_t steps) {
    keyframe_bytes_ = bytes;
    coarsen_steps_ = steps;
  }

  // Every `every`-th picture (the 1st, 2nd, ... `every`-th counted from one) keeps the encoder
  // busy for at least `busy`, like a keyframe or a scene change.
  void busy_every(std::size_t every, std::chrono::nanoseconds busy) {
    busy_every_ = every;
    busy_ = busy;
  }

  tl::expected<std::optional<EncodedUnit>, CodecError> encode(const qk_capture::CapturedFrame& frame) override {
    std::size_t index = 0;
    {
      std::lock_guard lock(log_->m);
      index = log_->encoded_sizes.size();
      log_->encoded_sizes.emplace_back(frame.width, frame.height);
      log_->planar.push_back(!frame.i420.empty());
    }
    if (busy_every_ != 0 && (index + 1) % busy_every_ == 0) std::this_thread::sleep_for(busy_);
    if (fail_index_ && *fail_index_ == index) return tl::unexpected(*fail_error_);
    if (nothing_) return std::nullopt;
    EncodedUnit unit;
    unit.data = {0, 0, 0, 1, static_cast<std::uint8_t>(index & 0xff)};
    unit.capture_timestamp_us = frame.timestamp_us;
    unit.keyframe = keyframe_next_;
    keyframe_next_ = false;
    if (unit.keyframe && keyframe_bytes_ > unit.data.size()) unit.data.resize(keyframe_bytes_ >> coarse_level_);
    std::lock_guard lock(log_->m);
    log_->unit_sizes.push_back(unit.data.size());
    return unit;
  }
  bool coarsen() override {
    if (coarse_level_ >= coarsen_steps_) return false;
    ++coarse_level_;
    keyframe_next_ = true;
    std::lock_guard lock(log_->m);
    ++log_->coarsened;
    return true;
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
  bool i420_ = false;
  bool keyframe_next_ = true;
  std::size_t keyframe_bytes_ = 0;
  std::uint32_t coarsen_steps_ = 0;
  std::uint32_t coarse_level_ = 0;
  std::size_t busy_every_ = 0;
  std::chrono::nanoseconds busy_{};
};

}  // namespace qk_encode::testing
