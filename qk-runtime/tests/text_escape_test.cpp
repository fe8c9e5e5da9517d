#include "qk_runtime/text_escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qk_runtime {
namespace {

TEST(TextEscape, QuotedAndPlainForms) {
  struct Case {
    std::string text, quoted, plain;
  };
  const std::vector<Case> cases = {
      {"plain text", R"("plain text")", "plain text"},
      {"", R"("")", ""},
      {"say \"hi\" C:\\x", R"("say \"hi\" C:\\x")", "say \"hi\" C:\\x"},
      // A line break, a carriage return and a tab: the text would start a line of its own.
      {"a\nb\rc\td", R"("a\nb\rc\td")", R"(a\nb\rc\td)"},
      // A terminal escape sequence, NUL and DEL.
      {"\x1b[31mred\x1b[0m", R"("\u{1b}[31mred\u{1b}[0m")", R"(\u{1b}[31mred\u{1b}[0m)"},
      {std::string("a\0b\x7f", 4), R"("a\0b\u{7f}")", R"(a\0b\u{7f})"},
      // C1 controls (a CSI on U+009B, NEL on U+0085) are escaped; other non-ASCII text stays.
      {"\xc2\x9b"
       "2J \xc2\x85 \xc2\xa0 \xc3\xa9 \xe2\x82\xac",
       "\"\\u{9b}2J \\u{85} \xc2\xa0 \xc3\xa9 \xe2\x82\xac\"", "\\u{9b}2J \\u{85} \xc2\xa0 \xc3\xa9 \xe2\x82\xac"},
      // Malformed UTF-8 is copied byte for byte (a lone C2 at the end included).
      {"x\xff\xc2", "\"x\xff\xc2\"", "x\xff\xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qk_runtime::quoted(c.text), c.quoted) << c.quoted;
    EXPECT_EQ(escape_controls(c.text), c.plain) << c.plain;
  }
}

TEST(TextEscape, NoControlByteSurvivesEitherForm) {
  std::string every;
  for (int c = 0; c < 256; ++c) every.push_back(static_cast<char>(c));
  for (int c = 0x80; c < 0xa0; ++c) every += std::string("\xc2") + static_cast<char>(c);
  for (const auto& out : {qk_runtime::quoted(every), escape_controls(every)}) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto c = static_cast<unsigned char>(out[i]);
      EXPECT_FALSE(c < 0x20 || c == 0x7f) << "control byte " << int(c) << " at " << i;
      if (c == 0xc2 && i + 1 < out.size()) {
        const auto next = static_cast<unsigned char>(out[i + 1]);
        EXPECT_FALSE(next >= 0x80 && next < 0xa0) << "C1 control at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace qk_runtime
