/*
 * Wraps the HKDF, HMAC and error-text calls of GnuTLS behind spans and standard types. GnuTLS
 * reports success as 0, which the hash wrappers turn into true, so a caller must check the result
 * before using the output.
 */
#include "gnutls_util.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

namespace qk_crypto::detail {
namespace {

// Empty inputs still need a valid pointer for GnuTLS.
const std::uint8_t EMPTY[1] = {0};

// The datum type has a non-const data pointer, hence the cast; the datums built here serve as
// inputs.
gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.empty() ? EMPTY : bytes.data();
  return gnutls_datum_t{const_cast<unsigned char*>(p), static_cast<unsigned int>(bytes.size())};
}

const void* ptr(std::span<const std::uint8_t> bytes) {
  return bytes.empty() ? static_cast<const void*>(EMPTY) : bytes.data();
}

}  // namespace

bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  std::array<std::uint8_t, 32> prk{};
  const gnutls_datum_t key = datum(ikm);
  const gnutls_datum_t salt_d = datum(salt);
  bool ok = gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &key, &salt_d, prk.data()) == 0;
  // The 32-byte result of extract is the key for expand, so a failed extract skips this step and
  // leaves out unwritten.
  if (ok) {
    const gnutls_datum_t prk_d{prk.data(), static_cast<unsigned int>(prk.size())};
    const gnutls_datum_t info_d = datum(info);
    ok = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_d, &info_d, out.data(), out.size()) == 0;
  }
  // Reached on success and failure alike, so the intermediate key is cleared either way; an early
  // return above would skip this.
  sodium_memzero(prk.data(), prk.size());
  return ok;
}

bool hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                 std::array<std::uint8_t, 32>& out) {
  return gnutls_hmac_fast(GNUTLS_MAC_SHA256, ptr(key), key.size(), ptr(data), data.size(), out.data()) == 0;
}

bool hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
               std::array<std::uint8_t, 20>& out) {
  return gnutls_hmac_fast(GNUTLS_MAC_SHA1, ptr(key), key.size(), ptr(data), data.size(), out.data()) == 0;
}

std::string gnutls_error_text(int code) {
  const char* text = gnutls_strerror(code);
  return text ? std::string(text) : "GnuTLS error " + std::to_string(code);
}

}  // namespace qk_crypto::detail
