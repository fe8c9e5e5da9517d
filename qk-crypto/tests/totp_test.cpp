#include "qk_crypto/totp.h"

#include <gtest/gtest.h>
#include <liboath/oath.h>

#include "test_util.h"

namespace qk_crypto {
namespace {

using test::bytes_of;

// RFC 6238 appendix B: the SHA-1 secret is the ASCII text "12345678901234567890".
constexpr std::string_view RFC_SECRET = "12345678901234567890";

TEST(Totp, Rfc6238Sha1VectorsPassTheCheck) {
  struct Vector {
    std::uint64_t time;
    const char* eight_digits;
  };
  // The RFC lists eight-digit codes; six-digit codes are their last six digits.
  for (const Vector& v :
       {Vector{59, "94287082"}, Vector{1111111109, "07081804"}, Vector{1111111111, "14050471"},
        Vector{1234567890, "89005924"}, Vector{2000000000, "69279037"}, Vector{20000000000, "65353130"}}) {
    SCOPED_TRACE(v.time);
    const std::string code = std::string(v.eight_digits).substr(2);
    const auto totp = build_totp(bytes_of(RFC_SECRET));
    ASSERT_TRUE(totp);
    EXPECT_EQ(totp->code_at(v.time), code);
    EXPECT_EQ(check_totp_code(bytes_of(RFC_SECRET), code, v.time, std::nullopt), v.time / 30);
  }
}

TEST(Totp, CodesAgreeWithLiboath) {
  ASSERT_EQ(oath_init(), OATH_OK);
  const auto secret = test::from_hex("a1b2c3d4e5f60718293a4b5c6d7e8f9001122334");
  const auto totp = build_totp(secret);
  ASSERT_TRUE(totp);
  for (std::uint64_t t = 0; t < 3'000'000'000ull; t += 123'456'789ull) {
    char code[16] = {};
    ASSERT_EQ(oath_totp_generate(reinterpret_cast<const char*>(secret.data()), secret.size(), static_cast<time_t>(t),
                                 30, 0, 6, code),
              OATH_OK);
    EXPECT_EQ(totp->code_at(t), code) << t;
  }
}

TEST(Totp, SecretBase32HasNoPadding) {
  const auto totp = build_totp(bytes_of(RFC_SECRET));
  ASSERT_TRUE(totp);
  EXPECT_EQ(totp->secret_b32(), "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  const auto sixteen = build_totp(bytes_of("0123456789abcdef"));
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(sixteen->secret_b32(), "GAYTEMZUGU3DOOBZMFRGGZDFMY");  // 26 characters, no '='
}

TEST(Totp, SecretsShorterThanSixteenBytesAcceptNothing) {
  const std::string_view fifteen = "123456789012345";
  const auto short_totp = build_totp(bytes_of(fifteen));
  ASSERT_FALSE(short_totp);
  EXPECT_TRUE(short_totp.error().is<CryptoError::Key>());
  // Codes computed with the same HMAC for the 15-byte key are still refused.
  const auto sixteen = build_totp(bytes_of("1234567890123456"));
  ASSERT_TRUE(sixteen);
  EXPECT_EQ(check_totp_code(bytes_of("1234567890123456"), sixteen->code_at(1000), 1000, std::nullopt), 1000 / 30);
  // The code a 15-byte key would give (computed by liboath) is refused.
  for (std::uint64_t t : {0ull, 59ull, 1000ull}) {
    char code[16] = {};
    ASSERT_EQ(oath_totp_generate(fifteen.data(), fifteen.size(), static_cast<time_t>(t), 30, 0, 6, code), OATH_OK);
    EXPECT_FALSE(check_totp_code(bytes_of(fifteen), code, t, std::nullopt));
  }
}

class TotpWindow : public ::testing::Test {
 protected:
  std::string code(std::uint64_t step) const { return totp_->code_at_step(step); }
  std::optional<std::uint64_t> check(std::string_view typed, std::uint64_t now,
                                     std::optional<std::uint64_t> last = std::nullopt) const {
    return check_totp_code(secret_, typed, now, last);
  }
  const std::vector<std::uint8_t> secret_ = test::from_hex("0f1e2d3c4b5a69788796a5b4c3d2e1f001020304");
  const tl::expected<UnattendedTotp, CryptoError> totp_ = build_totp(secret_);
};

TEST_F(TotpWindow, PreviousStepOnlyFromThirtySeconds) {
  ASSERT_TRUE(totp_);
  // At now = 29 only steps 0 and 1 are candidates (no step -1).
  EXPECT_EQ(check(code(0), 29), 0u);
  EXPECT_EQ(check(code(1), 29), 1u);
  EXPECT_FALSE(check(code(2), 29));
  // At now = 30 steps 0, 1 and 2.
  EXPECT_EQ(check(code(0), 30), 0u);
  EXPECT_EQ(check(code(1), 30), 1u);
  EXPECT_EQ(check(code(2), 30), 2u);
  EXPECT_FALSE(check(code(3), 30));
}

TEST_F(TotpWindow, NeighbouringStepsReturnTheirOwnStep) {
  ASSERT_TRUE(totp_);
  const std::uint64_t now = 1'700'000'015;  // step n = 56,666,667
  const std::uint64_t n = now / 30;
  EXPECT_EQ(check(code(n - 1), now), n - 1);
  EXPECT_EQ(check(code(n), now), n);
  EXPECT_EQ(check(code(n + 1), now), n + 1);
  EXPECT_FALSE(check(code(n - 2), now));
  EXPECT_FALSE(check(code(n + 2), now));
}

TEST_F(TotpWindow, ReplayGuard) {
  ASSERT_TRUE(totp_);
  const std::uint64_t now = 90'000'000'010;
  const std::uint64_t n = now / 30;
  // Last accepted n: the same code refused, n + 1 still accepted, n - 1 refused.
  EXPECT_FALSE(check(code(n), now, n));
  EXPECT_EQ(check(code(n + 1), now, n), n + 1);
  EXPECT_FALSE(check(code(n - 1), now, n));
  // Last accepted n + 1 (a code of the next step was used): nothing while in step n...
  for (std::uint64_t s : {n - 1, n, n + 1}) EXPECT_FALSE(check(code(s), now, n + 1)) << s;
  // ...and only the code of n + 2 while in step n + 1.
  const std::uint64_t later = now + 30;
  for (std::uint64_t s : {n, n + 1}) EXPECT_FALSE(check(code(s), later, n + 1)) << s;
  EXPECT_EQ(check(code(n + 2), later, n + 1), n + 2);
}

TEST_F(TotpWindow, TypedTextIsComparedExactly) {
  ASSERT_TRUE(totp_);
  const std::uint64_t now = 1'000'000'000;
  const std::string c = code(now / 30);
  EXPECT_TRUE(check(c, now));
  EXPECT_FALSE(check(c + " ", now));
  EXPECT_FALSE(check(" " + c, now));
  EXPECT_FALSE(check(c.substr(0, 3) + " " + c.substr(3), now));
  EXPECT_FALSE(check(c.substr(0, 5), now));
  EXPECT_FALSE(check("", now));
  EXPECT_FALSE(check(c + "0", now));
}

}  // namespace
}  // namespace qk_crypto
