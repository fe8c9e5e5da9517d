/*
 * Checks UTF-8 validation and repair against tables of byte strings. Repaired text is compared
 * exactly, then passed back to the validator, so both functions must agree on what is well-formed.
 */
#include "qk_runtime/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesEveryMalformedKind) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  // The limit is pinned from both sides: F4 8F BF BF is U+10FFFF, F4 90 80 80 would be U+110000.
  // Overlong C0 AF would decode to 0x2F, which fits one byte.
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "reri:42", true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x80\x94", true},
      {"four-byte max", "\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"overlong two-byte", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"overlong four-byte", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated", "\xE2\x80", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"invalid lead", "\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qk_runtime::is_valid_utf8(c.bytes), c.valid) << c.name;
}

}  // namespace

namespace {

TEST(Utf8, ReplacesEachMaximalIllFormedSubpartWithOneReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // E2 80 begins a valid sequence, so it yields one replacement; after ED only 80..9F may follow,
  // so A0 and 80 each get their own. Text after a \x escape must not start with a hex digit, or
  // the escape absorbs it.
  const Case cases[] = {
      {"well-formed stays", "a\xC3\xA9\xF4\x8F\xBF\xBF", "a\xC3\xA9\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80z", "a" + fffd + "z"},
      {"truncated three-byte is one subpart", "\xE2\x80z", fffd + "z"},
      {"surrogate: lead alone, then two continuations", "\xED\xA0\x80", fffd + fffd + fffd},
      {"invalid lead", "\xFF\xFE", fffd + fffd},
      {"truncated at the end", "ok\xF0\x9F\x98", "ok" + fffd},
  };
  for (const auto& c : cases) {
    const std::string got = qk_runtime::to_valid_utf8(c.in);
    EXPECT_EQ(got, c.out) << c.name;
    EXPECT_TRUE(qk_runtime::is_valid_utf8(got)) << c.name;
  }
}

}  // namespace
