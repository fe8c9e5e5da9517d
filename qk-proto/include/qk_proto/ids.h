// Identifiers of reris and sessions, and the display form of a reri id.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qk_proto {

// A reri's identifier, assigned by the homebase at enrolment. Encoded as a u64 varint.
struct ReriId {
  std::uint64_t value = 0;
  auto operator<=>(const ReriId&) const = default;
};

// 16 opaque bytes naming one session. Encoded as its raw bytes.
struct SessionId {
  std::array<std::uint8_t, 16> bytes{};
  auto operator<=>(const SessionId&) const = default;
};

// The last nine decimal digits, zero-padded, in three groups of three: "001 234 567".
std::string format_reri_id(ReriId id);
std::string format_reri_id(std::uint64_t id);

// Diagnostic forms: ReriId(n) and SessionId([b0, b1, ..., b15]).
std::string to_debug_string(ReriId id);
std::string to_debug_string(const SessionId& id);

}  // namespace qk_proto

template <>
struct std::hash<qk_proto::ReriId> {
  std::size_t operator()(const qk_proto::ReriId& id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};

template <>
struct std::hash<qk_proto::SessionId> {
  std::size_t operator()(const qk_proto::SessionId& id) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : id.bytes) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
