#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "qk_capture/capture_source.h"
#include "qk_encode/error.h"

namespace qk_encode {

// One encoded access unit.
struct EncodedUnit {
  std::vector<std::uint8_t> data;          // H.264 Annex B byte stream
  std::uint64_t capture_timestamp_us = 0;  // the frame's timestamp_us, unchanged
  bool keyframe = false;
  // Time the encoder spent bringing the picture into its input format (microseconds, saturated);
  // 0 for a picture that came converted.
  std::uint32_t convert_us = 0;
};

// Which implementation encodes.
enum class EncoderKind : std::uint8_t {
  MediaFoundation = 0,
  OpenH264 = 1,
};

// "Media Foundation hardware H.264 MFT" or "openh264 software (fallback)".
std::string to_string(EncoderKind kind);

// Encoding parameters shared by every implementation.
struct EncoderParams {
  std::uint32_t width = 0;    // even
  std::uint32_t height = 0;   // even
  std::uint32_t fps = 30;     // at least 1
  std::uint32_t bitrate = 0;  // bits per second
};

// An H.264 encoder. Created, used and dropped on the capture thread only.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;

  // Encodes one picture of exactly the encoder's size; no unit when the encoder produced nothing.
  // The picture comes as BGRA, or as I420 where accepts_i420() says so.
  virtual tl::expected<std::optional<EncodedUnit>, CodecError> encode(const qk_capture::CapturedFrame& frame) = 0;
  // True when encode() also takes pictures whose `i420` holds them, so that the capture source
  // may convert them itself.
  virtual bool accepts_i420() const { return false; }
  // The next encoded picture is to be an IDR picture.
  virtual void request_keyframe() = 0;
  // Changes the target bitrate (bits per second).
  virtual void set_bitrate(std::uint32_t bps) = 0;
  // Makes this and every later picture coarser by one step and the next one an IDR picture, for
  // keyframes that must fit a size limit; false when the encoder is already at its coarsest (or
  // cannot change its quality).
  virtual bool coarsen() { return false; }
};

// The size-mismatch text shared by the encoders: "frame 1280x720 != encoder 1920x1080".
std::string frame_size_mismatch(std::uint32_t fw, std::uint32_t fh, std::uint32_t ew, std::uint32_t eh);

}  // namespace qk_encode
