#include "qk_capture/desktop_capture.h"

#if defined(QK_HAVE_X11)
#include "prefetching_source.h"
#include "x11/screen_capturer_x11.h"
#endif

namespace qk_capture {

#if defined(QK_HAVE_X11)
tl::expected<std::unique_ptr<CaptureSource>, CaptureError> open_desktop_capture() {
  return open_desktop_capture(DesktopCaptureOptions{});
}

tl::expected<std::unique_ptr<CaptureSource>, CaptureError> open_desktop_capture(const DesktopCaptureOptions& options) {
  auto capturer = x11::ScreenCapturerX11::open(options);
  if (!capturer) return tl::unexpected(capturer.error());
  // Grabbing on a thread of its own: the X server may first have to finish other clients'
  // drawing, and that wait overlaps with the encoding of the previous picture.
  return std::make_unique<PrefetchingSource>(std::move(*capturer));
}
#endif

}  // namespace qk_capture
