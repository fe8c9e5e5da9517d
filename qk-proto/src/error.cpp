/*
 * Builds the protocol's error values and turns them into text. Each factory sets the kind and just
 * the fields that go with it, and both text functions switch on the kind to print those same
 * fields. A new kind therefore needs a factory and a case in each switch.
 */
#include "qk_proto/error.h"

#include <fmt/format.h>

#include <qk_runtime/text_escape.h>

namespace qk_proto {

ProtoError ProtoError::too_large(std::string_view field, std::uint64_t got, std::uint64_t max) {
  ProtoError e;
  e.kind = Kind::TooLarge;
  e.field = std::string(field);
  e.got = got;
  e.max = max;
  return e;
}

ProtoError ProtoError::version_mismatch(std::uint16_t peer, std::uint16_t ours) {
  ProtoError e;
  e.kind = Kind::VersionMismatch;
  e.peer = peer;
  e.ours = ours;
  return e;
}

ProtoError ProtoError::serialize(std::string_view text) {
  ProtoError e;
  e.kind = Kind::Serialize;
  e.text = std::string(text);
  return e;
}

ProtoError ProtoError::deserialize(std::string_view text) {
  ProtoError e;
  e.kind = Kind::Deserialize;
  e.text = std::string(text);
  return e;
}

std::string to_string(const ProtoError& e) {
  switch (e.kind) {
    case ProtoError::Kind::TooLarge:
      return fmt::format("field `{}` length {} exceeds maximum {}", e.field, e.got, e.max);
    case ProtoError::Kind::VersionMismatch:
      // The tests compare this wording exactly, so a change here must be matched there.
      return fmt::format("protocol version mismatch: peer={}, ours={}", e.peer, e.ours);
    case ProtoError::Kind::Serialize:
      return fmt::format("serialize error: {}", e.text);
    case ProtoError::Kind::Deserialize:
      return fmt::format("deserialize error: {}", e.text);
  }
  // Fallback for a kind value outside the listed cases.
  return "unknown protocol error";
}

std::string to_debug_string(const ProtoError& e) {
  switch (e.kind) {
    case ProtoError::Kind::TooLarge:
      // Doubled braces are fmt's escape for a literal brace, and the text goes through quoted,
      // unlike in to_string.
      return fmt::format("TooLarge {{ field: {}, got: {}, max: {} }}", qk_runtime::quoted(e.field), e.got, e.max);
    case ProtoError::Kind::VersionMismatch:
      return fmt::format("VersionMismatch {{ peer: {}, ours: {} }}", e.peer, e.ours);
    case ProtoError::Kind::Serialize:
      return "Serialize(" + qk_runtime::quoted(e.text) + ")";
    case ProtoError::Kind::Deserialize:
      return "Deserialize(" + qk_runtime::quoted(e.text) + ")";
  }
  return "Unknown";
}

}  // namespace qk_proto
