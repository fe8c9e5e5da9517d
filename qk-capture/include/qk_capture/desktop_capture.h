#pragma once

#include <memory>

#include <qk_runtime/joined_thread.h>
#include <tl/expected.hpp>

#include "qk_capture/capture_source.h"

namespace qk_capture {

// Display name of the desktop source of this build.
inline constexpr const char* DESKTOP_CAPTURE_LABEL = "X11 capture";

// Text of the Unsupported error when no screen can be captured.
inline constexpr const char* NO_DISPLAY_TEXT =
    "no desktop-attached display output found (headless, display asleep, or the desktop is on a "
    "virtual/unsupported adapter)";

// Ways of capturing a desktop that can be switched off, to reach the fallback paths on purpose.
struct DesktopCaptureOptions {
  bool shared_memory = true;  // off: every picture is read with a plain image request
  bool damage = true;         // off: changes are found by comparing pictures
  // Starts the thread the source grabs on, one picture ahead; empty: the source grabs on the
  // caller's thread when asked.
  qk_runtime::JoinedThreadStarter start_grab_thread = nullptr;
};

// Opens the desktop of this machine: the monitor whose top-left corner is at (0, 0), else the
// first active one. The source returns a picture only when the screen changed since the last one,
// and never more often than once per display refresh interval. When the screen size changes it
// re-opens itself at the new size, and width() and height() follow. With a grab thread in the
// options, pictures are grabbed on it, ahead of time when asked to by prefetch().
tl::expected<std::unique_ptr<CaptureSource>, CaptureError> open_desktop_capture();
tl::expected<std::unique_ptr<CaptureSource>, CaptureError> open_desktop_capture(const DesktopCaptureOptions& options);

}  // namespace qk_capture
