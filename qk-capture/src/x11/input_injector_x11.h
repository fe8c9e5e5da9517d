#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qk_capture/input_injector.h"

namespace qk_capture::x11 {

// The X keycode of a set-1 scan code (0xE0 in the second byte for an extended
// key): the evdev code plus 8. None for a code without a key here.
std::optional<unsigned> keycode_for_scan(std::uint32_t code);

// Injects input through XTest on its own connection to the X server:
// - absolute moves land at area.x + dx * width / 65536 (likewise for y);
// - left, right, middle, extra 1 and extra 2 are X buttons 1, 3, 2, 8 and 9;
// - wheel data counts clicks of 120: buttons 4 (forward) and 5 vertically,
//   7 (right) and 6 horizontally;
// - scan codes become keycodes by keycode_for_scan;
// - a Unicode character is typed through a keysym bound for the moment to a
//   keycode that has none; the bindings are undone when the injector goes.
// A batch counts as inserted up to the first record that failed, seen from
// XTest's answer or from an X error caught once the batch was synced. When the
// X server goes, the injector's display is lost (display_guard.h): the program
// goes on, and every later batch inserts nothing.
class InputInjectorX11 final : public InputInjector {
 public:
  // Opens the display named by DISPLAY; none without a display or XTest.
  static std::unique_ptr<InputInjectorX11> open();
  ~InputInjectorX11() override;

  std::size_t inject(std::span<const InjectionRecord> records) override;
  void set_screen_area(ScreenArea area) override { area_ = area; }
  ScreenArea screen_area() const { return area_; }
  // True once the connection to the X server broke.
  bool lost() const { return lost_; }

 private:
  explicit InputInjectorX11(Display* display);
  static void on_display_lost(Display* display, void* injector);
  bool apply(const InjectionRecord& r);
  bool apply_mouse(const InjectionRecord& r);
  bool apply_key(const InjectionRecord& r);
  bool type_character(std::uint32_t cp);
  bool click(unsigned button, int times);
  std::optional<unsigned> spare_keycode();

  Display* display_;
  ScreenArea area_;
  std::optional<std::uint16_t> pending_high_;  // high surrogate waiting for its low half
  std::vector<unsigned> spare_;                // keycodes without keysyms, found at first use
  bool spare_searched_ = false;
  std::size_t next_spare_ = 0;
  std::vector<unsigned> bound_;  // spare keycodes bound to a character
  bool lost_ = false;
};

}  // namespace qk_capture::x11
