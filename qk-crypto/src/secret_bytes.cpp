/*
 * Holds secret bytes in a vector and overwrites them with zeros before the memory is given up.
 * Destruction and both assignments go through clear(), which wipes first and releases afterwards.
 */
#include "qk_crypto/secret_bytes.h"

#include <sodium.h>

namespace qk_crypto {

void wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void wipe(std::span<char> chars) noexcept {
  if (!chars.empty()) sodium_memzero(chars.data(), chars.size());
}

SecretBytes::SecretBytes(std::size_t size) : bytes_(size, 0) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}

// The buffer itself changes hands, so no second copy of the secret is left behind.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    // Copied before the old value is wiped, so a failed allocation leaves this object unchanged.
    std::vector<std::uint8_t> copy(other.bytes_);
    clear();
    bytes_ = std::move(copy);
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() noexcept {
  // Must come first: clearing a vector does not overwrite its memory.
  wipe(std::span<std::uint8_t>(bytes_));
  bytes_.clear();
  bytes_.shrink_to_fit();
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
  // Lengths may differ early; contents are compared in a time that does not depend on where they
  // differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qk_crypto
