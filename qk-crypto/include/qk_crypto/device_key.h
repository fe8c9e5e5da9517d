#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "qk_crypto/error.h"
#include "qk_crypto/secret_bytes.h"

namespace qk_crypto {

inline constexpr std::size_t ED25519_SEED_LENGTH = 32;
inline constexpr std::size_t ED25519_PUBLIC_KEY_LENGTH = 32;
inline constexpr std::size_t ED25519_SIGNATURE_LENGTH = 64;
// OneAsymmetricKey (RFC 5958) version 2 with the public key, as RFC 8410 lays it out.
inline constexpr std::size_t ED25519_PKCS8_V2_LENGTH = 83;

// The reri's Ed25519 device key pair. The seed (the private key) is wiped when the value
// is dropped. To hand it to GnuTLS, import seed() and public_key() with
// gnutls_privkey_import_ecc_raw / gnutls_x509_privkey_import_ecc_raw
// (GNUTLS_ECC_CURVE_ED25519, x = public key, y = none, k = seed).
class DeviceKeyPair {
 public:
  // A new key pair from 32 bytes of the operating system's random source.
  static tl::expected<DeviceKeyPair, CryptoError> generate();
  // The key pair of a 32-byte seed.
  static DeviceKeyPair from_seed(std::span<const std::uint8_t, ED25519_SEED_LENGTH> seed);
  // Decodes the 83-byte PKCS#8 version-2 document; the public key in it must be the seed's.
  // Failures: CryptoError::Key "decode pkcs8: " and the reason.
  static tl::expected<DeviceKeyPair, CryptoError> from_pkcs8(std::span<const std::uint8_t> der);

  // The 83-byte PKCS#8 version-2 document (secret).
  SecretBytes to_pkcs8() const;
  // The DER SubjectPublicKeyInfo (44 bytes).
  std::vector<std::uint8_t> spki_der() const;

  std::span<const std::uint8_t, ED25519_SEED_LENGTH> seed() const noexcept {
    return std::span<const std::uint8_t, ED25519_SEED_LENGTH>(seed_.data(), ED25519_SEED_LENGTH);
  }
  const std::array<std::uint8_t, ED25519_PUBLIC_KEY_LENGTH>& public_key() const noexcept { return public_key_; }

  // Ed25519 signature of a message (RFC 8032).
  std::array<std::uint8_t, ED25519_SIGNATURE_LENGTH> sign(std::span<const std::uint8_t> message) const;

 private:
  DeviceKeyPair() = default;
  SecretBytes seed_;
  std::array<std::uint8_t, ED25519_PUBLIC_KEY_LENGTH> public_key_{};
};

// Checks an Ed25519 signature made with a public key.
bool verify_ed25519(std::span<const std::uint8_t, ED25519_PUBLIC_KEY_LENGTH> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, ED25519_SIGNATURE_LENGTH> signature);

}  // namespace qk_crypto
