/*
 * Holds a process-wide lock while a swapped-in handler records the first X error in a global.
 */
#if defined(QK_HAVE_X11)
#include "x11/x_error_trap.h"

#include <mutex>

namespace qk_capture::x11 {
namespace {

std::mutex& trap_mutex() {
  static std::mutex m;
  return m;
}

int g_error_code = Success;

int on_x_error(Display*, XErrorEvent* event) {
  if (g_error_code == Success) g_error_code = event->error_code;
  return 0;
}

}  // namespace

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
  trap_mutex().lock();
  // Errors of earlier requests reach the previous handler, before the swap below.
  XSync(display_, False);
  g_error_code = Success;
  previous_ = XSetErrorHandler(on_x_error);
}

XErrorTrap::~XErrorTrap() { release(); }

int XErrorTrap::release() {
  if (released_) return Success;
  XSync(display_, False);
  return release_after_reply();
}

int XErrorTrap::release_after_reply() {
  if (released_) return Success;
  // Keeps the destructor from unlocking a second time.
  released_ = true;
  // Read before the unlock, after which another trap may reset it.
  const int code = g_error_code;
  XSetErrorHandler(previous_);
  trap_mutex().unlock();
  return code;
}

}  // namespace qk_capture::x11
#endif  // QK_HAVE_X11
