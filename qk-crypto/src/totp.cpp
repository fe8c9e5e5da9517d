/*
 * Makes and checks time-based one-time codes from a shared secret. check_totp_code turns the clock
 * into a step number, has code_at_step compute the code for that step and its neighbours, and
 * returns the step that matched. The caller passes that step back as `last_accepted_step` next
 * time, which keeps a code from being accepted twice.
 */
#include "qk_crypto/totp.h"

#include <liboath/oath.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "gnutls_util.h"

namespace qk_crypto {

tl::expected<UnattendedTotp, CryptoError> build_totp(std::span<const std::uint8_t> secret) {
  if (secret.size() < TOTP_MIN_SECRET_LENGTH) {
    return tl::unexpected(CryptoError::key("totp secret of " + std::to_string(secret.size()) +
                                           " bytes is shorter than " + std::to_string(TOTP_MIN_SECRET_LENGTH)));
  }
  return UnattendedTotp(SecretBytes(secret));
}

std::string UnattendedTotp::secret_b32() const {
  char* out = nullptr;
  size_t out_len = 0;
  // The library allocates `out`, so it is wiped and freed here once its text has been copied.
  if (oath_base32_encode(reinterpret_cast<const char*>(secret_.data()), secret_.size(), &out, &out_len) != OATH_OK ||
      out == nullptr) {
    std::free(out);
    return {};
  }
  std::string text(out, out_len);
  sodium_memzero(out, out_len);
  std::free(out);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string UnattendedTotp::code_at_step(std::uint64_t step) const {
  std::array<std::uint8_t, 8> counter{};
  // Writes the step as 8 bytes, most significant first: step 258 gives six zero bytes, then 1 and
  // 2.
  for (int i = 7; i >= 0; --i) {
    counter[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(step);
    step >>= 8;
  }
  std::array<std::uint8_t, 20> mac{};
  if (!detail::hmac_sha1(secret_.span(), counter, mac)) std::abort();  // SHA-1 HMAC never fails
  // Dynamic truncation (RFC 4226 5.3).
  const std::size_t offset = mac[19] & 0x0F;
  // `offset` is at most 15, so the last byte read is mac[18], inside the 20. The mask clears the
  // top bit, which keeps the number below 2^31.
  const std::uint32_t binary = (std::uint32_t{mac[offset]} & 0x7F) << 24 | std::uint32_t{mac[offset + 1]} << 16 |
                               std::uint32_t{mac[offset + 2]} << 8 | mac[offset + 3];
  std::uint32_t value = binary % 1'000'000;
  std::string code(TOTP_DIGITS, '0');
  // Filled from the right, so leading zeros stay: 42 gives "000042". The modulus above and
  // TOTP_DIGITS must agree.
  for (std::size_t i = TOTP_DIGITS; i-- > 0;) {
    code[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  sodium_memzero(mac.data(), mac.size());
  return code;
}

std::optional<std::uint64_t> check_totp_code(std::span<const std::uint8_t> secret, std::string_view typed_code,
                                             std::uint64_t now_unix_secs,
                                             std::optional<std::uint64_t> last_accepted_step) {
  auto totp = build_totp(secret);
  if (!totp) return std::nullopt;

  const std::uint64_t n = now_unix_secs / TOTP_STEP_SECONDS;
  std::vector<std::uint64_t> candidates;
  // In the very first step `n` is 0 and the subtraction would wrap round, so the earlier candidate
  // is left out.
  if (now_unix_secs >= TOTP_STEP_SECONDS) candidates.push_back(n - TOTP_SKEW_STEPS);
  candidates.push_back(n);
  candidates.push_back(n + TOTP_SKEW_STEPS);

  for (const std::uint64_t step : candidates) {
    // Steps up to the last accepted one are spent: after step 100 was accepted, only later steps
    // can match.
    if (last_accepted_step && step <= *last_accepted_step) continue;
    std::string code = totp->code_at_step(step);
    const bool equal =
        typed_code.size() == code.size() && sodium_memcmp(typed_code.data(), code.data(), code.size()) == 0;
    sodium_memzero(code.data(), code.size());
    if (equal) return step;
  }
  return std::nullopt;
}

}  // namespace qk_crypto
