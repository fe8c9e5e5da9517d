#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "qk_crypto/device_key.h"
#include "qk_crypto/error.h"

namespace qk_crypto {

struct DeviceCsr {
  // DER of the PKCS#10 certification request.
  std::vector<std::uint8_t> der;
  // SHA-256 of the key's DER SubjectPublicKeyInfo: the device fingerprint.
  std::array<std::uint8_t, 32> spki_sha256{};
};

// A certification request signed with the device key: subject commonName = name (as a
// UTF8String, unchanged) and one subjectAltName, an IP address when the name is an IPv4 or
// IPv6 address in textual form, else the DNS name csr_dns_name(name). Failures:
// CryptoError::Key "csr params: " (an empty name, or a name the toolkit refuses) or
// "serialize csr: " (encoding or signing), each followed by the reason.
tl::expected<DeviceCsr, CryptoError> build_device_csr(const DeviceKeyPair& key, std::string_view name);

// The ASCII form of a machine name that a DNS-name entry (an IA5String) can hold:
//   - an ASCII name as it is;
//   - else its IDNA form (UTS #46 non-transitional processing, then transitional, of the
//     NFC form), for example "Büro-PC" -> "xn--bro-pc-3ya";
//   - else the IDNA form of the name with every ASCII character other than a letter, a
//     digit, '-' or '.' made a '-' and the hyphens at either end of each label dropped
//     ("Büro PC" -> the form of "Büro-PC", "Büro-" -> that of "Büro");
//   - else, label by label, the label's ASCII letters, digits and hyphens, every other
//     character (a whole UTF-8 sequence) made one '-', runs of '-' made one and a leading
//     or trailing '-' dropped, at most 63 characters; an empty label is dropped, and a
//     name left without any label is "reri".
// The result is never empty for a name that is not.
std::string csr_dns_name(std::string_view name);

}  // namespace qk_crypto
