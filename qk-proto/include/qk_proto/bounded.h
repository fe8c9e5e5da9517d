// Length-capped containers used by every variable-length protocol field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "qk_proto/wire.h"

namespace qk_proto {

// A byte string (or UTF-8 text) of at most N bytes. Its contents never appear in the
// diagnostic form, only its cap and length.
template <std::size_t N>
class Bounded {
 public:
  static constexpr std::size_t CAP = N;

  Bounded() = default;

  // Fails with TooLarge {"Bounded", got, N} when given more than N bytes.
  static Result<Bounded> create(ByteView bytes) {
    if (bytes.size() > N) return tl::unexpected(ProtoError::too_large("Bounded", bytes.size(), N));
    Bounded b;
    b.bytes_.assign(bytes.begin(), bytes.end());
    return b;
  }
  static Result<Bounded> create(Bytes&& bytes) {
    if (bytes.size() > N) return tl::unexpected(ProtoError::too_large("Bounded", bytes.size(), N));
    Bounded b;
    b.bytes_ = std::move(bytes);
    return b;
  }
  static Result<Bounded> create(std::string_view text) { return create(as_bytes(text)); }

  const Bytes& bytes() const { return bytes_; }
  ByteView view() const { return bytes_; }
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // Takes the bytes out, leaving this empty.
  Bytes release() { return std::exchange(bytes_, {}); }
  // Overwrites the contents with zeros and empties it (for passwords, codes, tokens).
  void wipe() {
    volatile std::uint8_t* p = bytes_.data();
    for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
    bytes_.clear();
  }

  bool operator==(const Bounded&) const = default;

 private:
  Bytes bytes_;
};

// A Bounded for secrets (passwords, one-time codes, session tokens): its bytes are
// overwritten with zeros whenever it lets them go, when it is destroyed or assigned over.
// Moving hands the buffer itself on, so no copy is left behind. It converts from a plain
// Bounded by taking that one's buffer.
template <std::size_t N>
class SecretBounded : public Bounded<N> {
 public:
  SecretBounded() = default;
  SecretBounded(Bounded<N>&& plain) noexcept : Bounded<N>(std::move(plain)) {}  // NOLINT: implicit by design
  SecretBounded(const SecretBounded&) = default;
  SecretBounded(SecretBounded&& other) noexcept : Bounded<N>(static_cast<Bounded<N>&&>(other)) {}
  SecretBounded& operator=(const SecretBounded& other) {
    if (this != &other) {
      this->wipe();
      Bounded<N>::operator=(other);
    }
    return *this;
  }
  SecretBounded& operator=(SecretBounded&& other) noexcept {
    if (this != &other) {
      this->wipe();
      Bounded<N>::operator=(static_cast<Bounded<N>&&>(other));
    }
    return *this;
  }
  ~SecretBounded() { this->wipe(); }

  static Result<SecretBounded> create(ByteView bytes) {
    auto b = Bounded<N>::create(bytes);
    if (!b) return tl::unexpected(b.error());
    return SecretBounded(std::move(*b));
  }
  static Result<SecretBounded> create(std::string_view text) { return create(as_bytes(text)); }

  bool operator==(const SecretBounded&) const = default;
};

// A list of at most N elements.
template <class T, std::size_t N>
class BoundedVec {
 public:
  static constexpr std::size_t CAP = N;
  using value_type = T;

  BoundedVec() = default;

  // Fails with TooLarge {"BoundedVec", got, N} when given more than N elements.
  static Result<BoundedVec> create(std::vector<T> items) {
    if (items.size() > N) return tl::unexpected(ProtoError::too_large("BoundedVec", items.size(), N));
    BoundedVec v;
    v.items_ = std::move(items);
    return v;
  }

  const std::vector<T>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](std::size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  bool operator==(const BoundedVec&) const = default;

 private:
  template <class, std::size_t>
  friend struct BoundedVecAccess;
  std::vector<T> items_;
};

// Used by the decoder, which checks the cap itself after reading every element.
template <class T, std::size_t N>
struct BoundedVecAccess {
  static std::vector<T>& items(BoundedVec<T, N>& v) { return v.items_; }
};

}  // namespace qk_proto
