#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qk_crypto/error.h"

namespace qk_crypto {

// Argon2id (v0x13, 64 MiB, three passes, one lane, 32-byte output) of a password with a
// fresh 16-byte random salt, as a PHC string of 97 characters:
// "$argon2id$v=19$m=65536,t=3,p=1$" + salt (22 characters) + "$" + hash (43 characters).
// The password's buffer is wiped over its whole allocation, whatever the outcome.
// Failures: CryptoError::Key "argon2 hash: " and the library's text. Slow and memory-hard:
// run it on a blocking-work pool.
tl::expected<std::string, CryptoError> hash_password_phc(std::string password);

// True only when `phc` is a well-formed Argon2 PHC string (its own variant, version,
// parameters and salt are used) and `password` verifies against it. Any parse or
// verification failure, and an empty string, give false. Copies of the password are wiped.
bool verify_password_phc(std::string_view phc, std::string_view password);

// Wipes a string's whole allocation and leaves it empty.
void wipe_string(std::string& text) noexcept;

}  // namespace qk_crypto
