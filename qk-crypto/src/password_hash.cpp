/*
 * Hashes passwords with Argon2id into self-describing PHC strings and checks passwords against
 * such strings. The string carries salt and cost settings, so verification reads them from there,
 * and the constants below affect new hashes only.
 */
#include "qk_crypto/password_hash.h"

#include <argon2.h>
#include <sodium.h>

#include <vector>

#include "qk_crypto/secret_bytes.h"
#include "sodium_init.h"

namespace qk_crypto {
namespace {

constexpr std::uint32_t TIME_COST = 3;
// In KiB, so 64 MiB for each hash.
constexpr std::uint32_t MEMORY_KIB = 65'536;
constexpr std::uint32_t LANES = 1;
constexpr std::size_t SALT_LENGTH = 16;
constexpr std::size_t HASH_LENGTH = 32;

}  // namespace

void wipe_string(std::string& text) noexcept {
  // Growing to the full capacity also covers bytes past the current end, which may remain from
  // longer earlier contents.
  text.resize(text.capacity());  // within the allocation: no reallocation
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

tl::expected<std::string, CryptoError> hash_password_phc(std::string password) {
  detail::ensure_sodium();
  std::array<std::uint8_t, SALT_LENGTH> salt{};
  randombytes_buf(salt.data(), salt.size());
  const std::size_t encoded_len = argon2_encodedlen(TIME_COST, MEMORY_KIB, LANES, SALT_LENGTH, HASH_LENGTH, Argon2_id);
  std::vector<char> encoded(encoded_len, '\0');
  const int rc = argon2id_hash_encoded(TIME_COST, MEMORY_KIB, LANES, password.data(), password.size(), salt.data(),
                                       salt.size(), HASH_LENGTH, encoded.data(), encoded.size());
  // Done before the result is checked, so failure clears it too. The parameter is a copy unless
  // the caller moves its string in.
  wipe_string(password);
  if (rc != ARGON2_OK) {
    return tl::unexpected(CryptoError::key(std::string("argon2 hash: ") + argon2_error_message(rc)));
  }
  return std::string(encoded.data());
}

bool verify_password_phc(std::string_view phc, std::string_view password) {
  argon2_type type;
  // The closing dollar sign keeps "$argon2i$" from matching an Argon2id string, so the order of
  // these tests does not matter.
  if (phc.starts_with("$argon2id$")) {
    type = Argon2_id;
  } else if (phc.starts_with("$argon2i$")) {
    type = Argon2_i;
  } else if (phc.starts_with("$argon2d$")) {
    type = Argon2_d;
  } else {
    return false;
  }
  const std::string encoded(phc);  // argon2_verify needs a terminated string
  // The C function would stop at an embedded zero byte and ignore the rest.
  if (encoded.find('\0') != std::string::npos) return false;
  SecretBytes copy(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
  static const char EMPTY = 0;
  const void* pwd = copy.empty() ? static_cast<const void*>(&EMPTY) : copy.data();
  return argon2_verify(encoded.c_str(), pwd, copy.size(), type) == ARGON2_OK;
}

}  // namespace qk_crypto
