#include "qk_runtime/utf8.h"

namespace qk_runtime {

namespace {

// Length of the well-formed sequence starting at s[i] (1 to 4), or, for an
// ill-formed one, the negated length of its maximal subpart (the longest
// prefix that could still have begun a well-formed sequence, at least 1).
int sequence_length(std::span<const std::uint8_t> s, std::size_t i) noexcept {
  const std::uint8_t c = s[i];
  if (c < 0x80) return 1;
  int n;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int k = 1; k < n; ++k) {
    if (i + static_cast<std::size_t>(k) >= s.size()) return -k;
    const std::uint8_t cc = s[i + static_cast<std::size_t>(k)];
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    if (cc < min || cc > max) return -k;
  }
  return n;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const int n = sequence_length(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

bool is_valid_utf8(std::string_view text) noexcept { return is_valid_utf8(as_bytes(text)); }

std::string to_valid_utf8(std::string_view text) {
  const auto s = as_bytes(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const int n = sequence_length(s, i);
    if (n > 0) {
      out.append(text.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace qk_runtime
