// The compact binary encoding shared by every protocol message: little-endian base-128
// varints, zigzag for signed values, one byte per bool and option tag, length-prefixed
// byte strings, raw fixed-size identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "qk_proto/error.h"

namespace qk_proto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

template <class T>
using Result = tl::expected<T, ProtoError>;

// Appends encoded values to one growable byte vector.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { varint(v); }
  void u32(std::uint32_t v) { varint(v); }
  void u64(std::uint64_t v) { varint(v); }
  void i16(std::int16_t v) {
    auto u = static_cast<std::uint16_t>(v);
    varint(static_cast<std::uint16_t>((u << 1) ^ static_cast<std::uint16_t>(v >> 15)));
  }
  void i32(std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    varint(static_cast<std::uint32_t>((u << 1) ^ static_cast<std::uint32_t>(v >> 31)));
  }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void option_tag(bool present) { out_.push_back(present ? 1 : 0); }
  void variant(std::uint32_t index) { varint(index); }
  // Length-prefixed byte string.
  void bytes(ByteView b) {
    varint(b.size());
    raw(b);
  }
  // Raw bytes without a length (fixed-size identifiers).
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }

 private:
  Bytes& out_;
};

// Reads encoded values from a complete buffer. Never reads past the end, never allocates
// more than the bytes actually present.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }

  Result<std::uint8_t> u8() {
    if (pos_ >= in_.size()) return end_of_input();
    return in_[pos_++];
  }
  Result<std::uint16_t> u16() {
    auto v = varint(3, 0x03);
    if (!v) return tl::unexpected(v.error());
    return static_cast<std::uint16_t>(*v);
  }
  Result<std::uint32_t> u32() {
    auto v = varint(5, 0x0F);
    if (!v) return tl::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
  }
  Result<std::uint64_t> u64() { return varint(10, 0x01); }
  Result<std::uint64_t> length() { return varint(10, 0x01); }
  Result<std::int16_t> i16() {
    auto u = u16();
    if (!u) return tl::unexpected(u.error());
    auto x = static_cast<std::uint16_t>((*u >> 1) ^ static_cast<std::uint16_t>(0u - (*u & 1u)));
    return static_cast<std::int16_t>(x);
  }
  Result<std::int32_t> i32() {
    auto u = u32();
    if (!u) return tl::unexpected(u.error());
    auto x = static_cast<std::uint32_t>((*u >> 1) ^ (0u - (*u & 1u)));
    return static_cast<std::int32_t>(x);
  }
  Result<bool> boolean() {
    auto b = u8();
    if (!b) return tl::unexpected(b.error());
    if (*b > 1) return tl::unexpected(ProtoError::deserialize(DECODE_BAD_BOOL));
    return *b == 1;
  }
  Result<bool> option_tag() {
    auto b = u8();
    if (!b) return tl::unexpected(b.error());
    if (*b > 1) return tl::unexpected(ProtoError::deserialize(DECODE_BAD_OPTION));
    return *b == 1;
  }
  // Variant index of an enumeration with `count` variants.
  Result<std::uint32_t> variant(std::uint32_t count) {
    auto v = u32();
    if (!v) return v;
    if (*v >= count) return invalid();
    return v;
  }
  // Length-prefixed byte string of at most `cap` bytes. The bytes present are checked
  // before anything is allocated; the cap is checked after (a short buffer is end of input).
  Result<Bytes> bytes(std::uint64_t cap) {
    auto n = length();
    if (!n) return tl::unexpected(n.error());
    if (*n > remaining()) return end_of_input();
    if (*n > cap) return invalid();
    auto first = in_.begin() + static_cast<std::ptrdiff_t>(pos_);
    Bytes out(first, first + static_cast<std::ptrdiff_t>(*n));
    pos_ += static_cast<std::size_t>(*n);
    return out;
  }
  // Exactly n raw bytes.
  Result<ByteView> raw(std::size_t n) {
    if (n > remaining()) return end_of_input();
    ByteView v = in_.subspan(pos_, n);
    pos_ += n;
    return v;
  }

  static tl::unexpected<ProtoError> end_of_input() {
    return tl::unexpected(ProtoError::deserialize(DECODE_END_OF_INPUT));
  }
  static tl::unexpected<ProtoError> invalid() { return tl::unexpected(ProtoError::deserialize(DECODE_INVALID)); }

 private:
  // At most max_bytes bytes; the last one allowed must not exceed last_max.
  Result<std::uint64_t> varint(int max_bytes, std::uint8_t last_max) {
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos_ >= in_.size()) return end_of_input();
      std::uint8_t b = in_[pos_++];
      if (i == max_bytes - 1 && b > last_max) {
        return tl::unexpected(ProtoError::deserialize(DECODE_BAD_VARINT));
      }
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
    return tl::unexpected(ProtoError::deserialize(DECODE_BAD_VARINT));  // not reached
  }

  ByteView in_;
  std::size_t pos_ = 0;
};

}  // namespace qk_proto
