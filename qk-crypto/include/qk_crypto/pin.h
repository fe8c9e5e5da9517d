#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qk_crypto {

inline constexpr std::size_t PIN_LENGTH = 8;
inline constexpr std::size_t PIN_SALT_LENGTH = 16;
inline constexpr std::size_t PIN_LOOKUP_LENGTH = 32;

using PinLookup = std::array<std::uint8_t, PIN_LOOKUP_LENGTH>;

// A PIN: exactly eight ASCII decimal digits, leading zeros kept, never a separator.
// The digits are wiped from memory when the value is discarded.
class Pin {
 public:
  Pin(const Pin&) = default;
  Pin& operator=(const Pin&) = default;
  ~Pin();

  // Accepts exactly eight ASCII digits and nothing else.
  static std::optional<Pin> from_digits(std::string_view digits);

  std::string_view digits() const noexcept { return {digits_.data(), digits_.size()}; }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(digits_.data()), digits_.size()};
  }

  friend bool operator==(const Pin& a, const Pin& b) noexcept;

 private:
  Pin() = default;
  std::array<char, PIN_LENGTH> digits_{};
};

// A new PIN, uniformly distributed over 00000000..99999999, from the process's
// cryptographically secure random generator.
Pin generate_pin();

// The display form: the first four digits, U+00B7 MIDDLE DOT, the next four digits. The
// text must hold at least eight bytes with character boundaries after the fourth and the
// eighth byte (every PIN does); anything after the eighth byte is not shown. A shorter
// text is returned unchanged.
std::string format_pin(std::string_view pin);
std::string format_pin(const Pin& pin);

// What a person typed, turned into a PIN: white space, U+002D and U+00B7 are dropped; the
// rest must be exactly eight ASCII digits. Nothing else is converted.
std::optional<Pin> normalize_pin(std::string_view typed);

// The lookup value registered with and asked of the homebase: Argon2id (v0x13), 64 MiB,
// three passes, one lane, 32-byte output, over the eight digits with the homebase's salt.
// Memory-hard and slow (tens to hundreds of milliseconds); never call it with the display
// form. Throws std::bad_alloc when the 64 MiB cannot be allocated.
PinLookup derive_pin_lookup(std::string_view pin_digits, std::span<const std::uint8_t, PIN_SALT_LENGTH> salt);
PinLookup derive_pin_lookup(const Pin& pin, std::span<const std::uint8_t, PIN_SALT_LENGTH> salt);

}  // namespace qk_crypto
