#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <tl/expected.hpp>

#include "qk_encode/convert.h"
#include "qk_encode/error.h"

class ISVCDecoder;

namespace qk_encode {

// An H.264 decoder driven by one thread at a time.
class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;

  // Decodes one access unit. The planes of the returned picture belong to the decoder and stay
  // valid until the next call; no picture when the unit produced none.
  virtual tl::expected<std::optional<I420View>, CodecError> decode(std::span<const std::uint8_t> unit) = 0;
};

// OpenH264 in software, quiet, without error concealment and with the library's default threading.
class OpenH264Decoder final : public VideoDecoder {
 public:
  // Fails with Backend "openh264 dec: " and the library's status.
  static tl::expected<std::unique_ptr<OpenH264Decoder>, CodecError> create();
  ~OpenH264Decoder() override;
  OpenH264Decoder(const OpenH264Decoder&) = delete;
  OpenH264Decoder& operator=(const OpenH264Decoder&) = delete;

  // Decodes without delay; when the library holds the picture back, flushes one buffered picture.
  // Errors are Backend "openh264 decode: " and the library's error text.
  tl::expected<std::optional<I420View>, CodecError> decode(std::span<const std::uint8_t> unit) override;

 private:
  explicit OpenH264Decoder(ISVCDecoder* decoder) : decoder_(decoder) {}

  ISVCDecoder* decoder_;
};

}  // namespace qk_encode
