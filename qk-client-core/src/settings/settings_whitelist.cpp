/*
 * Reads a comma-separated whitelist into IPv4 addresses, IPv4 networks and IPv6 addresses, and
 * writes entries back as text. A WhitelistSplit is the cursor: next_item takes one trimmed item
 * off it, and next_whitelist_entry keeps going past blank and unreadable items until one parses.
 * unparsed_whitelist_items runs the same split and parser, so it lists exactly the non-blank items
 * that parse_ip_whitelist leaves out. The item views point into the caller's text, which must
 * outlive them.
 */
#include "qk_client_core/settings/settings_whitelist.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace qk_client_core {
namespace {

// The failure value of decode matches none of these ranges, so trimming stops at malformed bytes.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence of `len` bytes at `p`; U+FFFD-like failure gives 0xFFFFFFFF.
char32_t decode(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0] < 0x80 ? p[0] : 0xFFFFFFFF;
  // The mask strips the length bits of the lead byte. For E3 80 80 it leaves 3, and two shifts by
  // 6 bits give 0xC0 and then 0x3000, the ideographic space.
  char32_t c = p[0] & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0xFFFFFFFF;
    c = (c << 6) | (p[i] & 0x3F);
  }
  return c;
}

// A stray continuation byte or an impossible lead counts as one byte, which decode then refuses
// because it is not ASCII.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

std::string_view trim_unicode(std::string_view s) {
  auto bytes = [&] { return reinterpret_cast<const unsigned char*>(s.data()); };
  while (!s.empty()) {
    // The cap keeps decode inside the text when a sequence is cut short at its end.
    std::size_t len = std::min(sequence_length(bytes()[0]), s.size());
    if (!is_unicode_space(decode(bytes(), len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // UTF-8 is walked backwards over at most three continuation bytes to find the lead. With "a"
    // followed by E3 80 80, start goes from 3 to 1 and len is 3, which must agree with the length
    // the lead byte announces before anything is removed.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (bytes()[start] & 0xC0) == 0x80) --start;
    std::size_t len = s.size() - start;
    if (sequence_length(bytes()[start]) != len || !is_unicode_space(decode(bytes() + start, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

// Dotted-quad IPv4: four decimal octets, no leading zeros (glibc's inet_pton is strict).
std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
  if (text.empty() || text.size() > 15 || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string z(text);
  std::array<std::uint8_t, 4> out{};
  if (inet_pton(AF_INET, z.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

// Standard IPv6 text forms ("::" compression, dotted-quad tail); no brackets, zone or prefix.
std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
  // The explicit length 5 is what brings the NUL into the set; a view built from the literal alone
  // would stop before it.
  if (text.empty() || text.find_first_of(std::string_view("[]%/\0", 5)) != std::string_view::npos) {
    return std::nullopt;
  }
  std::string z(text);
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, z.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

// Decimal 0 to 32, an optional leading "+", leading zeros allowed.
std::optional<std::uint8_t> parse_prefix(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested at each digit, so long input cannot overflow: "0032" gives 32, while "33" fails on
    // its second digit.
    if (value > 32) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<IpWhitelistEntry> parse_item(std::string_view item) {
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    auto addr = parse_v4(trim_unicode(item.substr(0, slash)));
    auto prefix = parse_prefix(trim_unicode(item.substr(slash + 1)));
    if (!addr || !prefix) return std::nullopt;
    return IpWhitelistEntry{IpWhitelistEntry::V4Net{*addr, *prefix}};
  }
  if (auto v4 = parse_v4(item)) return IpWhitelistEntry{IpWhitelistEntry::V4{*v4}};
  if (auto v6 = parse_v6(item)) return IpWhitelistEntry{IpWhitelistEntry::V6{*v6}};
  return std::nullopt;
}

std::string v4_text(const std::array<std::uint8_t, 4>& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

}  // namespace

std::string to_string(const IpWhitelistEntry& entry) {
  if (const auto* v4 = std::get_if<IpWhitelistEntry::V4>(&entry.value)) return v4_text(v4->addr);
  if (const auto* net = std::get_if<IpWhitelistEntry::V4Net>(&entry.value)) {
    return fmt::format("{}/{}", v4_text(net->addr), net->prefix);
  }
  const auto& v6 = std::get<IpWhitelistEntry::V6>(entry.value);
  // INET6_ADDRSTRLEN has room for the longest address and its terminator. The output is the short
  // form, so an entry typed as "0:0:0:0:0:0:0:1" comes back as "::1".
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, v6.addr.data(), buf, sizeof buf);
  return buf;
}

namespace {

// The next item of the split, trimmed (maybe empty); nothing at the end.
std::optional<std::string_view> next_item(WhitelistSplit& split) {
  if (split.done) return std::nullopt;
  std::string_view item;
  if (auto comma = split.rest.find(','); comma != std::string_view::npos) {
    item = split.rest.substr(0, comma);
    split.rest.remove_prefix(comma + 1);
  } else {
    item = split.rest;
    split.rest = {};
    // The flag tells the end apart from an empty remainder: "a," yields "a", then an empty item,
    // then nothing.
    split.done = true;
  }
  return trim_unicode(item);
}

}  // namespace

std::optional<IpWhitelistEntry> next_whitelist_entry(WhitelistSplit& split) {
  while (auto item = next_item(split)) {
    if (item->empty()) continue;
    if (auto entry = parse_item(*item)) return entry;
  }
  return std::nullopt;
}

std::vector<std::string_view> unparsed_whitelist_items(std::string_view text) {
  std::vector<std::string_view> out;
  WhitelistSplit split(text);
  while (auto item = next_item(split))
    if (!item->empty() && !parse_item(*item)) out.push_back(*item);
  return out;
}

std::vector<IpWhitelistEntry> parse_ip_whitelist(std::string_view text) {
  std::vector<IpWhitelistEntry> out;
  WhitelistSplit split(text);
  while (auto entry = next_whitelist_entry(split)) out.push_back(std::move(*entry));
  return out;
}

// Blank means whitespace only; "," is not blank although it holds no entries.
bool ip_whitelist_blank(std::string_view text) { return trim_unicode(text).empty(); }

}  // namespace qk_client_core
