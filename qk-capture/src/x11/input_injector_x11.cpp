#if defined(QK_HAVE_X11)
#include "x11/input_injector_x11.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "x11/display_guard.h"
#include "x11/monitor_x11.h"
#include "x11/x_error_trap.h"

namespace qk_capture::x11 {

namespace {

// Extended (0xE0-prefixed) scan codes and their evdev codes.
constexpr std::array<std::pair<std::uint8_t, unsigned>, 18> EXTENDED_KEYS{{
    {0x1C, 96},   // keypad Enter
    {0x1D, 97},   // right Control
    {0x35, 98},   // keypad /
    {0x37, 99},   // Print Screen
    {0x38, 100},  // right Alt
    {0x47, 102},  // Home
    {0x48, 103},  // Up
    {0x49, 104},  // Page Up
    {0x4B, 105},  // Left
    {0x4D, 106},  // Right
    {0x4F, 107},  // End
    {0x50, 108},  // Down
    {0x51, 109},  // Page Down
    {0x52, 110},  // Insert
    {0x53, 111},  // Delete
    {0x5B, 125},  // left Windows
    {0x5C, 126},  // right Windows
    {0x5D, 127},  // Menu
}};

constexpr unsigned EVDEV_TO_X = 8;
// Spare keycodes used in turn for typed characters, so that a client still
// reading one character's events sees its binding while the next is typed.
constexpr std::size_t MAX_SPARE = 8;

int scale(std::int32_t v, std::uint32_t extent) {
  if (extent == 0) return 0;
  const std::int64_t c = std::clamp<std::int64_t>(v, 0, 65535);
  const std::int64_t p = c * static_cast<std::int64_t>(extent) / 65536;
  return static_cast<int>(std::min<std::int64_t>(p, static_cast<std::int64_t>(extent) - 1));
}

KeySym keysym_for(std::uint32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<KeySym>(cp);
  return static_cast<KeySym>(0x01000000u + cp);
}

}  // namespace

std::optional<unsigned> keycode_for_scan(std::uint32_t code) {
  const std::uint8_t low = code & 0xFF;
  const std::uint8_t prefix = (code >> 8) & 0xFF;
  if (prefix == 0xE0) {
    for (const auto& [scan, evdev] : EXTENDED_KEYS) {
      if (scan == low) return evdev + EVDEV_TO_X;
    }
    return std::nullopt;
  }
  if (prefix != 0 || low == 0 || low > 0x58) return std::nullopt;
  return low + EVDEV_TO_X;
}

std::unique_ptr<InputInjectorX11> InputInjectorX11::open() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  std::unique_ptr<InputInjectorX11> injector(new InputInjectorX11(display));
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (injector->lost_ || !XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) return nullptr;
  return injector;
}

// Called by Xlib instead of exiting the process when the connection to the X server breaks.
void InputInjectorX11::on_display_lost(Display*, void* injector) {
  static_cast<InputInjectorX11*>(injector)->lost_ = true;
}

InputInjectorX11::InputInjectorX11(Display* display) : display_(display) {
  // A lost X server must end the injection, not the whole program.
  guard_display(display_, on_display_lost, this);
  const Window root = DefaultRootWindow(display_);
  if (auto monitor = find_capture_monitor(display_, root)) {
    area_ = ScreenArea{monitor->x, monitor->y, monitor->width, monitor->height};
  } else {
    area_ = ScreenArea{0, 0, static_cast<std::uint32_t>(DisplayWidth(display_, DefaultScreen(display_))),
                       static_cast<std::uint32_t>(DisplayHeight(display_, DefaultScreen(display_)))};
  }
}

InputInjectorX11::~InputInjectorX11() {
  if (!lost_) {
    // Give the keycodes borrowed for characters their empty mapping back.
    for (unsigned kc : bound_) {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(display_, static_cast<int>(kc), 1, &none, 1);
    }
    XSync(display_, False);
  }
  XCloseDisplay(display_);
  unguard_display(display_);
}

std::size_t InputInjectorX11::inject(std::span<const InjectionRecord> records) {
  if (lost_) return 0;
  std::size_t inserted = 0;
  XErrorTrap trap(display_);
  for (const auto& r : records) {
    if (!apply(r)) break;
    ++inserted;
  }
  XFlush(display_);
  // An error raised by the server fails the batch as a whole: which record
  // caused it is not known. A lost server takes nothing in.
  if (trap.release() != Success || lost_) return 0;
  return inserted;
}

bool InputInjectorX11::apply(const InjectionRecord& r) {
  return r.type == InjectionRecord::Type::Mouse ? apply_mouse(r) : apply_key(r);
}

bool InputInjectorX11::click(unsigned button, int times) {
  for (int i = 0; i < times; ++i) {
    if (!XTestFakeButtonEvent(display_, button, True, CurrentTime)) return false;
    if (!XTestFakeButtonEvent(display_, button, False, CurrentTime)) return false;
  }
  return true;
}

