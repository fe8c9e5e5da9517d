#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qk_encode {

// Error of the video codec layer (encoders and the decoder).
//   NoCodec  no usable codec of this kind on this machine
//   Backend  a codec or platform call failed
class CodecError {
 public:
  enum class Kind : std::uint8_t { NoCodec, Backend };

  static CodecError no_codec(std::string text) { return CodecError(Kind::NoCodec, std::move(text)); }
  static CodecError backend(std::string text) { return CodecError(Kind::Backend, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  bool operator==(const CodecError&) const = default;

 private:
  CodecError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// "no codec available: " or "codec backend error: " followed by the text.
std::string to_string(const CodecError& error);
// "NoCodec(text)" or "Backend(text)".
std::string to_debug_string(const CodecError& error);

}  // namespace qk_encode
