#include "qk_crypto/sha256.h"

#include <gnutls/crypto.h>

#include <cstdlib>

namespace qk_crypto {

// GnuTLS's SHA-256 uses the processor's SHA instructions where it has them:
// file transfers hash every byte on both sides, so this is on their path.
struct Sha256::State {
  gnutls_hash_hd_t hd = nullptr;
  ~State() {
    if (hd != nullptr) gnutls_hash_deinit(hd, nullptr);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Only an allocation failure makes this fail; SHA-256 is always there.
  if (gnutls_hash_init(&state_->hd, GNUTLS_DIG_SHA256) < 0) std::abort();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  (void)gnutls_hash(state_->hd, data.data(), data.size());
}

Sha256::Digest Sha256::finish() {
  Digest out{};
  gnutls_hash_output(state_->hd, out.data());  // also starts the hash over
  return out;
}

Sha256::Digest Sha256::of(std::span<const std::uint8_t> data) {
  Digest out{};
  static const std::uint8_t EMPTY = 0;
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, data.empty() ? &EMPTY : data.data(), data.size(), out.data()) < 0) {
    std::abort();
  }
  return out;
}

}  // namespace qk_crypto
