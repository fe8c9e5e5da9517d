#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qk_crypto {

// An owned byte buffer for key material and other secrets. Its contents are overwritten
// with zeros before the memory is released (destruction, assignment, clear). It never
// grows in place, so no unwiped copy is left behind by a reallocation.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);  // zero-filled
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  SecretBytes(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::span<std::uint8_t> span() noexcept { return bytes_; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }
  auto begin() const noexcept { return bytes_.begin(); }
  auto end() const noexcept { return bytes_.end(); }

  // Wipes and empties the buffer.
  void clear() noexcept;

  // Equality in constant time for equal sizes.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
};

// Overwrites a buffer with zeros in a way the compiler does not remove.
void wipe(std::span<std::uint8_t> bytes) noexcept;
void wipe(std::span<char> chars) noexcept;

}  // namespace qk_crypto
