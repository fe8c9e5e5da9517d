/*
 * Checks input events in both directions, from event to bytes and back, including the
 * length-prefixed frame that carries them. Coordinates and key codes travel as varints, wheel
 * steps as zigzag varints and button states as strict booleans. Malformed bodies are matched
 * against the exact error they must give. The last test fixes properties of the in-memory type at
 * compile time.
 */
#include <gtest/gtest.h>

#include "support/proto_test_util.h"

namespace qk_proto {
namespace {

using namespace qk_proto::testing;
using IE = InputEvent;

// The frame's first four bytes are the body length, and the body starts with version 2 and the
// event index. Encoding is compared with the whole frame, decoding with the body alone.
TEST(InputEvent, GoldenFrames) {
  struct Case {
    const char* what;
    InputEvent ev;
    Bytes frame;
  };
  // Varints carry seven bits per byte, lowest first. 0xE04B is 75 + 64 × 128 + 3 × 16384, giving
  // CB C0 03 with the continuation bit on the first two. Wheel steps are zigzag mapped first, so
  // -2 becomes 3 and 1 becomes 2.
  const Case cases[] = {
      {"move 32768,0", IE::PointerMove{32768, 0}, {0x06, 0, 0, 0, 0x02, 0x00, 0x80, 0x80, 0x02, 0x00}},
      {"move max", IE::PointerMove{65535, 65535}, {0x08, 0, 0, 0, 0x02, 0x00, 0xFF, 0xFF, 0x03, 0xFF, 0xFF, 0x03}},
      {"right down", IE::PointerButton{MouseButton::Right, true}, {0x04, 0, 0, 0, 0x02, 0x01, 0x01, 0x01}},
      {"wheel 0,-2", IE::PointerWheel{0, -2}, {0x04, 0, 0, 0, 0x02, 0x02, 0x00, 0x03}},
      {"wheel 1,0", IE::PointerWheel{1, 0}, {0x04, 0, 0, 0, 0x02, 0x02, 0x02, 0x00}},
      {"key E04B down", IE::KeyStroke{0xE04B, true}, {0x06, 0, 0, 0, 0x02, 0x03, 0xCB, 0xC0, 0x03, 0x01}},
      {"key 1E up", IE::KeyStroke{0x1E, false}, {0x04, 0, 0, 0, 0x02, 0x03, 0x1E, 0x00}},
      {"text e-acute", IE::TextInput{0xE9}, {0x04, 0, 0, 0, 0x02, 0x04, 0xE9, 0x01}},
      {"text emoji", IE::TextInput{0x1F600}, {0x05, 0, 0, 0, 0x02, 0x04, 0x80, 0xEC, 0x07}},
  };
  for (const auto& c : cases) {
    const Bytes body = encode_input_event(c.ev);
    EXPECT_EQ(hex(framed(body)), hex(c.frame)) << c.what;
    // The decoder expects the version at its first byte, so the four length bytes have to be
    // skipped.
    auto back = decode_input_event(ByteView(c.frame).subspan(4));
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, c.ev) << c.what;
  }
}

// Covers the ends of each range. A wheel step of -32768 maps to 65535 and 32767 to 65534, so both
// still fit an unsigned 16-bit varint.
TEST(InputEvent, EveryVariantAndExtremeRoundTrips) {
  const InputEvent events[] = {
      IE::PointerMove{0, 0},
      IE::PointerButton{MouseButton::Left, false},
      IE::PointerButton{MouseButton::Extra2, true},
      IE::PointerWheel{-32768, 32767},
      IE::PointerWheel{0, 0},
      IE::KeyStroke{0xFFFF'FFFF, true},
      IE::TextInput{0xD800},
      IE::TextInput{0xFFFF'FFFF},
  };
  // Event text is attached to the checks because the rows have no names of their own.
  for (const auto& ev : events) {
    const Bytes b = encode_input_event(ev);
    auto back = decode_input_event(b);
    ASSERT_TRUE(back) << to_debug_string(ev);
    EXPECT_EQ(*back, ev) << to_debug_string(ev);
    for (std::size_t n = 0; n < b.size(); ++n) {
      // Each proper prefix, the empty one included, must report that input ran out.
      EXPECT_EQ(decode_input_event(ByteView(b).first(n)).error(), ProtoError::deserialize(DECODE_END_OF_INPUT));
    }
  }
}

// Values outside a field's range are refused, not truncated or rounded to something valid. The
// version row has a complete body, because a broken one would report its decoding error instead.
TEST(InputEvent, StrictDecoding) {
  struct Case {
    const char* what;
    Bytes body;
    ProtoError error;
  };
  // FF FF 04 would be 16383 + 65536 = 81919, too large for 16 bits. In the 32-bit row the fifth
  // byte contributes 0x10 shifted by 28, which is 2^32, one past the range.
  const Case cases[] = {
      {"variant 5", {0x02, 0x05}, ProtoError::deserialize(DECODE_INVALID)},
      {"button 5", {0x02, 0x01, 0x05, 0x01}, ProtoError::deserialize(DECODE_INVALID)},
      {"pressed 2", {0x02, 0x01, 0x00, 0x02}, ProtoError::deserialize(DECODE_BAD_BOOL)},
      {"key pressed 2", {0x02, 0x03, 0x1E, 0x02}, ProtoError::deserialize(DECODE_BAD_BOOL)},
      {"u16 too wide", {0x02, 0x00, 0xFF, 0xFF, 0x04, 0x00}, ProtoError::deserialize(DECODE_BAD_VARINT)},
      {"u32 too wide", {0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, ProtoError::deserialize(DECODE_BAD_VARINT)},
      {"version 3", {0x03, 0x04, 0x41}, ProtoError::version_mismatch(3, 2)},
  };
  for (const auto& c : cases) {
    auto r = decode_input_event(c.body);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << to_debug_string(r.error());
  }
  // Bytes after the event are ignored, as with homebase messages.
  auto trailing = decode_input_event(Bytes{0x02, 0x04, 0x41, 0xFF, 0xFF});
  ASSERT_TRUE(trailing);
  EXPECT_EQ(*trailing, InputEvent(IE::TextInput{0x41}));
}

// An event must stay eight bytes and trivially copyable, so it can be passed by value or copied as
// raw memory. A member that breaks either property stops the build here.
TEST(InputEvent, PlainEightByteValue) {
  static_assert(sizeof(InputEvent) == 8);
  static_assert(std::is_trivially_copyable_v<InputEvent>);
  // Being constexpr, this also requires construction and kind() to work at compile time.
  constexpr InputEvent wheel = IE::PointerWheel{-3, 4};
  static_assert(wheel.kind() == IE::Kind::PointerWheel);
  EXPECT_EQ(wheel.pointer_wheel()->dx, -3);
  EXPECT_EQ(wheel.pointer_wheel()->dy, 4);
  // Asking for a kind the event does not hold gives an empty result, which callers must test
  // before using it.
  EXPECT_FALSE(wheel.pointer_move());
  // Two events of the same kind still differ when a payload field differs.
  EXPECT_NE(InputEvent(IE::KeyStroke{0x1E, true}), InputEvent(IE::KeyStroke{0x1E, false}));
  EXPECT_EQ(to_debug_string(InputEvent(IE::PointerButton{MouseButton::Right, true})),
            "PointerButton { button: Right, pressed: true }");
  EXPECT_EQ(to_debug_string(InputEvent(IE::PointerWheel{0, -2})), "PointerWheel { dx: 0, dy: -2 }");
  EXPECT_EQ(to_debug_string(InputEvent(IE::TextInput{233})), "TextInput { ch: 233 }");
}

}  // namespace
}  // namespace qk_proto
