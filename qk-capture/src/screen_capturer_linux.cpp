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
  if (!options.start_grab_thread) return std::unique_ptr<CaptureSource>(std::move(*capturer));
  // Grabbing on a thread of its own: the X server may first have to finish other clients'
  // drawing, and that wait overlaps with the encoding of the previous picture.
  auto prefetching = PrefetchingSource::start(std::move(*capturer), options.start_grab_thread);
  if (!prefetching) return tl::unexpected(prefetching.error());
  return std::unique_ptr<CaptureSource>(std::move(*prefetching));
}
#endif

}  // namespace qk_capture
