// The protocol version and the wrapper that precedes every message with it.
#pragma once

#include <cstdint>
#include <string_view>

#include "qk_proto/codec.h"

namespace qk_proto {

inline constexpr std::uint16_t PROTOCOL_VERSION = 2;

// The wire wrapper of every message: version first, then the message.
template <class M>
struct Versioned {
  std::uint16_t version = PROTOCOL_VERSION;
  M message{};

  static constexpr std::string_view NAME = "Versioned";
  template <class Self, class F>
  static void fields(Self& s, F&& f) {
    f("version", s.version);
    f("message", s.message);
  }
  bool operator==(const Versioned&) const = default;
};

// Encodes {version, message}. Writing into a growable vector cannot fail.
template <class M>
Bytes encode_versioned(const Versioned<M>& v) {
  Bytes out;
  Writer w(out);
  encode_value(w, v);
  return out;
}

// Encodes the message behind PROTOCOL_VERSION.
template <class M>
Bytes encode_versioned(const M& m) {
  Bytes out;
  Writer w(out);
  w.u16(PROTOCOL_VERSION);
  encode_value(w, m);
  return out;
}

// The encoding of `m` behind PROTOCOL_VERSION up to the bytes of its last field, a byte string
// that is empty in `m`, announced as `tail_size` bytes long: the head plus those bytes is the
// encoding of the message holding them, so a large payload is written after its head with
// no copy into a message first.
template <class M>
Bytes encode_versioned_head(const M& m, std::size_t tail_size) {
  Bytes out = encode_versioned(m);
  out.pop_back();  // an empty byte string encodes as its length 0, one byte
  Writer w(out);
  w.varint(tail_size);
  return out;
}

// Decodes {version, message} from a complete buffer. The version is compared only after
// the whole message has been read; bytes after the message are ignored.
template <class M>
Result<M> decode_versioned(ByteView in) {
  Reader r(in);
  auto version = r.u16();
  if (!version) return tl::unexpected(version.error());
  M m{};
  auto res = decode_value(r, m);
  if (!res) return tl::unexpected(res.error());
  if (*version != PROTOCOL_VERSION) {
    return tl::unexpected(ProtoError::version_mismatch(*version, PROTOCOL_VERSION));
  }
  return m;
}

}  // namespace qk_proto
