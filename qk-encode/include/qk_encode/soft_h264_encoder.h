#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "qk_encode/video_encoder.h"

class ISVCEncoder;

namespace qk_encode {

// Encoder threads for a machine reporting `processors` logical processors: 2 to 8, 4 for 0.
int soft_encoder_thread_count(unsigned processors);

// The largest picture the software encoder accepts.
inline constexpr const char* SOFT_ENCODER_SIZE_LIMIT_TEXT =
    "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical";

// H.264 on the CPU through OpenH264, tuned for real-time screen content (single slice, constant
// SPS/PPS ids, an IDR picture every two seconds). The library instance is initialised with the
// first picture; a bitrate change builds a fresh instance, so the next picture is an IDR picture.
class SoftH264Encoder final : public VideoEncoder {
 public:
  static tl::expected<std::unique_ptr<SoftH264Encoder>, CodecError> create(const EncoderParams& params);
  // As create, with the processor count given instead of asked of the system.
  static tl::expected<std::unique_ptr<SoftH264Encoder>, CodecError> create(const EncoderParams& params,
                                                                           unsigned processors);
  ~SoftH264Encoder() override;
  SoftH264Encoder(const SoftH264Encoder&) = delete;
  SoftH264Encoder& operator=(const SoftH264Encoder&) = delete;

  tl::expected<std::optional<EncodedUnit>, CodecError> encode(const qk_capture::CapturedFrame& frame) override;
  bool accepts_i420() const override { return true; }
  void request_keyframe() override { force_idr_ = true; }
  void set_bitrate(std::uint32_t bps) override;
  // Raises the lowest quantiser the rate control may use (0, then 36, 42, 48, 51) and builds a
  // fresh library instance with it; the floor stays for the encoder's life, bitrate rebuilds included.
  bool coarsen() override;

  std::uint32_t bitrate() const { return params_.bitrate; }
  int thread_count() const { return threads_; }
  // Library instances built so far (1 after create, one more per bitrate rebuild).
  std::uint32_t instances_built() const { return instances_built_; }
  int min_qp() const { return min_qp_; }

 private:
  SoftH264Encoder(const EncoderParams& params, int threads, ISVCEncoder* instance);

  tl::expected<void, CodecError> initialize();
  // Replaces the library instance with a fresh one, initialised with the next picture (an IDR
  // picture); when none can be created, the current one stays and the error is returned.
  std::optional<CodecError> rebuild();

  EncoderParams params_;
  int threads_;
  ISVCEncoder* instance_;
  bool initialized_ = false;
  bool force_idr_ = true;
  std::uint32_t instances_built_ = 1;
  int min_qp_ = 0;
  std::vector<std::uint8_t> y_, u_, v_;
};

}  // namespace qk_encode
