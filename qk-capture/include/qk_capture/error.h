#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qk_capture {

// Why a capture source could not deliver a picture.
//   TimedOut     no new picture within the timeout; ask again.
//   AccessLost   the source lost the screen and could not recover; back off and ask again.
//   Unsupported  this machine offers no usable screen; final for the source.
//   Backend      a platform call failed; final for the source.
class CaptureError {
 public:
  enum class Kind : std::uint8_t { TimedOut, AccessLost, Unsupported, Backend };

  static CaptureError timed_out() { return CaptureError(Kind::TimedOut, {}); }
  static CaptureError access_lost(std::string text) { return CaptureError(Kind::AccessLost, std::move(text)); }
  static CaptureError unsupported(std::string text) { return CaptureError(Kind::Unsupported, std::move(text)); }
  static CaptureError backend(std::string text) { return CaptureError(Kind::Backend, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  bool operator==(const CaptureError&) const = default;

 private:
  CaptureError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// Display text, e.g. "capture unsupported: no display".
std::string to_string(const CaptureError& error);
// Variant name with its payload, e.g. "Backend(XShmGetImage failed)".
std::string to_debug_string(const CaptureError& error);

}  // namespace qk_capture
