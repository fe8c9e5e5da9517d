#pragma once
// The age of each picture when its encode starts: from the instant the picture was taken (its
// `captured_at`) to the encoder's call, measured by an encoder that records it and passes the
// call on. A picture encoded again (a keyframe made coarser to fit, the still screen's picture
// repeated as a keyframe) counts once, at its first encode.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <qk_encode/select_encoder.h>
#include <qk_encode/soft_h264_encoder.h>
#include <qk_encode/stage_stats.h>

namespace qk_bench {

// Ages in microseconds, each with the instant its picture was taken.
class EncodeAges {
 public:
  using clock_type = std::chrono::steady_clock;

  void add(clock_type::time_point at, std::uint64_t us) {
    std::lock_guard lock(m_);
    samples_.emplace_back(at, us);
  }
  // Pictures that carry a number the benchmark can read back (its stamped desktop) have their
  // encode's start and end kept under it, the first encode of each number.
  std::function<std::optional<std::uint32_t>(const qk_capture::CapturedFrame&)> read_number;
  struct Encode {
    clock_type::time_point start, end;
  };
  void encoded(std::uint32_t n, clock_type::time_point start, clock_type::time_point end) {
    std::lock_guard lock(m_);
    encodes_.emplace(n, Encode{start, end});
  }
  std::optional<Encode> encode_of(std::uint32_t n) const {
    std::lock_guard lock(m_);
    auto it = encodes_.find(n);
    if (it == encodes_.end()) return std::nullopt;
    return it->second;
  }
  // The ages of the pictures taken in [from, to).
  std::vector<std::uint64_t> between(clock_type::time_point from, clock_type::time_point to) const {
    std::lock_guard lock(m_);
    std::vector<std::uint64_t> out;
    for (const auto& [at, us] : samples_) {
      if (at >= from && at < to) out.push_back(us);
    }
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<clock_type::time_point, std::uint64_t>> samples_;
  std::map<std::uint32_t, Encode> encodes_;
};

class AgeRecordingEncoder final : public qk_encode::VideoEncoder {
 public:
  AgeRecordingEncoder(std::unique_ptr<qk_encode::VideoEncoder> inner, std::shared_ptr<EncodeAges> ages)
      : inner_(std::move(inner)), ages_(std::move(ages)) {}

  tl::expected<std::optional<qk_encode::EncodedUnit>, qk_encode::CodecError> encode(
      const qk_capture::CapturedFrame& frame) override {
    const auto now = EncodeAges::clock_type::now();
    if (frame.captured_at != EncodeAges::clock_type::time_point{} && frame.captured_at != last_) {
      last_ = frame.captured_at;
      ages_->add(frame.captured_at, qk_encode::StageStats::micros(now - frame.captured_at));
    }
    auto out = inner_->encode(frame);
    if (ages_->read_number) {
      if (const auto n = ages_->read_number(frame)) ages_->encoded(*n, now, EncodeAges::clock_type::now());
    }
    return out;
  }
  bool accepts_i420() const override { return inner_->accepts_i420(); }
  void request_keyframe() override { inner_->request_keyframe(); }
  void set_bitrate(std::uint32_t bps) override { inner_->set_bitrate(bps); }
  bool coarsen() override { return inner_->coarsen(); }

 private:
  std::unique_ptr<qk_encode::VideoEncoder> inner_;
  std::shared_ptr<EncodeAges> ages_;
  EncodeAges::clock_type::time_point last_{};
};

// The usual software encoder, recording into `ages`.
inline qk_encode::EncoderFactory age_recording_software_encoder(std::shared_ptr<EncodeAges> ages) {
  return [ages = std::move(ages)](const qk_encode::EncoderParams& params)
             -> tl::expected<std::unique_ptr<qk_encode::VideoEncoder>, qk_encode::CodecError> {
    auto made = qk_encode::SoftH264Encoder::create(params);
    if (!made) return tl::unexpected(made.error());
    return std::make_unique<AgeRecordingEncoder>(std::move(*made), ages);
  };
}

}  // namespace qk_bench
