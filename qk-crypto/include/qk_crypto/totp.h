#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qk_crypto/error.h"
#include "qk_crypto/secret_bytes.h"

namespace qk_crypto {

inline constexpr std::size_t TOTP_MIN_SECRET_LENGTH = 16;
inline constexpr std::uint32_t TOTP_DIGITS = 6;
inline constexpr std::uint64_t TOTP_STEP_SECONDS = 30;
inline constexpr std::uint64_t TOTP_SKEW_STEPS = 1;
inline constexpr std::string_view TOTP_ACCOUNT_NAME = "quelmark";

// Time-based one-time codes for unattended access: HMAC-SHA1, six digits, 30-second
// steps from the Unix epoch, one step of tolerance either side.
class UnattendedTotp {
 public:
  // The secret bytes (at least 16).
  std::span<const std::uint8_t> secret() const noexcept { return secret_.span(); }
  // The secret in Base32 (RFC 4648 alphabet, no padding), as authenticator apps take it.
  std::string secret_b32() const;
  // The six-digit code of a time step.
  std::string code_at_step(std::uint64_t step) const;
  // The six-digit code of the step containing a Unix time.
  std::string code_at(std::uint64_t unix_secs) const { return code_at_step(unix_secs / TOTP_STEP_SECONDS); }

 private:
  explicit UnattendedTotp(SecretBytes secret) : secret_(std::move(secret)) {}
  SecretBytes secret_;
  friend tl::expected<UnattendedTotp, CryptoError> build_totp(std::span<const std::uint8_t>);
};

// Fails with CryptoError::Key when the secret is shorter than 16 bytes.
tl::expected<UnattendedTotp, CryptoError> build_totp(std::span<const std::uint8_t> secret);

// Checks a typed code at `now_unix_secs`. Candidates in order: the previous step (only
// from 30 s on), the current one and the next one; steps not above `last_accepted_step`
// are skipped. The text is compared exactly (no trimming) and in constant time. Returns
// the step that matched, which the caller keeps as the new last accepted step, or nothing
// when the code is refused (also for a secret shorter than 16 bytes).
std::optional<std::uint64_t> check_totp_code(std::span<const std::uint8_t> secret, std::string_view typed_code,
                                             std::uint64_t now_unix_secs,
                                             std::optional<std::uint64_t> last_accepted_step);

}  // namespace qk_crypto
