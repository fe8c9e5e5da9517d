#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace qk_crypto::detail {

// HKDF-SHA256 (extract then expand). Returns false when GnuTLS refuses.
bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

bool hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                 std::array<std::uint8_t, 32>& out);

bool hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
               std::array<std::uint8_t, 20>& out);

// GnuTLS's text for an error code.
std::string gnutls_error_text(int code);

}  // namespace qk_crypto::detail