bool InputInjectorX11::apply_mouse(const InjectionRecord& r) {
  const std::uint32_t f = r.flags;
  if (f & MOUSEEVENTF_MOVE) {
    if (!(f & MOUSEEVENTF_ABSOLUTE)) return false;  // only absolute moves are sent
    const int x = area_.x + scale(r.dx, area_.width);
    const int y = area_.y + scale(r.dy, area_.height);
    if (!XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime)) return false;
  }
  const auto button = [&](unsigned b, bool down) { return XTestFakeButtonEvent(display_, b, down, CurrentTime) != 0; };
  if ((f & MOUSEEVENTF_LEFTDOWN) && !button(1, true)) return false;
  if ((f & MOUSEEVENTF_LEFTUP) && !button(1, false)) return false;
  if ((f & MOUSEEVENTF_RIGHTDOWN) && !button(3, true)) return false;
  if ((f & MOUSEEVENTF_RIGHTUP) && !button(3, false)) return false;
  if ((f & MOUSEEVENTF_MIDDLEDOWN) && !button(2, true)) return false;
  if ((f & MOUSEEVENTF_MIDDLEUP) && !button(2, false)) return false;
  if (f & (MOUSEEVENTF_XDOWN | MOUSEEVENTF_XUP)) {
    unsigned b = 0;
    if (r.data == XBUTTON1) b = 8;
    if (r.data == XBUTTON2) b = 9;
    if (b == 0) return false;
    if ((f & MOUSEEVENTF_XDOWN) && !button(b, true)) return false;
    if ((f & MOUSEEVENTF_XUP) && !button(b, false)) return false;
  }
  if (f & MOUSEEVENTF_WHEEL) {
    const int clicks = r.data / WHEEL_DELTA;
    if (!click(clicks > 0 ? 4 : 5, std::abs(clicks))) return false;
  }
  if (f & MOUSEEVENTF_HWHEEL) {
    const int clicks = r.data / WHEEL_DELTA;
    if (!click(clicks > 0 ? 7 : 6, std::abs(clicks))) return false;
  }
  return true;
}

bool InputInjectorX11::apply_key(const InjectionRecord& r) {
  const bool up = (r.flags & KEYEVENTF_KEYUP) != 0;
  if (r.flags & KEYEVENTF_UNICODE) {
    // Characters are typed whole on their down records; the up records only
    // close them.
    if (up) return true;
    const std::uint16_t unit = r.scan;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      pending_high_ = unit;
      return true;
    }
    std::uint32_t cp = unit;
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!pending_high_) return false;
      cp = 0x10000u + ((static_cast<std::uint32_t>(*pending_high_) - 0xD800u) << 10) + (unit - 0xDC00u);
    }
    pending_high_.reset();
    return type_character(cp);
  }
  std::uint32_t code = r.scan & 0xFF;
  if (r.flags & KEYEVENTF_EXTENDEDKEY) code |= 0xE000;
  auto kc = keycode_for_scan(code);
  if (!kc) return false;
  return XTestFakeKeyEvent(display_, *kc, up ? False : True, CurrentTime) != 0;
}

std::optional<unsigned> InputInjectorX11::spare_keycode() {
  if (!spare_searched_) {
    spare_searched_ = true;
    int min_kc = 0, max_kc = 0;
    XDisplayKeycodes(display_, &min_kc, &max_kc);
    int per = 0;
    KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
    if (map != nullptr) {
      // From the top: the low keycodes belong to real keys.
      for (int kc = max_kc; kc >= min_kc && spare_.size() < MAX_SPARE; --kc) {
        const KeySym* syms = map + static_cast<std::ptrdiff_t>(kc - min_kc) * per;
        if (std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; })) {
          spare_.push_back(static_cast<unsigned>(kc));
        }
      }
      XFree(map);
    }
  }
  if (spare_.empty()) return std::nullopt;
  const unsigned kc = spare_[next_spare_ % spare_.size()];
  ++next_spare_;
  return kc;
}

bool InputInjectorX11::type_character(std::uint32_t cp) {
  auto kc = spare_keycode();
  if (!kc) return false;
  KeySym sym = keysym_for(cp);
  // Two columns (plain and shifted) with the same symbol, so a held Shift
  // does not change what is typed.
  std::array<KeySym, 2> syms{sym, sym};
  XChangeKeyboardMapping(display_, static_cast<int>(*kc), 2, syms.data(), 1);
  if (std::find(bound_.begin(), bound_.end(), *kc) == bound_.end()) bound_.push_back(*kc);
  XSync(display_, False);
  if (!XTestFakeKeyEvent(display_, *kc, True, CurrentTime)) return false;
  return XTestFakeKeyEvent(display_, *kc, False, CurrentTime) != 0;
}

}  // namespace qk_capture::x11
#endif
