/*
 * Turns codec errors, encoder kinds and size mismatches into text for messages and debugging.
 */
#include "qk_encode/error.h"

#include "qk_encode/video_encoder.h"

#include <fmt/format.h>

namespace qk_encode {

std::string to_string(const CodecError& error) {
  // Any kind other than NoCodec gets the backend wording.
  return (error.kind() == CodecError::Kind::NoCodec ? "no codec available: " : "codec backend error: ") +
         error.detail();
}

std::string to_debug_string(const CodecError& error) {
  return (error.kind() == CodecError::Kind::NoCodec ? "NoCodec(" : "Backend(") + error.detail() + ")";
}

std::string to_string(EncoderKind kind) {
  switch (kind) {
    case EncoderKind::MediaFoundation:
      return "Media Foundation hardware H.264 MFT";
    case EncoderKind::OpenH264:
      return "openh264 software (fallback)";
  }
  // Reached by a value the switch does not list.
  return "unknown encoder";
}

std::string frame_size_mismatch(std::uint32_t fw, std::uint32_t fh, std::uint32_t ew, std::uint32_t eh) {
  // Sizes 640x480 and 1280x720 give "frame 640x480 != encoder 1280x720".
  return fmt::format("frame {}x{} != encoder {}x{}", fw, fh, ew, eh);
}

}  // namespace qk_encode
