#if defined(QK_HAVE_X11)
#include "x11/display_guard.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qk_capture::x11 {
namespace {

// The guarded displays. Never destroyed: a detached thread may still be closing its display
// while the process runs its exit handlers, and it must not find the list gone.
struct GuardedDisplays {
  std::mutex mutex;
  std::vector<Display*> displays;
};

GuardedDisplays& guarded() {
  static auto* list = new GuardedDisplays;
  return *list;
}

XIOErrorHandler previous_io_handler = nullptr;

int on_io_error(Display* display) {
  {
    auto& g = guarded();
    std::lock_guard lock(g.mutex);
    if (std::find(g.displays.begin(), g.displays.end(), display) != g.displays.end()) return 0;
  }
  return previous_io_handler != nullptr ? previous_io_handler(display) : 0;
}

}  // namespace

void guard_display(Display* display, XIOErrorExitHandler on_lost, void* data) {
  static std::once_flag installed;
  std::call_once(installed, [] { previous_io_handler = XSetIOErrorHandler(on_io_error); });
  {
    auto& g = guarded();
    std::lock_guard lock(g.mutex);
    g.displays.push_back(display);
  }
  XSetIOErrorExitHandler(display, on_lost, data);
}

void unguard_display(Display* display) {
  auto& g = guarded();
  std::lock_guard lock(g.mutex);
  // One entry only: a display opened meanwhile may have been given the same address.
  if (auto it = std::find(g.displays.begin(), g.displays.end(), display); it != g.displays.end()) g.displays.erase(it);
}

}  // namespace qk_capture::x11
#endif  // QK_HAVE_X11
