/*
 * Checks control messages against the wire format from several sides: round trips of a sample of
 * each variant, exact bytes, field size limits, malformed input, version handling and debug text.
 * every_control_message supplies the samples for both the round-trip and the debug-text tests,
 * while confirm_with and cursor_with build bodies by hand so that they can hold lengths beyond the
 * caps. In the raw bytes the first is the version, normally 2, and the second the variant index.
 */
#include <gtest/gtest.h>

#include <set>

#include "support/proto_test_util.h"

namespace qk_proto {
namespace {

using namespace qk_proto::testing;
using CM = ControlMessage;

// Holds one sample per variant. A new variant needs an entry here and a new count in the
// round-trip test.
std::vector<ControlMessage> every_control_message() {
  return {
      CM::PakeMessage{filled<256>(32)},
      CM::PakeConfirm{filled<64>(32)},
      CM::SessionAccepted{{true, ClipboardDirection::ViewerToHost, false}},
      CM::SessionDenied{RejectReason::NotAuthorized},
      CM::EndSession{},
      CM::QualityReport{{300, 2, 0, 15'000}},
      CM::RequestKeyframe{},
      CM::CursorShape{4, 5, filled<MAX_CURSOR_RGBA>(16), 2, 2},
      CM::CursorMove{-100, 2'000'000},
      CM::DisplayInfo{1920, 1080},
      CM::Ping{0},
      CM::Pong{0xFFFF'FFFF'FFFF'FFFFull},
      CM::UnattendedAuthRequired{true},
      CM::UnattendedAuthProof{B<256>("s3cret-password"), B<8>("C0DE99")},
  };
}

TEST(ControlMessage, EveryVariantRoundTrips) {
  std::set<std::size_t> seen;
  for (const auto& m : every_control_message()) {
    seen.insert(m.value.index());
    const Bytes b = encode_control_message(m);
    EXPECT_EQ(b[0], 0x02);
    // Fits in one byte because the indexes are below 128; the order of the alternatives is thus
    // part of the format.
    EXPECT_EQ(b[1], m.value.index());
    auto back = decode_control_message(b);
    // ASSERT leaves the test on failure, so the dereference below always has a value.
    ASSERT_TRUE(back) << m.name() << ": " << to_string(back.error());
    EXPECT_EQ(*back, m) << m.name();
    // Each proper prefix, the empty one included, must report end of input and not some other
    // error.
    for (std::size_t n = 0; n < b.size(); ++n) {
      auto cut = decode_control_message(ByteView(b).first(n));
      ASSERT_FALSE(cut) << m.name() << " cut at " << n;
      EXPECT_EQ(cut.error(), ProtoError::deserialize(DECODE_END_OF_INPUT));
    }
  }
  // The set drops repeats, so 14 proves that the samples cover 14 distinct variants.
  EXPECT_EQ(seen.size(), 14u);
  // The proof without a code round-trips too.
  ControlMessage no_code = CM::UnattendedAuthProof{B<256>("pw"), std::nullopt};
  EXPECT_EQ(*decode_control_message(encode_control_message(no_code)), no_code);
}

TEST(ControlMessage, GoldenBytes) {
  struct Case {
    const char* what;
    ControlMessage msg;
    Bytes bytes;
  };
  // Worked values: 300 is AC 02, its low seven bits with the continuation bit set and then 2;
  // 15000 is 98 75; zigzag turns -1 into 1 and 1 into 2. An absent code is the tag 00, a present
  // one 01 followed by its length and bytes.
  const Case cases[] = {
      {"Ping 0", CM::Ping{0}, {0x02, 0x0A, 0x00}},
      {"RequestKeyframe", CM::RequestKeyframe{}, {0x02, 0x06}},
      {"EndSession", CM::EndSession{}, {0x02, 0x04}},
      {"SessionDenied Unavailable", CM::SessionDenied{RejectReason::Unavailable}, {0x02, 0x03, 0x00}},
      {"SessionAccepted",
       CM::SessionAccepted{{true, ClipboardDirection::Bidirectional, false}},
       {0x02, 0x02, 0x01, 0x01, 0x00}},
      {"Proof without code", CM::UnattendedAuthProof{B<256>("pw"), std::nullopt}, {0x02, 0x0D, 0x02, 'p', 'w', 0x00}},
      {"Proof with code", CM::UnattendedAuthProof{B<256>("pw"), B<8>("123456")},
       cat({{0x02, 0x0D, 0x02, 'p', 'w', 0x01, 0x06}, str("123456")})},
      {"CursorMove -1 1", CM::CursorMove{-1, 1}, {0x02, 0x08, 0x01, 0x02}},
      {"QualityReport", CM::QualityReport{{300, 2, 0, 15'000}}, {0x02, 0x05, 0xAC, 0x02, 0x02, 0x00, 0x98, 0x75}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(encode_control_message(c.msg)), hex(c.bytes)) << c.what;
    auto back = decode_control_message(c.bytes);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(*back, c.msg) << c.what;
  }
}

Bytes confirm_with(std::size_t n) {
  Bytes b{0x02, 0x01};
  Writer(b).bytes(Bytes(n, 0x11));
  return b;
}

Bytes cursor_with(std::size_t n) {
  Bytes b{0x02, 0x07, 0x00, 0x00};
  Writer(b).bytes(Bytes(n, 0xEE));
  // The two trailing fields, each 256 as the varint 80 02; width is one of them.
  b.insert(b.end(), {0x80, 0x02, 0x80, 0x02});
  return b;
}

TEST(ControlMessage, FieldCapsAtTheirBounds) {
  EXPECT_TRUE(decode_control_message(confirm_with(64)));
  // All 65 bytes are present, so this reaches the cap check; a short buffer would report end of
  // input first.
  EXPECT_EQ(decode_control_message(confirm_with(65)).error(), ProtoError::deserialize(DECODE_INVALID));
  auto cursor = decode_control_message(cursor_with(MAX_CURSOR_RGBA));
  ASSERT_TRUE(cursor);
  EXPECT_EQ(cursor->get_if<CM::CursorShape>()->width, 256);
  EXPECT_EQ(decode_control_message(cursor_with(MAX_CURSOR_RGBA + 1)).error(), ProtoError::deserialize(DECODE_INVALID));
  auto pake = [](std::size_t n) {
    Bytes b{0x02, 0x00};
    Writer(b).bytes(Bytes(n, 1));
    return b;
  };
  EXPECT_TRUE(decode_control_message(pake(256)));
  EXPECT_EQ(decode_control_message(pake(257)).error(), ProtoError::deserialize(DECODE_INVALID));
}

TEST(ControlMessage, MalformedBodies) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string_view text;
  };
  // Each body breaks one rule. Enum indexes start at 0, so the first invalid reason is 5 and the
  // first invalid variant 14. The nonce spreads over ten bytes, and the tenth may add just bit 63,
  // so its value 02 is too large.
  const Case cases[] = {
      {"clipboard index 4", {0x02, 0x02, 0x01, 0x04, 0x00}, DECODE_INVALID},
      {"control byte 2", {0x02, 0x02, 0x02, 0x01, 0x00}, DECODE_BAD_BOOL},
      {"file_transfer byte 7", {0x02, 0x02, 0x01, 0x01, 0x07}, DECODE_BAD_BOOL},
      {"reason 5", {0x02, 0x03, 0x05}, DECODE_INVALID},
      {"totp_required byte 2", {0x02, 0x0C, 0x02}, DECODE_BAD_BOOL},
      {"option tag 2", {0x02, 0x0D, 0x00, 0x02}, DECODE_BAD_OPTION},
      {"variant 14", {0x02, 0x0E}, DECODE_INVALID},
      {"ping nonce too long",
       {0x02, 0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
       DECODE_BAD_VARINT},
  };
  for (const auto& c : cases) {
    auto r = decode_control_message(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), ProtoError::deserialize(c.text)) << c.what;
  }
}

TEST(ControlMessage, VersionCheckedAfterTheBody) {
  auto v1 = decode_control_message(Bytes{0x01, 0x0A, 0x00});
  ASSERT_FALSE(v1);
  EXPECT_EQ(to_string(v1.error()), "protocol version mismatch: peer=1, ours=2");
  auto v3 = decode_control_message(encode_control_message(Versioned<ControlMessage>{3, CM::EndSession{}}));
  EXPECT_EQ(v3.error(), ProtoError::version_mismatch(3, 2));
  // The version is wrong here too, but the missing nonce is reported because the body is decoded
  // first.
  EXPECT_EQ(decode_control_message(Bytes{0x01, 0x0A}).error(), ProtoError::deserialize(DECODE_END_OF_INPUT));
  // Bytes after a complete body are ignored.
  auto trailing = decode_control_message(Bytes{0x02, 0x04, 0x09, 0x09});
  ASSERT_TRUE(trailing);
  EXPECT_TRUE(trailing->is<CM::EndSession>());
}

TEST(ControlMessage, DiagnosticForms) {
  struct Case {
    ControlMessage msg;
    std::string text;
  };
  // Bounded fields show their cap and length in place of their content.
  const Case cases[] = {
      {CM::PakeMessage{filled<256>(32)}, "PakeMessage { data: Bounded<256>(32 bytes) }"},
      {CM::SessionAccepted{{true, ClipboardDirection::Bidirectional, false}},
       "SessionAccepted { granted: Capabilities { control: true, clipboard: Bidirectional, file_transfer: "
       "false } }"},
      {CM::QualityReport{{300, 2, 0, 15'000}},
       "QualityReport(QualityReport { frames_received: 300, frames_dropped: 2, jitter_us: 0, rtt_us: "
       "15000 })"},
      {CM::UnattendedAuthProof{B<256>("s3cret-password"), B<8>("C0DE99")},
       "UnattendedAuthProof { password: Bounded<256>(15 bytes), totp_code: Some(Bounded<8>(6 bytes)) }"},
      {CM::UnattendedAuthProof{B<256>("s3cret-password"), std::nullopt},
       "UnattendedAuthProof { password: Bounded<256>(15 bytes), totp_code: None }"},
      {CM::EndSession{}, "EndSession"},
      {CM::RequestKeyframe{}, "RequestKeyframe"},
      {CM::CursorMove{-1, 1}, "CursorMove { x: -1, y: 1 }"},
      {CM::SessionDenied{RejectReason::Unavailable}, "SessionDenied { reason: Unavailable }"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_debug_string(c.msg), c.text);
  // The UnattendedAuthProof sample contains both strings, so these searches would fail if debug
  // text ever printed the field contents.
  for (const auto& m : every_control_message()) {
    const std::string text = to_debug_string(m);
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("C0DE99"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qk_proto
