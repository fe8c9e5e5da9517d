// Small helpers shared by the protocol tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "qk_proto/proto.h"

namespace qk_proto::testing {

// N cannot be deduced from the text and must be given, as in B<16>("host"). The result is
// dereferenced unchecked, so s must not exceed N bytes; tests of the cap call create directly.
template <std::size_t N>
Bounded<N> B(std::string_view s) {
  return *Bounded<N>::create(s);
}

// n must not exceed N, for the same reason as in B.
template <std::size_t N>
Bounded<N> filled(std::size_t n, std::uint8_t byte = 0xAB) {
  return *Bounded<N>::create(Bytes(n, byte));
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A frame as the reri-to-reri streams carry it: 4-byte little-endian length, then the body.
inline Bytes framed(const Bytes& body) {
  // Low byte first: a body of 6 bytes gives 06 00 00 00. The length must fit in 32 bits.
  auto n = static_cast<std::uint32_t>(body.size());
  Bytes out{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 24)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes varint(std::uint64_t v) {
  Bytes out;
  Writer(out).varint(v);
  return out;
}

// Consecutive bytes make a swapped or shifted id visible: sid(0x10) is 10 to 1F. The cast wraps
// past 255.
inline SessionId sid(std::uint8_t base) {
  SessionId s;
  for (std::size_t i = 0; i < s.bytes.size(); ++i) s.bytes[i] = static_cast<std::uint8_t>(base + i);
  return s;
}

inline Bytes sid_bytes(std::uint8_t base) {
  auto s = sid(base);
  return Bytes(s.bytes.begin(), s.bytes.end());
}

inline std::string deser(std::string_view text) { return "deserialize error: " + std::string(text); }

// A space follows every byte, the last included, so one byte 0x42 gives "42 ".
inline std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto x : b) {
    out += digits[x >> 4];
    out += digits[x & 15];
    out += ' ';
  }
  return out;
}

}  // namespace qk_proto::testing
