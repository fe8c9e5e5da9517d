#include "qk_crypto/sha256.h"

#include <sodium.h>

#include "sodium_init.h"

namespace qk_crypto {

struct Sha256::State {
  crypto_hash_sha256_state st;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  detail::ensure_sodium();
  crypto_hash_sha256_init(&state_->st);
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  crypto_hash_sha256_update(&state_->st, data.data(), data.size());
}

Sha256::Digest Sha256::finish() {
  Digest out{};
  crypto_hash_sha256_final(&state_->st, out.data());
  crypto_hash_sha256_init(&state_->st);
  return out;
}

Sha256::Digest Sha256::of(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

}  // namespace qk_crypto
