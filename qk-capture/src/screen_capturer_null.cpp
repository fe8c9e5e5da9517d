/*
 * In a build without X11, both ways to open a desktop capture give the same Unsupported error,
 * whatever the options.
 */
#include "qk_capture/desktop_capture.h"

namespace qk_capture {

#if !defined(QK_HAVE_X11)
tl::expected<std::unique_ptr<CaptureSource>, CaptureError> open_desktop_capture() {
  return tl::unexpected(CaptureError::unsupported(NO_DISPLAY_TEXT));
}
tl::expected<std::unique_ptr<CaptureSource>, CaptureError> open_desktop_capture(const DesktopCaptureOptions&) {
  return open_desktop_capture();
}
#endif

}  // namespace qk_capture
