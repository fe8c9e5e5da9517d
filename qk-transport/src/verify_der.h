#pragma once

// A minimal DER reader for the few certificate fields the checks slice out by hand:
// the to-be-signed part, the SubjectPublicKeyInfo and the attributes of a name.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qk_transport::der {

using View = std::span<const std::uint8_t>;

struct Tlv {
    std::uint8_t tag = 0;
    View content;  // the value bytes
    View whole;    // tag, length and value
};

inline constexpr std::uint8_t TAG_SEQUENCE = 0x30;
inline constexpr std::uint8_t TAG_SET = 0x31;
inline constexpr std::uint8_t TAG_OID = 0x06;
inline constexpr std::uint8_t TAG_UTF8_STRING = 0x0C;
inline constexpr std::uint8_t TAG_NUMERIC_STRING = 0x12;
inline constexpr std::uint8_t TAG_PRINTABLE_STRING = 0x13;
inline constexpr std::uint8_t TAG_IA5_STRING = 0x16;

/// Reads one element (single-byte tag, definite length) from the front of `in` and
/// advances past it; nullopt when the bytes do not hold a well-formed element.
std::optional<Tlv> read(View& in);

/// The tbsCertificate element (whole) of a DER certificate.
std::optional<View> tbs_certificate(View cert);
/// The subjectPublicKeyInfo element (whole) of a DER certificate.
std::optional<View> subject_public_key_info(View cert);

/// The value element of the first commonName attribute of a DER Name, scanning the
/// relative distinguished names in order and the attributes of each in order.
/// nullopt when there is none or the name is malformed.
std::optional<Tlv> first_common_name(View name);

}  // namespace qk_transport::der
