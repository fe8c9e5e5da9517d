// Errors of encoding, decoding and version checking of protocol messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qk_proto {

// Fixed texts carried by ProtoError::Kind::Deserialize.
inline constexpr std::string_view DECODE_END_OF_INPUT = "Hit the end of buffer, expected more data";
inline constexpr std::string_view DECODE_BAD_VARINT = "Found a varint that didn't terminate within its width";
inline constexpr std::string_view DECODE_BAD_BOOL = "Found a bool that wasn't 0 or 1";
inline constexpr std::string_view DECODE_BAD_OPTION = "Found an Option discriminant that wasn't 0 or 1";
inline constexpr std::string_view DECODE_INVALID = "Deserialization failed: value out of range";
// Fixed text carried by ProtoError::Kind::Serialize.
inline constexpr std::string_view ENCODE_BUFFER_FULL = "The serialize buffer is full";

struct ProtoError {
  enum class Kind {
    TooLarge,         // field, got, max
    VersionMismatch,  // peer, ours
    Serialize,        // text
    Deserialize,      // text
  };

  Kind kind = Kind::Deserialize;
  std::string field;  // TooLarge: "Bounded", "BoundedVec" or "message"
  std::uint64_t got = 0;
  std::uint64_t max = 0;
  std::uint16_t peer = 0;
  std::uint16_t ours = 0;
  std::string text;  // Serialize / Deserialize

  static ProtoError too_large(std::string_view field, std::uint64_t got, std::uint64_t max);
  static ProtoError version_mismatch(std::uint16_t peer, std::uint16_t ours);
  static ProtoError serialize(std::string_view text);
  static ProtoError deserialize(std::string_view text);

  bool operator==(const ProtoError&) const = default;
};

// Display text, e.g. "deserialize error: Hit the end of buffer, expected more data".
std::string to_string(const ProtoError& e);
// Debug form: the variant name with its payload, e.g. Deserialize("...").
std::string to_debug_string(const ProtoError& e);

}  // namespace qk_proto
