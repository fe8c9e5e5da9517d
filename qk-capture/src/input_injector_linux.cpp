#include "qk_capture/input_injector.h"

#if defined(QK_HAVE_X11)
#include "x11/input_injector_x11.h"
#endif

namespace qk_capture {

namespace {

// Stands in when there is no desktop to type into: nothing is inserted.
class NoDesktopInjector final : public InputInjector {
 public:
  std::size_t inject(std::span<const InjectionRecord>) override { return 0; }
  void set_screen_area(ScreenArea) override {}
};

}  // namespace

std::unique_ptr<InputInjector> open_desktop_injector() {
#if defined(QK_HAVE_X11)
  if (auto x11 = x11::InputInjectorX11::open()) return x11;
#endif
  return std::make_unique<NoDesktopInjector>();
}

}  // namespace qk_capture
