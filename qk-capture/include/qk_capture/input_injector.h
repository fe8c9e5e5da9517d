// Synthetic keyboard and pointer input of the host's desktop.
//
// The host describes every action as a small record in the shape the session
// protocol's input tables are written in (mouse or keyboard, scan code, flags,
// data, dx, dy) and hands all records of one viewer event to inject() in one
// call; the injector reports how many it inserted. Fewer than passed means the
// desktop refused part of the batch.
//
//   auto injector = qk_capture::open_desktop_injector();
//   std::array<InjectionRecord, 1> move{InjectionRecord::mouse(
//       MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, 0, 32768, 32768)};
//   if (injector->inject(move) < move.size()) { /* blocked */ }
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qk_capture {

// Mouse record flags.
inline constexpr std::uint32_t MOUSEEVENTF_MOVE = 0x0001;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr std::uint32_t MOUSEEVENTF_XDOWN = 0x0080;
inline constexpr std::uint32_t MOUSEEVENTF_XUP = 0x0100;
inline constexpr std::uint32_t MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr std::uint32_t MOUSEEVENTF_HWHEEL = 0x1000;
inline constexpr std::uint32_t MOUSEEVENTF_ABSOLUTE = 0x8000;
// Data of the extra-button records.
inline constexpr std::int32_t XBUTTON1 = 1;
inline constexpr std::int32_t XBUTTON2 = 2;
// One wheel notch.
inline constexpr std::int32_t WHEEL_DELTA = 120;

// Keyboard record flags.
inline constexpr std::uint32_t KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 0x0002;
inline constexpr std::uint32_t KEYEVENTF_UNICODE = 0x0004;
inline constexpr std::uint32_t KEYEVENTF_SCANCODE = 0x0008;

struct InjectionRecord {
  enum class Type : std::uint8_t { Mouse = 0, Keyboard = 1 };
  Type type = Type::Mouse;
  std::uint16_t scan = 0;  // keyboard: scan code, or a UTF-16 unit with KEYEVENTF_UNICODE
  std::uint32_t flags = 0;
  std::int32_t data = 0;  // mouse: wheel amount or extra-button number
  std::int32_t dx = 0;    // mouse: absolute position 0..65535 over the screen area
  std::int32_t dy = 0;

  static InjectionRecord mouse(std::uint32_t flags, std::int32_t data = 0, std::int32_t dx = 0, std::int32_t dy = 0) {
    return InjectionRecord{Type::Mouse, 0, flags, data, dx, dy};
  }
  static InjectionRecord keyboard(std::uint16_t scan, std::uint32_t flags) {
    return InjectionRecord{Type::Keyboard, scan, flags, 0, 0, 0};
  }
  bool operator==(const InjectionRecord&) const = default;
};

// The part of the desktop that absolute pointer positions cover: the captured
// monitor, in root-window pixels.
struct ScreenArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenArea&) const = default;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Inserts the records in order; returns how many were inserted.
  virtual std::size_t inject(std::span<const InjectionRecord> records) = 0;
  // Where absolute pointer positions land from now on.
  virtual void set_screen_area(ScreenArea area) = 0;
};

// The injector of this machine's desktop: XTest on the display named by
// DISPLAY, mapped onto the monitor the desktop capture chooses. Without a
// display (or without XTest) it inserts nothing.
std::unique_ptr<InputInjector> open_desktop_injector();

}  // namespace qk_capture
