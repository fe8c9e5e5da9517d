#include "qk_runtime/text_escape.h"

#include <fmt/format.h>

namespace qk_runtime {

namespace {

void append_control(std::string& out, unsigned code) {
  switch (code) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\0':
      out += "\\0";
      return;
    default:
      out += fmt::format("\\u{{{:x}}}", code);
  }
}

// Appends `text`, escaping control characters; with `quoting`, quotes and
// backslashes too. C1 controls are the two-byte UTF-8 forms C2 80 to C2 9F;
// every other byte, malformed ones included, is copied as it is.
void append_escaped(std::string& out, std::string_view text, bool quoting) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      append_control(out, c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      append_control(out, static_cast<unsigned char>(text[++i]));
    } else {
      if (quoting && (c == '"' || c == '\\')) out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  append_escaped(out, text, true);
  out.push_back('"');
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, false);
  return out;
}

}  // namespace qk_runtime
