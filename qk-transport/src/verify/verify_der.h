#pragma once

// The certificate fields the checks need beyond what the GnuTLS certificate accessors give.
// GnuTLS hands out the issuer and subject names (raw), the public key and the attributes of
// a name, but not the raw to-be-signed bytes a signature covers: those are sliced out here by
// a minimal DER reader.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qk_transport::der {

using View = std::span<const std::uint8_t>;

struct Tlv {
  std::uint8_t tag = 0;
  View content;  // the value bytes
  View whole;    // tag, length and value
};

inline constexpr std::uint8_t TAG_SEQUENCE = 0x30;
inline constexpr std::uint8_t TAG_UTF8_STRING = 0x0C;
inline constexpr std::uint8_t TAG_NUMERIC_STRING = 0x12;
inline constexpr std::uint8_t TAG_PRINTABLE_STRING = 0x13;
inline constexpr std::uint8_t TAG_IA5_STRING = 0x16;

// Reads one element (single-byte tag, definite length) from the front of `in` and
// advances past it; nullopt when the bytes do not hold a well-formed element.
std::optional<Tlv> read(View& in);

// The tbsCertificate element (whole) of a DER certificate.
std::optional<View> tbs_certificate(View cert);

// The string value of a name attribute: its ASN.1 string tag and its bytes as encoded.
struct NameValue {
  std::uint8_t tag = 0;
  std::vector<std::uint8_t> content;
};

// The value of the first commonName attribute of a DER Name, scanning the relative
// distinguished names in order and the attributes of each in order (through GnuTLS's name
// accessors). nullopt when there is none or the name does not parse.
std::optional<NameValue> first_common_name(View name);

}  // namespace qk_transport::der
