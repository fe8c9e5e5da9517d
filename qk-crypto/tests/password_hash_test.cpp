/*
 * Covers hashing passwords into PHC strings, verifying them, and wiping a string's memory. New
 * hashes use fixed Argon2id parameters and a fresh salt, while verification takes its algorithm
 * and costs from the stored string, so an Argon2i hash with other costs still verifies. Damaged or
 * foreign strings give false.
 */
#include "qk_crypto/password_hash.h"

#include <gtest/gtest.h>

namespace qk_crypto {
namespace {

constexpr std::string_view PREFIX = "$argon2id$v=19$m=65536,t=3,p=1$";

TEST(PasswordHash, PhcStringsHaveTheFixedFormAndFreshSalts) {
  const auto a = hash_password_phc("correct horse battery");
  const auto b = hash_password_phc("correct horse battery");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  for (const std::string& s : {*a, *b}) {
    // The 31-character prefix, 22 characters for the 16-byte salt, a '$' and 43 characters for the
    // 32-byte hash make 97. Unpadded Base64 gives these fixed lengths.
    EXPECT_EQ(s.size(), 97u) << s;
    EXPECT_TRUE(s.starts_with(PREFIX)) << s;
    EXPECT_EQ(s.find('=', PREFIX.size()), std::string::npos);  // no Base64 padding
    EXPECT_EQ(s[PREFIX.size() + 22], '$');
    EXPECT_TRUE(verify_password_phc(s, "correct horse battery"));
  }
  EXPECT_FALSE(verify_password_phc(*a, "correct horse batter"));
  EXPECT_NE(*a, *b);
}

TEST(PasswordHash, EmptyPasswordIsHashedLikeAnyOther) {
  const auto empty = hash_password_phc("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(verify_password_phc(*empty, ""));
}

TEST(PasswordHash, VerifyUsesTheStringsOwnParametersAndRefusesJunk) {
  // Made with: printf '%s' hunter2hunter2 | argon2 saltsaltsaltsalt -i -t 2 -m 10 -p 1 -l 32 -e
  const std::string argon2i =
      "$argon2i$v=19$m=1024,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$IlfleRq8cv5AEMbKFufNkm0bBuTTdauMBP36TKN5X2g";
  EXPECT_TRUE(verify_password_phc(argon2i, "hunter2hunter2"));
  EXPECT_FALSE(verify_password_phc(argon2i, "hunter2"));
  EXPECT_FALSE(verify_password_phc(argon2i.substr(0, argon2i.size() - 1), "hunter2hunter2"));
  EXPECT_FALSE(verify_password_phc("", "x"));
  EXPECT_FALSE(verify_password_phc("not a phc string", "x"));
  // Keeps everything through the last '$' and drops the hash, so a string with an empty hash field
  // must not match.
  EXPECT_FALSE(verify_password_phc(argon2i.substr(0, argon2i.rfind('$') + 1), "hunter2hunter2"));
  EXPECT_FALSE(verify_password_phc("$scrypt$ln=16,r=8,p=1$aM15713r3Xsvxbi31lqr1Q$", "x"));
}

TEST(PasswordHash, WipeStringClearsTheWholeAllocation) {
  std::string s = "secret password text that is long enough to be on the heap";
  // Shrinking keeps the allocation, so old text remains past the new end. Clearing just the 10
  // visible characters would leave it there, hence the check up to the capacity.
  s.resize(10);
  const char* p = s.data();
  const std::size_t cap = s.capacity();
  wipe_string(s);
  EXPECT_TRUE(s.empty());
  // The same buffer must remain: a reallocation would free the old one, and p would then point to
  // released memory.
  EXPECT_EQ(s.data(), p);
  for (std::size_t i = 0; i < cap; ++i) EXPECT_EQ(p[i], '\0') << i;
}

}  // namespace
}  // namespace qk_crypto
