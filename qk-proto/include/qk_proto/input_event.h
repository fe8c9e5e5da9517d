// One viewer input action. In process it is an 8-byte plain value carried by value on the
// input channels; on the wire it is one framed message on the input stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "qk_proto/version.h"

namespace qk_proto {

enum class MouseButton : std::uint8_t {
  Left = 0,
  Right = 1,
  Middle = 2,
  Extra1 = 3,
  Extra2 = 4,
};
std::string_view wire_name(MouseButton b);

class InputEvent {
 public:
  enum class Kind : std::uint8_t {
    PointerMove = 0,
    PointerButton = 1,
    PointerWheel = 2,
    KeyStroke = 3,
    TextInput = 4,
  };
  static constexpr std::uint32_t VARIANT_COUNT = 5;

  // Absolute position over the shown picture: 0 is the left (top) edge, 65535 the right
  // (bottom) edge.
  struct PointerMove {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool operator==(const PointerMove&) const = default;
  };
  struct PointerButton {
    MouseButton button = MouseButton::Left;
    bool pressed = false;
    bool operator==(const PointerButton&) const = default;
  };
  // Wheel notches, horizontal first.
  struct PointerWheel {
    std::int16_t dx = 0;
    std::int16_t dy = 0;
    bool operator==(const PointerWheel&) const = default;
  };
  // PC scan code (set 1) in the low byte, 0xE0 in the second byte for an extended key.
  struct KeyStroke {
    std::uint32_t code = 0;
    bool pressed = false;
    bool operator==(const KeyStroke&) const = default;
  };
  // One typed character as a Unicode scalar value (other values are carried unchanged).
  struct TextInput {
    std::uint32_t ch = 0;
    bool operator==(const TextInput&) const = default;
  };

  constexpr InputEvent() = default;
  constexpr InputEvent(PointerMove e) : kind_(Kind::PointerMove), a_(e.x), b_(e.y) {}
  constexpr InputEvent(PointerButton e)
      : kind_(Kind::PointerButton), flag_(e.pressed ? 1 : 0), a_(static_cast<std::uint16_t>(e.button)) {}
  constexpr InputEvent(PointerWheel e)
      : kind_(Kind::PointerWheel), a_(static_cast<std::uint16_t>(e.dx)), b_(static_cast<std::uint16_t>(e.dy)) {}
  constexpr InputEvent(KeyStroke e) : kind_(Kind::KeyStroke), flag_(e.pressed ? 1 : 0), b_(e.code) {}
  constexpr InputEvent(TextInput e) : kind_(Kind::TextInput), b_(e.ch) {}

  constexpr Kind kind() const { return kind_; }

  constexpr std::optional<PointerMove> pointer_move() const {
    if (kind_ != Kind::PointerMove) return std::nullopt;
    return PointerMove{a_, static_cast<std::uint16_t>(b_)};
  }
  constexpr std::optional<PointerButton> pointer_button() const {
    if (kind_ != Kind::PointerButton) return std::nullopt;
    return PointerButton{static_cast<MouseButton>(a_), flag_ != 0};
  }
  constexpr std::optional<PointerWheel> pointer_wheel() const {
    if (kind_ != Kind::PointerWheel) return std::nullopt;
    return PointerWheel{static_cast<std::int16_t>(a_), static_cast<std::int16_t>(static_cast<std::uint16_t>(b_))};
  }
  constexpr std::optional<KeyStroke> key_stroke() const {
    if (kind_ != Kind::KeyStroke) return std::nullopt;
    return KeyStroke{b_, flag_ != 0};
  }
  constexpr std::optional<TextInput> text_input() const {
    if (kind_ != Kind::TextInput) return std::nullopt;
    return TextInput{b_};
  }

  // Calls f with the variant's value (PointerMove, PointerButton, ...).
  template <class F>
  constexpr decltype(auto) visit(F&& f) const {
    switch (kind_) {
      case Kind::PointerButton:
        return f(*pointer_button());
      case Kind::PointerWheel:
        return f(*pointer_wheel());
      case Kind::KeyStroke:
        return f(*key_stroke());
      case Kind::TextInput:
        return f(*text_input());
      case Kind::PointerMove:
        break;
    }
    return f(*pointer_move());
  }

  bool operator==(const InputEvent&) const = default;

 private:
  Kind kind_ = Kind::PointerMove;
  std::uint8_t flag_ = 0;  // pressed
  std::uint16_t a_ = 0;    // x, button, dx
  std::uint32_t b_ = 0;    // y, dy, code, ch
};

static_assert(sizeof(InputEvent) == 8);
static_assert(std::is_trivially_copyable_v<InputEvent>);

// Body of one input frame: version, variant number, fields.
Bytes encode_input_event(const InputEvent& ev);
// Strict: version 2, variant at most 4, button at most 4, bools 0 or 1, varints within their
// width, no early end. Bytes after the last field are ignored.
Result<InputEvent> decode_input_event(ByteView body);
// e.g. "PointerButton { button: Right, pressed: true }".
std::string to_debug_string(const InputEvent& ev);
std::string to_debug_string(MouseButton b);

template <>
struct Codec<InputEvent> {
  static void encode(Writer& w, const InputEvent& ev);
  static Result<void> decode(Reader& r, InputEvent& ev);
  static void debug(std::string& out, const InputEvent& ev);
};

}  // namespace qk_proto
