/*
 * Creates, parses, formats and hashes eight-digit PINs. Text typed by a user goes through
 * normalize_pin, which strips separators and leaves the digit check to from_digits; generate_pin
 * ends in the same check. derive_pin_lookup turns the digits and a salt into a fixed-length
 * Argon2id value.
 */
#include "qk_crypto/pin.h"

#include <argon2.h>
#include <sodium.h>

#include <new>
#include <stdexcept>

#include "pin_internal.h"
#include "qk_crypto/secret_bytes.h"
#include "sodium_init.h"

namespace qk_crypto {
namespace {

// These costs shape the derived value and are not stored with it, so changing one makes earlier
// lookup values unreachable from the same PIN and salt.
constexpr std::uint32_t ARGON2_TIME_COST = 3;
constexpr std::uint32_t ARGON2_MEMORY_KIB = 65'536;
constexpr std::uint32_t ARGON2_LANES = 1;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_dropped(std::uint32_t cp) {
  switch (cp) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0x002D:  // hyphen-minus
    case 0x00B7:  // middle dot, as in the display form
      return true;
    default:
      // Covers the Unicode spaces of different widths. The marker 0xFFFFFFFF for an undecodable
      // byte falls outside the range, so such bytes are kept.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length and code point of the UTF-8 sequence at `s[i]`. Bytes that do not start a
// well-formed sequence of up to three bytes come back as one byte with no code point
// (they are kept, and then make the PIN fail).
std::size_t next_char(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  cp = 0xFFFFFFFF;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // Lead bytes C0 and C1 could only begin overlong forms, so the range starts at C2. The middle
  // dot C2 B7 gives (2 << 6) | 0x37 = 0xB7.
  if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < s.size() && is_continuation(s[i + 1])) {
    cp = (std::uint32_t{b0} & 0x1F) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && i + 2 < s.size() && is_continuation(s[i + 1]) && is_continuation(s[i + 2])) {
    const std::uint32_t v = (std::uint32_t{b0} & 0x0F) << 12 |
                            (std::uint32_t{static_cast<unsigned char>(s[i + 1])} & 0x3F) << 6 |
                            (static_cast<unsigned char>(s[i + 2]) & 0x3F);
    if (v >= 0x800) cp = v;  // an overlong form is no character
    return 3;
  }
  return 1;
}

}  // namespace

Pin::~Pin() { wipe(std::span<char>(digits_)); }

std::optional<Pin> Pin::from_digits(std::string_view digits) {
  if (digits.size() != PIN_LENGTH) return std::nullopt;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  Pin pin;
  for (std::size_t i = 0; i < PIN_LENGTH; ++i) pin.digits_[i] = digits[i];
  return pin;
}

bool operator==(const Pin& a, const Pin& b) noexcept {
  return sodium_memcmp(a.digits_.data(), b.digits_.data(), PIN_LENGTH) == 0;
}

namespace detail {

// Draws at or above the bound are thrown away, because the remainder below is evenly spread only
// if the accepted range is a whole multiple of 100,000,000.
Pin pin_from_draws(const std::function<std::uint32_t()>& draw) {
  std::uint32_t value = draw();
  while (value >= PIN_DRAW_BOUND) value = draw();
  value %= 100'000'000;
  std::array<char, PIN_LENGTH> digits{};
  // Fills from the last digit backwards, which keeps leading zeros: 1234 becomes "00001234".
  for (std::size_t i = PIN_LENGTH; i-- > 0;) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  auto pin = Pin::from_digits(std::string_view(digits.data(), digits.size()));
  wipe(std::span<char>(digits));
  return *pin;
}

}  // namespace detail

Pin generate_pin() {
  detail::ensure_sodium();
  return detail::pin_from_draws([] { return randombytes_random(); });
}

std::string format_pin(std::string_view pin) {
  // Shorter text is returned unchanged, as the substr calls below need eight characters.
  // "12345678" becomes "1234", a middle dot and "5678"; anything after the eighth character is
  // left out.
  if (pin.size() < PIN_LENGTH) return std::string(pin);
  std::string out;
  out.reserve(PIN_LENGTH + 2);
  out.append(pin.substr(0, 4));
  out.append("\xC2\xB7");
  out.append(pin.substr(4, 4));
  return out;
}

std::string format_pin(const Pin& pin) { return format_pin(pin.digits()); }

// Accepts forms such as "1234 5678" or "1234-5678". Kept characters are copied byte for byte, so a
// letter or a non-ASCII digit reaches from_digits and fails there, as does a short input.
std::optional<Pin> normalize_pin(std::string_view typed) {
  std::array<char, PIN_LENGTH> kept{};
  std::size_t count = 0;
  bool too_long = false;
  for (std::size_t i = 0; i < typed.size() && !too_long;) {
    std::uint32_t cp = 0;
    const std::size_t len = next_char(typed, i, cp);
    if (!is_dropped(cp)) {
      for (std::size_t k = 0; k < len; ++k) {
        // A ninth kept byte ends the scan before it can be written past the buffer.
        if (count == PIN_LENGTH) {
          too_long = true;
          break;
        }
        kept[count++] = typed[i + k];
      }
    }
    i += len;
  }
  std::optional<Pin> pin;
  if (!too_long) pin = Pin::from_digits(std::string_view(kept.data(), count));
  wipe(std::span<char>(kept));
  return pin;
}

// Gives the same result for the same digits and salt, which is what makes it usable for lookup.
// The digits are not checked here.
PinLookup derive_pin_lookup(std::string_view pin_digits, std::span<const std::uint8_t, PIN_SALT_LENGTH> salt) {
  PinLookup out{};
  const int rc = argon2id_hash_raw(ARGON2_TIME_COST, ARGON2_MEMORY_KIB, ARGON2_LANES, pin_digits.data(),
                                   pin_digits.size(), salt.data(), salt.size(), out.data(), out.size());
  // Running out of memory can happen with valid input, so it is kept apart from the other codes,
  // which are reported as a logic error.
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  if (rc != ARGON2_OK) throw std::logic_error(argon2_error_message(rc));
  return out;
}

PinLookup derive_pin_lookup(const Pin& pin, std::span<const std::uint8_t, PIN_SALT_LENGTH> salt) {
  return derive_pin_lookup(pin.digits(), salt);
}

}  // namespace qk_crypto
