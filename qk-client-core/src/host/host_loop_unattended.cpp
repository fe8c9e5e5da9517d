/*
 * Turns the operator's unattended-access preferences into the live settings and, when a TOTP
 * secret is created on the way, into what an authenticator app needs to enroll it.
 * apply_unattended_prefs drives the rest: it obtains the secret if two-factor is wanted and none
 * is held, builds the enrollment link, then overwrites the preference fields. The stored password
 * and the last accepted TOTP step are left untouched.
 */
#include "host/host_loop_unattended.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <qk_crypto/totp.h>
#include <qk_crypto/unattended_secret.h>
#include <qk_runtime/log.h>

#include "qk_client_core/error_chain.h"
#include "qk_client_core/settings_whitelist.h"

namespace qk_client_core::host {
namespace {

constexpr std::string_view LOG_TARGET = "qk_client_core::host";
constexpr std::string_view TOTP_ISSUER = "Quelmark";
constexpr std::string_view TOTP_ACCOUNT = "unattended";

// RFC 3986 percent-encoding of everything but the unreserved characters.
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // A plain char may be signed, so bytes from 0x80 up would be negative in the comparisons and
    // the hex output; "é" in UTF-8 becomes %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Takes a decoded code point, not a byte: 0x85 and 0xA0 are white space here but mere continuation
// bytes inside UTF-8 text.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

ErrorChain secret_error(const qk_crypto::UnattendedSecretError& e) {
  using Kind = qk_crypto::UnattendedSecretError::Kind;
  // Only the read and write kinds keep the I/O error as the cause beneath the context; the others
  // are text alone.
  if (e.kind == Kind::Read || e.kind == Kind::Write) return ErrorChain::with_context(IoError{e.io}, e.context());
  return ErrorChain::msg(e.context());
}

}  // namespace

std::optional<std::chrono::seconds> idle_lock_from_index(std::uint32_t index) {
  static constexpr std::array<std::chrono::seconds, 4> LOCKS{std::chrono::seconds(300), std::chrono::seconds(900),
                                                            std::chrono::seconds(1800), std::chrono::seconds(3600)};
  // Index 2 gives 1800 seconds; 4 or more gives nothing, which the settings store as no idle lock.
  if (index >= LOCKS.size()) return std::nullopt;
  return LOCKS[index];
}

std::string totp_enrollment_uri(std::string_view secret_b32) {
  // Digits, algorithm and period are left out: they are the defaults (6, SHA1, 30 s).
  return fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}", percent_encode(TOTP_ISSUER),
                     percent_encode(TOTP_ACCOUNT), secret_b32, percent_encode(TOTP_ISSUER));
}

// Decodes the text as UTF-8 and stops at the first character that is not white space. Empty text
// is blank; malformed or truncated text is not.
bool allow_list_text_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    char32_t c = lead;
    if (lead >= 0x80) {
      len = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
      if (len == 0 || i + len > text.size()) return false;
      // Keeps the payload bits of the lead byte. For E3 80 80 the mask is 0x0F, leaving 3, and two
      // shifts by six bits give 0x3000, the ideographic space.
      c = lead & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        c = (c << 6) | (b & 0x3F);
      }
    }
    if (!is_white_space(c)) return false;
    i += len;
  }
  return true;
}

std::optional<ClientEvent::TotpEnrollmentShown> apply_unattended_prefs(LockedCell<UnattendedSettings>& unattended,
                                                                       const HostCommand::SetUnattendedPrefs& prefs,
                                                                       const std::filesystem::path& data_dir) {
  return unattended.with([&](UnattendedSettings& u) -> std::optional<ClientEvent::TotpEnrollmentShown> {
    std::optional<ClientEvent::TotpEnrollmentShown> enrollment;

    // An empty secret counts as none. One already held is kept, so saving the preferences again
    // shows no new enrollment.
    const bool secret_held = u.totp_secret && !u.totp_secret->empty();
    if (prefs.require_2fa && !secret_held) {
      auto loaded = qk_crypto::load_or_create_unattended_secret(data_dir);
      if (!loaded) {
        QK_LOG_WARN(LOG_TARGET, "failed to load/generate unattended TOTP secret",
                    {{"error", secret_error(loaded.error())}});
      } else {
        // Only a secret made just now is shown: one that already existed was
        // enrolled in the operator's app when it was made.
        if (loaded->created) {
          if (auto totp = qk_crypto::build_totp(loaded->secret.span())) {
            std::string b32 = totp->secret_b32();
            // The link is built before b32 is moved into the event, since it reads that string.
            std::string uri = totp_enrollment_uri(b32);
            enrollment = ClientEvent::TotpEnrollmentShown{std::move(b32), std::move(uri)};
          }
        }
        // Moved last, because build_totp above reads the secret through a span.
        u.totp_secret = std::move(loaded->secret);
      }
    }

    u.enabled = prefs.enabled;
    u.require_2fa = prefs.require_2fa;
    u.notify = prefs.notify;
    u.idle_lock = idle_lock_from_index(prefs.idle_lock_index);
    // The list and the blank flag come from the same text and must change together: an empty list
    // alone does not tell which case it is.
    u.allowed_addresses = parse_ip_whitelist(prefs.ip_whitelist);
    u.allow_list_blank = allow_list_text_blank(prefs.ip_whitelist);
    return enrollment;
  });
}

}  // namespace qk_client_core::host
