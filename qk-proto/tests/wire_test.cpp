/*
 * Tests the lowest layer, on which the message tests build: varints, zigzag numbers, booleans,
 * bounded fields and lists, and the texts of errors and identifiers. Values go through a Writer
 * into a byte buffer and come back through a Reader, which tracks how much input is left.
 * Malformed inputs fix both the error and the order of checks, since a length can be over its cap
 * and beyond the input at once. Compile-time checks tie secret fields to the holder type that
 * wipes them.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "qk_proto/control.h"
#include "qk_proto/homebase.h"

#include "support/proto_test_util.h"

namespace qk_proto {
namespace {

using namespace qk_proto::testing;

// 300 is 2 × 128 + 44, so it is written as 44 with the continuation bit, AC, and then 02. The
// largest 64-bit value needs ten bytes: nine carry 63 bits and the last carries one.
TEST(WireVarint, WriterEmitsShortestForm) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16'384, {0x80, 0x80, 0x01}},
      {std::numeric_limits<std::uint64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(varint(c.value), c.bytes) << c.value;
    Reader r(c.bytes);
    EXPECT_EQ(r.u64(), c.value);
    // The reader must consume the whole number, or the next field would start in the wrong place.
    EXPECT_EQ(r.remaining(), 0u);
  }
}

// The last byte allowed for each width may use only the bits that still fit. For 16 bits the third
// byte may be at most 03, because 04 would mean 65536. A continuation bit on that last byte is
// refused as well.
TEST(WireVarint, ReaderWidthLimits) {
  struct Case {
    const char* what;
    int width;  // 16, 32, 64
    Bytes bytes;
    bool ok;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"u16 long zero form", 16, {0x82, 0x00}, true, 2},
      {"u16 longer zero", 16, {0x80, 0x00}, true, 0},
      {"u16 third byte 0x03", 16, {0xFF, 0xFF, 0x03}, true, 65'535},
      {"u16 third byte 0x04", 16, {0x80, 0x80, 0x04}, false, 0},
      {"u16 third byte continues", 16, {0x80, 0x80, 0x81}, false, 0},
      {"u32 fifth byte 0x0F", 32, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, true, 0xFFFF'FFFFull},
      {"u32 fifth byte 0x10", 32, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, false, 0},
      {"u64 tenth byte 0x01", 64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, true, 1ull << 63},
      {"u64 tenth byte 0x02", 64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, false, 0},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    // The three widths give different result types; map widens the value to 64 bits and passes an
    // error through unchanged.
    Result<std::uint64_t> got = c.width == 16   ? r.u16().map([](auto v) { return std::uint64_t{v}; })
                                : c.width == 32 ? r.u32().map([](auto v) { return std::uint64_t{v}; })
                                                : r.u64();
    if (c.ok) {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, c.value) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), ProtoError::deserialize(DECODE_BAD_VARINT)) << c.what;
    }
  }
}

// Both bytes ask for another and a 32-bit number may have five, so the missing input is the error,
// not the number's width. The text is written out here to pin the constant's wording.
TEST(WireVarint, TruncatedIsEndOfInput) {
  const Bytes b{0x80, 0x80};
  Reader r(b);
  auto v = r.u32();
  ASSERT_FALSE(v);
  EXPECT_EQ(to_string(v.error()), deser("Hit the end of buffer, expected more data"));
}

// Zigzag sends a value v of zero or more to 2v and a negative one to -2v - 1, so small numbers of
// either sign stay short. The largest and smallest 32-bit values land on the two highest unsigned
// numbers.
TEST(WireZigzag, MapsBothWays) {
  struct Case {
    std::int32_t value;
    std::uint32_t mapped;
  };
  const Case cases[] = {{0, 0},
                        {-1, 1},
                        {1, 2},
                        {-2, 3},
                        {2, 4},
                        {std::numeric_limits<std::int32_t>::max(), 0xFFFF'FFFEu},
                        {std::numeric_limits<std::int32_t>::min(), 0xFFFF'FFFFu}};
  for (const auto& c : cases) {
    Bytes out;
    Writer(out).i32(c.value);
    EXPECT_EQ(out, varint(c.mapped)) << c.value;
    Reader r(out);
    EXPECT_EQ(r.i32(), c.value);
  }
  // The 16-bit reader and writer must carry both ends of the signed range without losing the sign.
  for (int v : {0, -1, 1, -32768, 32767}) {
    Bytes out;
    Writer(out).i16(static_cast<std::int16_t>(v));
    Reader r(out);
    EXPECT_EQ(r.i16(), v);
  }
  Bytes out;
  Writer(out).i16(-32768);
  EXPECT_EQ(out, (Bytes{0xFF, 0xFF, 0x03}));  // 65535
}

// Any tag other than 0 or 1 is an error rather than a synonym for true. Booleans and option tags
// have separate texts, so a log shows which was being read.
TEST(WirePrimitives, BoolAndOptionTagsAreStrict) {
  const Bytes two{0x02};
  EXPECT_EQ(Reader(two).boolean().error(), ProtoError::deserialize("Found a bool that wasn't 0 or 1"));
  EXPECT_EQ(Reader(two).option_tag().error(),
            ProtoError::deserialize("Found an Option discriminant that wasn't 0 or 1"));
  const Bytes one{0x01};
  EXPECT_EQ(Reader(one).boolean(), true);
  const Bytes none{};
  EXPECT_EQ(Reader(none).boolean().error(), ProtoError::deserialize(DECODE_END_OF_INPUT));
}

TEST(WireBounded, DecodingAtItsCap) {
  // Cap 8: 8 bytes decode, 9 bytes fail with the generic text, a length of 9 with only 5
  // bytes left fails with the end-of-input text.
  const Bytes eight = cat({{0x08}, Bytes(8, 'x')});
  const Bytes nine = cat({{0x09}, Bytes(9, 'x')});
  const Bytes short_nine = cat({{0x09}, Bytes(5, 'x')});
  // Shared by the three blocks, while each block has its own reader, because a reader moves
  // forward as it is used.
  Bounded<8> b;
  {
    Reader r(eight);
    ASSERT_TRUE(decode_value(r, b));
    EXPECT_EQ(b.size(), 8u);
  }
  {
    Reader r(nine);
    // All nine bytes are there, so the length passes the check against the input and fails against
    // the cap.
    EXPECT_EQ(decode_value(r, b).error(), ProtoError::deserialize(DECODE_INVALID));
  }
  {
    Reader r(short_nine);
    EXPECT_EQ(decode_value(r, b).error(), ProtoError::deserialize(DECODE_END_OF_INPUT));
  }
}

TEST(WireBounded, ForgedHugeLengthDoesNotAllocate) {
  // A length near 2^64 with a few bytes behind it: end of input, checked before allocating.
  const Bytes forged{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a', 'b'};
  Reader r(forged);
  // The caller allows any length here, so the input size alone has to stop the read.
  EXPECT_EQ(r.bytes(std::numeric_limits<std::uint64_t>::max()).error(), ProtoError::deserialize(DECODE_END_OF_INPUT));
  BoundedVec<Candidate, 16> v;
  Reader r2(forged);
  // In the list path the same number is an element count. The next byte, 'a', read as a length
  // asks for 97 bytes where one is left.
  EXPECT_EQ(decode_value(r2, v).error(), ProtoError::deserialize(DECODE_END_OF_INPUT));
}

TEST(WireBounded, ListElementsFailOnTheirOwnBeforeTheCountIsCompared) {
  // A count beyond the bytes left does not hide a bad first element: its own error comes
  // first. A list over its cap is still refused once its elements are read.
  struct Case {
    Bytes in;
    std::string_view text;
  };
  // In the third row all three elements are good, so the cap of 2 gives the error. In the fourth
  // the third element is bad and its error comes first, although the list is over its cap too.
  const Case cases[] = {
      {{0x05, 0x02}, DECODE_BAD_BOOL},
      {{0x05, 0x01}, DECODE_END_OF_INPUT},
      {{0x03, 0x01, 0x00, 0x01}, DECODE_INVALID},
      {{0x03, 0x01, 0x00, 0x02}, DECODE_BAD_BOOL},
  };
  for (const auto& c : cases) {
    BoundedVec<bool, 2> v;
    Reader r(c.in);
    EXPECT_EQ(decode_value(r, v).error(), ProtoError::deserialize(std::string(c.text)));
  }
  BoundedVec<bool, 2> ok;
  const Bytes two{0x02, 0x01, 0x00};
  Reader r(two);
  ASSERT_TRUE(decode_value(r, ok));
  EXPECT_EQ(ok.size(), 2u);
}

// A value over the cap gives an error carrying its full length; it is not cut to fit. For a list
// the limit counts elements, not bytes.
TEST(WireBounded, CreateRefusesOverCap) {
  auto ok = Bounded<64>::create(Bytes(64, 1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 64u);
  auto over = Bounded<64>::create(Bytes(70, 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ProtoError::too_large("Bounded", 70, 64));
  EXPECT_EQ(to_string(over.error()), "field `Bounded` length 70 exceeds maximum 64");

  auto vec_ok = BoundedVec<int, 2>::create({1, 2});
  ASSERT_TRUE(vec_ok);
  auto vec_over = BoundedVec<int, 2>::create({1, 2, 3});
  ASSERT_FALSE(vec_over);
  EXPECT_EQ(to_string(vec_over.error()), "field `BoundedVec` length 3 exceeds maximum 2");
}

TEST(WireBounded, WipeZeroesAndEmpties) {
  auto b = B<16>("secret");
  b.wipe();
  EXPECT_TRUE(b.empty());
}

// Passwords, one-time codes and session tokens travel in holders that wipe
// their bytes when they let them go.
template <class T>
constexpr bool is_secret_holder = false;
// Matches the wiping holder at any cap. A plain Bounded falls through to the general template and
// counts as false.
template <std::size_t N>
constexpr bool is_secret_holder<SecretBounded<N>> = true;
// An optional field counts when the type inside it is a wiping holder.
template <std::size_t N>
constexpr bool is_secret_holder<std::optional<SecretBounded<N>>> = true;

// Runs at compile time, so changing one of these fields back to a plain holder stops the build. A
// new field that carries a secret has to be added by hand.
TEST(WireBounded, SecretFieldsUseTheWipingHolder) {
  using M = HomebaseMessage;
  static_assert(is_secret_holder<decltype(M::CreateAccount::password)>);
  static_assert(is_secret_holder<decltype(M::TotpProvision::secret_b32)>);
  static_assert(is_secret_holder<decltype(M::TotpProvision::otpauth_uri)>);
  static_assert(is_secret_holder<decltype(M::VerifyTotp::code)>);
  static_assert(is_secret_holder<decltype(M::Login::password)>);
  static_assert(is_secret_holder<decltype(M::Login::totp_code)>);
  static_assert(is_secret_holder<decltype(M::LoginOk::token)>);
  static_assert(is_secret_holder<decltype(M::Logout::token)>);
  static_assert(is_secret_holder<decltype(M::SavedConnList::token)>);
  static_assert(is_secret_holder<decltype(M::SavedConnAdd::token)>);
  static_assert(is_secret_holder<decltype(M::SavedConnDelete::token)>);
  static_assert(is_secret_holder<decltype(M::SavedConnTouch::token)>);
  static_assert(is_secret_holder<decltype(ControlMessage::UnattendedAuthProof::password)>);
  static_assert(is_secret_holder<decltype(ControlMessage::UnattendedAuthProof::totp_code)>);
  // The counterexample shows that the trait can be false; without it, a trait that was true for
  // every type would satisfy the lines above.
  static_assert(!is_secret_holder<decltype(M::Login::username)>);
  SUCCEED();
}

TEST(WireBounded, SecretHolderHandsItsBufferOnAndDecodesLikeBounded) {
  SecretBounded<32> token = B<32>("tok-123");
  // Taken before the move so the addresses can be compared. The same address afterwards means the
  // bytes were handed over and no second copy was left in memory.
  const std::uint8_t* buffer = token.bytes().data();
  SecretBounded<32> moved = std::move(token);
  EXPECT_EQ(moved.bytes().data(), buffer) << "a move copied the secret";
  EXPECT_TRUE(token.empty());  // NOLINT: the moved-from state is part of the contract
  SecretBounded<32> assigned;
  assigned = std::move(moved);
  // Move assignment must hand the buffer on in the same way as move construction.
  EXPECT_EQ(assigned.bytes().data(), buffer);
  EXPECT_EQ(assigned.text(), "tok-123");

  // The token is given as a plain Bounded and converted to the wiping holder. It encodes, decodes
  // and compares like an ordinary field.
  const HomebaseMessage ok = HomebaseMessage::LoginOk{B<32>("tok-123"), 7};
  auto decoded = decode_homebase_message(encode_homebase_message(ok));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, ok);
  // The secret holder prints under the name Bounded, with cap and length only.
  EXPECT_EQ(to_debug_string(*decoded), "LoginOk { token: Bounded<32>(7 bytes), expires_at_unix: 7 }");
}

// Each error has a readable form for users and a structured one that shows the kind and its
// fields, with strings in quotes. Both are compared in full, so a change of wording must be made
// here too.
TEST(ProtoErrorText, DisplayAndDebugForms) {
  struct Case {
    ProtoError e;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {ProtoError::too_large("message", 2'097'153, 2'097'152), "field `message` length 2097153 exceeds maximum 2097152",
       "TooLarge { field: \"message\", got: 2097153, max: 2097152 }"},
      {ProtoError::version_mismatch(3, PROTOCOL_VERSION), "protocol version mismatch: peer=3, ours=2",
       "VersionMismatch { peer: 3, ours: 2 }"},
      {ProtoError::serialize(ENCODE_BUFFER_FULL), "serialize error: The serialize buffer is full",
       "Serialize(\"The serialize buffer is full\")"},
      {ProtoError::deserialize(DECODE_END_OF_INPUT), "deserialize error: Hit the end of buffer, expected more data",
       "Deserialize(\"Hit the end of buffer, expected more data\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.e), c.display);
    EXPECT_EQ(to_debug_string(c.e), c.debug);
  }
}

// The text is the id modulo 1000000000, padded with zeros to nine digits. 1234567890 becomes 234
// 567 890, and both 0 and 1000000000 become 000 000 000, so the text cannot identify an id
// uniquely.
TEST(ReriIdFormat, LastNineDigitsInGroups) {
  struct Case {
    std::uint64_t id;
    const char* text;
  };
  const Case cases[] = {
      {1'234'567, "001 234 567"},     {0, "000 000 000"},
      {1'234'567'890, "234 567 890"}, {999'999'999, "999 999 999"},
      {1'000'000'000, "000 000 000"}, {std::numeric_limits<std::uint64_t>::max(), "709 551 615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_reri_id(ReriId{c.id}), c.text);
    // The overload taking a plain number must agree with the one taking a ReriId.
    EXPECT_EQ(format_reri_id(c.id), c.text);
  }
}

// Small values print as composite messages show them: a wrapper gives its name and content, an
// optional gives None or Some(...), and bytes give only cap and length.
TEST(Diagnostic, PrimitiveForms) {
  EXPECT_EQ(debug_string(ReriId{42}), "ReriId(42)");
  EXPECT_EQ(to_debug_string(ReriId{42}), "ReriId(42)");
  EXPECT_EQ(to_debug_string(sid(1)), "SessionId([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16])");
  EXPECT_EQ(debug_string(Versioned<HomebaseMessage>{2, HomebaseMessage::Ack{}}),
            "Versioned { version: 2, message: Ack }");
  EXPECT_EQ(debug_string(sid(0)), "SessionId([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15])");
  EXPECT_EQ(debug_string(B<256>("hello world")), "Bounded<256>(11 bytes)");
  EXPECT_EQ(debug_string(std::optional<Bounded<8>>{}), "None");
  EXPECT_EQ(debug_string(std::optional<Bounded<8>>{B<8>("123456")}), "Some(Bounded<8>(6 bytes))");
  EXPECT_EQ(debug_string(true), "true");
  EXPECT_EQ(debug_string(std::int32_t{-5}), "-5");
}

}  // namespace
}  // namespace qk_proto
