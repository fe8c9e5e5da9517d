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
