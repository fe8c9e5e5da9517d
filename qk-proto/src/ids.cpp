/*
 * Formats ids for display and debugging.
 */
#include "qk_proto/ids.h"

#include <fmt/format.h>

#include "qk_proto/codec.h"

namespace qk_proto {

std::string format_reri_id(std::uint64_t id) {
  // Keeps the lowest nine decimal digits, zero-padded in threes: 1234567 becomes 001 234 567, and
  // 1000000000 becomes 000 000 000.
  const std::uint64_t n = id % 1'000'000'000ull;
  return fmt::format("{:03} {:03} {:03}", n / 1'000'000, (n / 1'000) % 1'000, n % 1'000);
}

std::string format_reri_id(ReriId id) { return format_reri_id(id.value); }

std::string to_debug_string(ReriId id) { return debug_string(id); }
std::string to_debug_string(const SessionId& id) { return debug_string(id); }

}  // namespace qk_proto
