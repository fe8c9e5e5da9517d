#pragma once

#include <array>
#include <cstdint>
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
// UTF8String) and one subjectAltName, an IP address when the name is an IPv4 or IPv6
// address in textual form, else a DNS name, which must be ASCII. Failures:
// CryptoError::Key "csr params: " (name not usable) or "serialize csr: " (encoding or
// signing), each followed by the reason.
tl::expected<DeviceCsr, CryptoError> build_device_csr(const DeviceKeyPair& key, std::string_view name);

}  // namespace qk_crypto
