#pragma once

#include <functional>
#include <memory>

#include <tl/expected.hpp>

#include "qk_encode/video_encoder.h"

namespace qk_encode {

// Whether a hardware H.264 encoder can be used on this machine. This build has no hardware
// encoder back-end, so the answer is false.
bool hardware_h264_available();

// Creates the hardware encoder; NoCodec "no hardware H.264 MFT" when there is none.
tl::expected<std::unique_ptr<VideoEncoder>, CodecError> create_hardware_encoder(const EncoderParams& params);

using EncoderFactory = std::function<tl::expected<std::unique_ptr<VideoEncoder>, CodecError>(const EncoderParams&)>;

// The encoder implementations the selection may use; tests replace them.
struct EncoderBackends {
  std::function<bool()> hardware_available = hardware_h264_available;
  EncoderFactory create_hardware = create_hardware_encoder;
  EncoderFactory create_software;  // empty: SoftH264Encoder::create
};

struct SelectedEncoder {
  std::unique_ptr<VideoEncoder> encoder;
  EncoderKind kind = EncoderKind::OpenH264;
};

// The hardware encoder when one is available and starts, else the software encoder. Logs the
// choice (target qk_encode). Fails only when the software encoder cannot be created either.
tl::expected<SelectedEncoder, CodecError> select_encoder(const EncoderParams& params,
                                                         const EncoderBackends& backends = {});

}  // namespace qk_encode
