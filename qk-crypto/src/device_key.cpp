/*
 * Creates, encodes and uses Ed25519 signing key pairs, with libsodium doing the curve arithmetic.
 * A pair keeps the 32-byte seed and the public key derived from it. Construction runs through
 * from_seed: generate feeds it random bytes, and from_pkcs8 feeds it the seed cut out of a DER
 * document. The DER forms have fixed lengths, so encoding and decoding work with constant byte
 * prefixes and offsets in place of an ASN.1 parser.
 */
#include "qk_crypto/device_key.h"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "sodium_init.h"

namespace qk_crypto {
namespace {

// SEQUENCE { INTEGER 1, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING seed },
// [1] IMPLICIT BIT STRING publicKey }
constexpr std::array<std::uint8_t, 16> PKCS8_V2_PREFIX = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                                          0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// Context tag, length 33 and a zero count of unused bits, followed by the 32 key bytes. The whole
// document is 16 + 32 + 3 + 32 = 83 bytes, which the prefix states as 0x51 = 81 bytes after its
// own two-byte header.
constexpr std::array<std::uint8_t, 3> PKCS8_V2_PUBLIC_TAG = {0x81, 0x21, 0x00};
// The version-1 form (no public key) starts 30 2E 02 01 00.
constexpr std::size_t PKCS8_V1_LENGTH = 48;
// SEQUENCE { SEQUENCE { OID 1.3.101.112 }, BIT STRING publicKey }
constexpr std::array<std::uint8_t, 12> SPKI_PREFIX = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                      0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

CryptoError decode_error(const std::string& reason) { return CryptoError::key("decode pkcs8: " + reason); }

}  // namespace

tl::expected<DeviceKeyPair, CryptoError> DeviceKeyPair::generate() {
  detail::ensure_sodium();
  SecretBytes seed(ED25519_SEED_LENGTH);
  randombytes_buf(seed.data(), seed.size());
  return from_seed(std::span<const std::uint8_t, ED25519_SEED_LENGTH>(seed.data(), seed.size()));
}

DeviceKeyPair DeviceKeyPair::from_seed(std::span<const std::uint8_t, ED25519_SEED_LENGTH> seed) {
  detail::ensure_sodium();
  DeviceKeyPair pair;
  pair.seed_ = SecretBytes(seed);
  SecretBytes expanded(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pair.public_key_.data(), expanded.data(), seed.data());
  return pair;
}

tl::expected<DeviceKeyPair, CryptoError> DeviceKeyPair::from_pkcs8(std::span<const std::uint8_t> der) {
  // The length is tested first, so der[0] and der[1] are in range even for an empty input. 0x2E is
  // 46, which with the two header bytes makes 48.
  if (der.size() == PKCS8_V1_LENGTH && der[0] == 0x30 && der[1] == 0x2E) {
    return tl::unexpected(decode_error("version-1 document without the public key"));
  }
  if (der.size() != ED25519_PKCS8_V2_LENGTH) {
    return tl::unexpected(
        decode_error("expected an 83-byte Ed25519 document, got " + std::to_string(der.size()) + " bytes"));
  }
  // The exact length is established above, so the fixed offsets 16, 48 and 51 used from here on
  // stay inside the buffer.
  if (!std::equal(PKCS8_V2_PREFIX.begin(), PKCS8_V2_PREFIX.end(), der.begin()) ||
      !std::equal(PKCS8_V2_PUBLIC_TAG.begin(), PKCS8_V2_PUBLIC_TAG.end(), der.begin() + 48)) {
    return tl::unexpected(decode_error("not an Ed25519 PKCS#8 version-2 document"));
  }
  DeviceKeyPair pair =
      from_seed(std::span<const std::uint8_t, ED25519_SEED_LENGTH>(der.data() + 16, ED25519_SEED_LENGTH));
  // The public key was just recomputed from the seed. The copy in the document must agree with it,
  // or the document is refused even though its layout is correct.
  if (sodium_memcmp(pair.public_key_.data(), der.data() + 51, ED25519_PUBLIC_KEY_LENGTH) != 0) {
    return tl::unexpected(decode_error("public key does not match the private key"));
  }
  return pair;
}

SecretBytes DeviceKeyPair::to_pkcs8() const {
  SecretBytes out(ED25519_PKCS8_V2_LENGTH);
  auto it = std::copy(PKCS8_V2_PREFIX.begin(), PKCS8_V2_PREFIX.end(), out.data());
  it = std::copy(seed_.begin(), seed_.end(), it);
  it = std::copy(PKCS8_V2_PUBLIC_TAG.begin(), PKCS8_V2_PUBLIC_TAG.end(), it);
  std::copy(public_key_.begin(), public_key_.end(), it);
  return out;
}

std::vector<std::uint8_t> DeviceKeyPair::spki_der() const {
  std::vector<std::uint8_t> out(SPKI_PREFIX.begin(), SPKI_PREFIX.end());
  out.insert(out.end(), public_key_.begin(), public_key_.end());
  return out;
}

std::array<std::uint8_t, ED25519_SIGNATURE_LENGTH> DeviceKeyPair::sign(std::span<const std::uint8_t> message) const {
  // The pair stores the seed, while libsodium signs with its longer expanded key, so each
  // signature derives that key again. The public key written to pk is a by-product and is not
  // used.
  SecretBytes expanded(crypto_sign_SECRETKEYBYTES);
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  crypto_sign_seed_keypair(pk.data(), expanded.data(), seed_.data());
  std::array<std::uint8_t, ED25519_SIGNATURE_LENGTH> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), expanded.data());
  return sig;
}

bool verify_ed25519(std::span<const std::uint8_t, ED25519_PUBLIC_KEY_LENGTH> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, ED25519_SIGNATURE_LENGTH> signature) {
  detail::ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace qk_crypto
