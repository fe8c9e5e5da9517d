/*
 * Checks the parser for a comma-separated list of allowed IP addresses and IPv4 networks. Valid
 * items become entries in text order, while invalid ones are left out without failing the whole
 * list and can be asked for separately to tell the user. The same splitting is also tested one
 * entry at a time through a WhitelistSplit, which keeps the position between calls. Small builders
 * make the expected entries, which are compared by value.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "qk_client_core/settings/settings_whitelist.h"

namespace qk_client_core {
namespace {

using Entry = IpWhitelistEntry;

Entry v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return Entry{Entry::V4{{a, b, c, d}}}; }
Entry net(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint8_t prefix) {
  return Entry{Entry::V4Net{{a, b, c, d}, prefix}};
}
// Counts on a new V6 starting with all bytes zero, as only the last is set.
Entry v6_loopback() {
  Entry::V6 v;
  v.addr[15] = 1;
  return Entry{v};
}

TEST(IpWhitelist, SingleItems) {
  struct Case {
    const char* item;
    std::optional<Entry> result;
  };
  // An IPv4-mapped address stays a 16-byte IPv6 entry and is not turned into the IPv4 address
  // 1.2.3.4.
  Entry::V6 mapped;
  mapped.addr[10] = 0xFF;
  mapped.addr[11] = 0xFF;
  mapped.addr[12] = 1;
  mapped.addr[13] = 2;
  mapped.addr[14] = 3;
  mapped.addr[15] = 4;
  Entry::V6 doc;
  doc.addr[0] = 0x20;
  doc.addr[1] = 0x01;
  doc.addr[2] = 0x0D;
  doc.addr[3] = 0xB8;
  doc.addr[15] = 0x0A;

  const Case cases[] = {
      {"10.0.0.0/8", net(10, 0, 0, 0, 8)},
      {"192.168.1.7", v4(192, 168, 1, 7)},
      {"::1", v6_loopback()},
      {"1.2.3.4/+24", net(1, 2, 3, 4, 24)},
      {"1.2.3.4 / 8", net(1, 2, 3, 4, 8)},
      {"1.2.3.4/08", net(1, 2, 3, 4, 8)},
      {"1.2.3.4/0", net(1, 2, 3, 4, 0)},
      {"1.2.3.4/32", net(1, 2, 3, 4, 32)},
      {"10.1.2.3/8", net(10, 1, 2, 3, 8)},  // host bits kept as written
      {"0.0.0.0", v4(0, 0, 0, 0)},
      {"255.255.255.255", v4(255, 255, 255, 255)},
      {"::ffff:1.2.3.4", Entry{mapped}},
      {"2001:DB8::a", Entry{doc}},
      {"\xE3\x80\x80 192.168.1.7\t\xC2\xA0", v4(192, 168, 1, 7)},  // Unicode blanks trimmed
      {"bad", std::nullopt},
      {"1.2.3.4/33", std::nullopt},
      {"1.2.3.4/-0", std::nullopt},
      {"1.2.3.4/+", std::nullopt},
      {"1.2.3.4/ 8x", std::nullopt},
      {"010.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.-4", std::nullopt},
      {"fe80::/10", std::nullopt},
      {"::1/128", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"1.2.3.4/", std::nullopt},
      {"1.2.3.4/8/9", std::nullopt},
      {"1.2.3.4\n5.6.7.8", std::nullopt},
      {"1.2.3.4;5.6.7.8", std::nullopt},
      {"1.2.3.4:80", std::nullopt},
      {"localhost", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_ip_whitelist(c.item);
    if (c.result) {
      ASSERT_EQ(got.size(), 1u) << c.item;
      EXPECT_EQ(got[0], *c.result) << c.item << " gave " << to_string(got[0]);
    } else {
      // The message reads got[0] when the check fails, and then the list has an element.
      EXPECT_TRUE(got.empty()) << c.item << " gave " << to_string(got[0]);
    }
  }
}

TEST(IpWhitelist, ListKeepsTextOrderAndSkipsInvalidItems) {
  auto got = parse_ip_whitelist(" 10.0.0.0/8,,bad, 192.168.1.7 ,::1,1.2.3.4/33,\n1.2.3.4/+24 ,");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], net(10, 0, 0, 0, 8));
  EXPECT_EQ(got[1], v4(192, 168, 1, 7));
  EXPECT_EQ(got[2], v6_loopback());
  EXPECT_EQ(got[3], net(1, 2, 3, 4, 24));
}

// What the list skips, to be told to the user: each item as written, trimmed, in text order.
TEST(IpWhitelist, TheSkippedItemsAreTheNonEmptyInvalidOnes) {
  struct Case {
    const char* text;
    std::vector<std::string_view> skipped;
  };
  // Blank items are skipped silently, since there is nothing to show the user; the others come
  // back without their surrounding blanks.
  const Case cases[] = {
      {"127.0.0.1, abc", {"abc"}},
      {" 10.0.0.0/8,,bad, 192.168.1.7 ,::1,1.2.3.4/33,\n1.2.3.4/+24 ,", {"bad", "1.2.3.4/33"}},
      {"300.1.2.3, nope", {"300.1.2.3", "nope"}},
      {"10.0.0.1", {}},
      {" , ,\t", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(unparsed_whitelist_items(c.text), c.skipped) << c.text;
}

TEST(IpWhitelist, EmptyOrBlankTextGivesNothing) {
  for (const char* text : {"", " ", " , ,\t", "\r\n"}) {
    EXPECT_TRUE(parse_ip_whitelist(text).empty()) << text;
  }
}

TEST(IpWhitelist, StepwiseSplit) {
  WhitelistSplit split("bad,1.1.1.1,,::1");
  // One call moves past "bad" and stops at the first valid entry, so the caller sees no gaps.
  auto first = next_whitelist_entry(split);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, v4(1, 1, 1, 1));
  auto second = next_whitelist_entry(split);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, v6_loopback());
  EXPECT_FALSE(next_whitelist_entry(split));
  // Asking again after the end must stay harmless and give nothing.
  EXPECT_FALSE(next_whitelist_entry(split));
}

TEST(IpWhitelist, DisplayForms) {
  // The prefix is printed for a network, while a single address gets no "/32".
  EXPECT_EQ(to_string(net(10, 0, 0, 0, 8)), "10.0.0.0/8");
  EXPECT_EQ(to_string(v4(192, 168, 1, 7)), "192.168.1.7");
  EXPECT_EQ(to_string(v6_loopback()), "::1");
}

}  // namespace
}  // namespace qk_client_core
