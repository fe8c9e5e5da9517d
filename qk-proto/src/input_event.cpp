/*
 * Converts input events to and from their wire form and to debug text. Encoding writes the kind
 * index first and then the fields of the active alternative; decoding reads that index and uses it
 * to choose which fields follow. The two must therefore agree on field order and types, since
 * nothing in the bytes marks where a field begins.
 */
#include "qk_proto/input_event.h"

#include <fmt/format.h>

namespace qk_proto {

std::string_view wire_name(MouseButton b) {
  switch (b) {
    case MouseButton::Left:
      return "Left";
    case MouseButton::Right:
      return "Right";
    case MouseButton::Middle:
      return "Middle";
    case MouseButton::Extra1:
      return "Extra1";
    case MouseButton::Extra2:
      return "Extra2";
  }
  return "Unknown";
}

void Codec<InputEvent>::encode(Writer& w, const InputEvent& ev) {
  // The enumerator's number goes on the wire, so reordering Kind changes the format.
  w.variant(static_cast<std::uint32_t>(ev.kind()));
  ev.visit([&](const auto& e) {
    using T = std::decay_t<decltype(e)>;
    if constexpr (std::is_same_v<T, InputEvent::PointerMove>) {
      w.u16(e.x);
      w.u16(e.y);
    } else if constexpr (std::is_same_v<T, InputEvent::PointerButton>) {
      w.variant(static_cast<std::uint32_t>(e.button));
      w.boolean(e.pressed);
    } else if constexpr (std::is_same_v<T, InputEvent::PointerWheel>) {
      // Signed deltas are zigzag coded to keep small negatives short: -120 becomes 239, sent as EF
      // 01.
      w.i16(e.dx);
      w.i16(e.dy);
    } else if constexpr (std::is_same_v<T, InputEvent::KeyStroke>) {
      w.u32(e.code);
      w.boolean(e.pressed);
    } else {
      // The remaining alternative is TextInput; another type with a ch member would also land here
      // without a compile error.
      w.u32(e.ch);
    }
  });
}

Result<void> Codec<InputEvent>::decode(Reader& r, InputEvent& ev) {
  // Rejects an index at or above the count before the cast below turns it into a Kind.
  auto kind = r.variant(InputEvent::VARIANT_COUNT);
  if (!kind) return tl::unexpected(kind.error());
  switch (static_cast<InputEvent::Kind>(*kind)) {
    case InputEvent::Kind::PointerMove: {
      auto x = r.u16();
      if (!x) return tl::unexpected(x.error());
      auto y = r.u16();
      if (!y) return tl::unexpected(y.error());
      // ev is assigned after both reads succeed, so a failed decode leaves it unchanged, though
      // the reader may have advanced.
      ev = InputEvent::PointerMove{*x, *y};
      return {};
    }
    case InputEvent::Kind::PointerButton: {
      // Must equal the number of MouseButton values: indexes 0 to 4 pass, and 5 fails as invalid
      // before the cast.
      auto b = r.variant(5);
      if (!b) return tl::unexpected(b.error());
      auto p = r.boolean();
      if (!p) return tl::unexpected(p.error());
      ev = InputEvent::PointerButton{static_cast<MouseButton>(*b), *p};
      return {};
    }
    case InputEvent::Kind::PointerWheel: {
      auto dx = r.i16();
      if (!dx) return tl::unexpected(dx.error());
      auto dy = r.i16();
      if (!dy) return tl::unexpected(dy.error());
      ev = InputEvent::PointerWheel{*dx, *dy};
      return {};
    }
    case InputEvent::Kind::KeyStroke: {
      auto c = r.u32();
      if (!c) return tl::unexpected(c.error());
      auto p = r.boolean();
      if (!p) return tl::unexpected(p.error());
      ev = InputEvent::KeyStroke{*c, *p};
      return {};
    }
    case InputEvent::Kind::TextInput: {
      auto c = r.u32();
      if (!c) return tl::unexpected(c.error());
      ev = InputEvent::TextInput{*c};
      return {};
    }
  }
  // Needed for a kind that passes the count check yet has no case above.
  return Reader::invalid();
}

void Codec<InputEvent>::debug(std::string& out, const InputEvent& ev) {
  ev.visit([&](const auto& e) {
    using T = std::decay_t<decltype(e)>;
    if constexpr (std::is_same_v<T, InputEvent::PointerMove>) {
      out += fmt::format("PointerMove {{ x: {}, y: {} }}", e.x, e.y);
    } else if constexpr (std::is_same_v<T, InputEvent::PointerButton>) {
      out += fmt::format("PointerButton {{ button: {}, pressed: {} }}", wire_name(e.button), e.pressed);
    } else if constexpr (std::is_same_v<T, InputEvent::PointerWheel>) {
      out += fmt::format("PointerWheel {{ dx: {}, dy: {} }}", e.dx, e.dy);
    } else if constexpr (std::is_same_v<T, InputEvent::KeyStroke>) {
      out += fmt::format("KeyStroke {{ code: {}, pressed: {} }}", e.code, e.pressed);
    } else {
      out += fmt::format("TextInput {{ ch: {} }}", e.ch);
    }
  });
}

Bytes encode_input_event(const InputEvent& ev) { return encode_versioned(ev); }

Result<InputEvent> decode_input_event(ByteView body) { return decode_versioned<InputEvent>(body); }

std::string to_debug_string(const InputEvent& ev) { return debug_string(ev); }
std::string to_debug_string(MouseButton b) { return std::string(wire_name(b)); }

}  // namespace qk_proto
