#include "qk_crypto/pin.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "pin_internal.h"
#include "test_util.h"

namespace qk_crypto {
namespace {

using test::bytes_of;
using test::to_hex;

TEST(FormatPin, SplitsIntoTwoGroupsWithMiddleDot) {
  EXPECT_EQ(format_pin("12345678"),
            "1234\xC2\xB7"
            "5678");
  EXPECT_EQ(format_pin("00000042"),
            "0000\xC2\xB7"
            "0042");
  EXPECT_EQ(format_pin(*Pin::from_digits("00120034")),
            "0012\xC2\xB7"
            "0034");
  // Nine characters, ten bytes.
  EXPECT_EQ(format_pin("98765432").size(), 10u);
  // Only the first eight bytes are shown.
  EXPECT_EQ(format_pin("1234567890"),
            "1234\xC2\xB7"
            "5678");
}

struct NormalizeCase {
  const char* typed;
  const char* expected;  // nullptr: refused
};

class NormalizePin : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizePin, Table) {
  const auto& c = GetParam();
  const auto pin = normalize_pin(c.typed);
  if (c.expected == nullptr) {
    EXPECT_FALSE(pin.has_value()) << "accepted " << pin->digits();
  } else {
    ASSERT_TRUE(pin.has_value());
    EXPECT_EQ(pin->digits(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizePin,
    ::testing::Values(NormalizeCase{"12345678", "12345678"}, NormalizeCase{"1234 5678", "12345678"},
                      NormalizeCase{"1234-5678", "12345678"},
                      NormalizeCase{"1234\xC2\xB7"
                                    "5678",
                                    "12345678"},  // display form
                      NormalizeCase{"1234\t5678", "12345678"},
                      NormalizeCase{"1234\xC2\xA0"
                                    "5678",
                                    "12345678"},  // no-break space
                      NormalizeCase{"1234\xE3\x80\x80"
                                    "5678",
                                    "12345678"},  // ideographic space
                      NormalizeCase{"1234\xC2\x85"
                                    "5678",
                                    "12345678"},  // next line
                      NormalizeCase{"1234\xE2\x80\x8A"
                                    "5678",
                                    "12345678"},  // hair space U+200A
                      NormalizeCase{"1234\xE2\x80\xAF"
                                    "5678",
                                    "12345678"},  // narrow no-break space
                      NormalizeCase{"\xE1\x9A\x80"
                                    "12345678\xE2\x81\x9F",
                                    "12345678"},  // U+1680, U+205F
                      NormalizeCase{"1234\xE2\x80\xA8"
                                    "56\xE2\x80\xA9"
                                    "78",
                                    "12345678"},  // U+2028/2029
                      NormalizeCase{" 1 2 3 4 5 6 7 8 ", "12345678"}, NormalizeCase{"\r\n00001234\x0B\x0C", "00001234"},
                      NormalizeCase{"--0000-0000--", "00000000"}, NormalizeCase{"1234567", nullptr},
                      NormalizeCase{"123456789", nullptr}, NormalizeCase{"1234a678", nullptr},
                      NormalizeCase{"1234_5678", nullptr}, NormalizeCase{"1234.5678", nullptr},
                      NormalizeCase{"1234\xE2\x80\x8B"
                                    "5678",
                                    nullptr},  // zero-width space is not white space
                      NormalizeCase{"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96"
                                    "\xEF\xBC\x97\xEF\xBC\x98",
                                    nullptr},  // full-width digits
                      NormalizeCase{"1234\xE0\x80\xA0"
                                    "5678",
                                    nullptr},  // overlong space is no character
                      NormalizeCase{"1234\xA0"
                                    "5678",
                                    nullptr},  // stray byte
                      NormalizeCase{"", nullptr}, NormalizeCase{"   ", nullptr}));

TEST(NormalizePin, RefusesEmbeddedNul) {
  EXPECT_FALSE(normalize_pin(std::string_view("1234\0"
                                              "5678",
                                              9))
                   .has_value());
}

TEST(GeneratePin, RejectsDrawsAtAndAboveTheBound) {
  // 4,199,999,999 would be accepted under a 4.2e9 bound; 400,000,000 is the first refused.
  std::deque<std::uint32_t> draws = {4'294'967'295u, 4'199'999'999u, 400'000'000u, 399'999'999u};
  int calls = 0;
  const Pin pin = detail::pin_from_draws([&] {
    ++calls;
    const auto v = draws.front();
    draws.pop_front();
    return v;
  });
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(pin.digits(), "99999999");
}

TEST(GeneratePin, ReducesModuloAndKeepsLeadingZeros) {
  struct Case {
    std::uint32_t draw;
    const char* digits;
  };
  for (const Case& c : {Case{0, "00000000"}, Case{42, "00000042"}, Case{100'000'000, "00000000"},
                        Case{312'345'678, "12345678"}, Case{209'999'999, "09999999"}}) {
    const Pin pin = detail::pin_from_draws([&] { return c.draw; });
    EXPECT_EQ(pin.digits(), c.digits) << c.draw;
  }
}

TEST(GeneratePin, OutputsAreEightDigitsAndNormaliseUnchanged) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const Pin pin = generate_pin();
    ASSERT_EQ(pin.digits().size(), 8u);
    const auto again = normalize_pin(pin.digits());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, pin);
    seen.insert(std::string(pin.digits()));
  }
  // 2000 draws from 10^8 values collide with probability about 2%; allow a few.
  EXPECT_GT(seen.size(), 1995u);
}

// Made once with the argon2 command-line tool (Debian package argon2):
//   printf '%s' 01234567 | argon2 quelmark-salt-16 -id -t 3 -m 16 -p 1 -l 32 -r
// (-m 16 is 2^16 KiB = 64 MiB; version 0x13 is the tool's default). The same with the
// display form "0123·4567" as the password gives d00388ee...d85d9f2d9.
constexpr const char* LOOKUP_VECTOR = "3d27c3de8faa04d8985bb2d6994b98fae4568e494dd3db87ea5abaedb2ac9a86";
constexpr const char* DISPLAY_FORM_VECTOR = "d00388eeb637c620eed1c6f7c7fe571bbfce1713d303d06bd0e9110d85d9f2d9";

TEST(DerivePinLookup, MatchesArgon2idReferenceVector) {
  const auto salt_bytes = bytes_of("quelmark-salt-16");
  std::span<const std::uint8_t, 16> salt(salt_bytes.data(), 16);
  const Pin pin = *Pin::from_digits("01234567");
  const PinLookup lookup = derive_pin_lookup(pin, salt);
  EXPECT_EQ(to_hex(lookup), LOOKUP_VECTOR);

  // The display form is a different password and must never be what is hashed.
  EXPECT_EQ(to_hex(derive_pin_lookup("0123\xC2\xB7"
                                     "4567",
                                     salt)),
            DISPLAY_FORM_VECTOR);

  // Another salt gives another lookup.
  const auto other_bytes = bytes_of("quelmark-salt-17");
  EXPECT_NE(derive_pin_lookup(pin, std::span<const std::uint8_t, 16>(other_bytes.data(), 16)), lookup);
}

}  // namespace
}  // namespace qk_crypto
