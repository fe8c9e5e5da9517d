/*
 * Turns a capture error into text in two forms, a readable message and a compact kind with its
 * detail in brackets; a timeout shows no detail in either.
 */
#include "qk_capture/error.h"

namespace qk_capture {

std::string to_string(const CaptureError& error) {
  switch (error.kind()) {
    case CaptureError::Kind::TimedOut:
      return "capture timed out";
    case CaptureError::Kind::AccessLost:
      return "capture access lost: " + error.detail();
    case CaptureError::Kind::Unsupported:
      return "capture unsupported: " + error.detail();
    case CaptureError::Kind::Backend:
      return "capture backend error: " + error.detail();
  }
  // Reached only when kind() is none of the four cases; leaving out a default label lets compilers
  // warn about an unhandled kind.
  return "capture error";
}

std::string to_debug_string(const CaptureError& error) {
  switch (error.kind()) {
    case CaptureError::Kind::TimedOut:
      return "TimedOut";
    case CaptureError::Kind::AccessLost:
      return "AccessLost(" + error.detail() + ")";
    case CaptureError::Kind::Unsupported:
      return "Unsupported(" + error.detail() + ")";
    case CaptureError::Kind::Backend:
      return "Backend(" + error.detail() + ")";
  }
  return "CaptureError";
}

}  // namespace qk_capture
