// SHA-256 over data that arrives in pieces.
//
//   qk_crypto::Sha256 h;
//   h.update(piece1);
//   h.update(piece2);
//   std::array<std::uint8_t, 32> digest = h.finish();   // the hasher starts over afterwards
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qk_crypto {

class Sha256 {
 public:
  static constexpr std::size_t DIGEST_LEN = 32;
  using Digest = std::array<std::uint8_t, DIGEST_LEN>;

  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  // The digest of everything fed since construction (or the last finish).
  Digest finish();

  // The digest of one buffer.
  static Digest of(std::span<const std::uint8_t> data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qk_crypto
