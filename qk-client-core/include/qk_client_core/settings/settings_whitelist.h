// The address list of unattended access: the comma-separated unattended_ip_whitelist text
// and the entries the host compares a viewer's address with.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qk_client_core {

struct IpWhitelistEntry {
  // One IPv4 address.
  struct V4 {
    std::array<std::uint8_t, 4> addr{};
    bool operator==(const V4&) const = default;
  };
  // One IPv6 address.
  struct V6 {
    std::array<std::uint8_t, 16> addr{};
    bool operator==(const V6&) const = default;
  };
  // An IPv4 network: the address as written (host bits are kept) and a prefix of 0 to 32.
  struct V4Net {
    std::array<std::uint8_t, 4> addr{};
    std::uint8_t prefix = 0;
    bool operator==(const V4Net&) const = default;
  };

  std::variant<V4, V6, V4Net> value;

  bool operator==(const IpWhitelistEntry&) const = default;
};

// Display form: "192.168.1.7", "::1", "10.0.0.0/8".
std::string to_string(const IpWhitelistEntry& entry);

// The state of splitting a whitelist text at commas. The text must outlive it.
struct WhitelistSplit {
  explicit WhitelistSplit(std::string_view text) : rest(text) {}
  std::string_view rest;
  bool done = false;
};

// The next valid entry of the split, skipping invalid and empty items; nothing at the end.
std::optional<IpWhitelistEntry> next_whitelist_entry(WhitelistSplit& split);

// Every valid entry of the text, in text order. Items are separated only by commas and
// trimmed of white space; invalid items are skipped silently. Never fails.
std::vector<IpWhitelistEntry> parse_ip_whitelist(std::string_view text);

// The items of the text that are not empty and are no valid entry, trimmed, in text order:
// what parse_ip_whitelist skips. The views point into `text`.
std::vector<std::string_view> unparsed_whitelist_items(std::string_view text);

// Whether the text is empty or white space only (the same white space the parser
// trims). A text that is not blank but yields no entry restricts to nothing.
bool ip_whitelist_blank(std::string_view text);

}  // namespace qk_client_core
