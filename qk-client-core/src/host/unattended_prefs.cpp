/*
 * Folds the operator's unattended-access choices into the settings cell and obtains the
 * one-time-code secret when a code is first required. apply_unattended_prefs keeps the cell locked
 * for its whole run: it settles the secret first, then lets take_unattended_prefs overwrite the
 * preference fields. An enrolment to show goes back as the return value instead of being sent from
 * inside the lock.
 */
#include "host/unattended_prefs.h"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <qk_crypto/seal.h>
#include <qk_crypto/totp.h>
#include <qk_crypto/unattended_secret.h>
#include <qk_runtime/log.h>

#include "qk_client_core/error.h"
#include "qk_client_core/settings/settings_snapshot.h"
#include "qk_client_core/settings/settings_whitelist.h"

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
    // A plain char may be signed, so a UTF-8 byte such as 0xC3 could turn negative; as unsigned it
    // is formatted as "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

ErrorChain secret_error(const qk_crypto::UnattendedSecretError& e) {
  using Kind = qk_crypto::UnattendedSecretError::Kind;
  // Read and Write failures keep the I/O error as the cause beneath the context; the other kinds
  // have the context text alone.
  if (e.kind == Kind::Read || e.kind == Kind::Write) return ErrorChain::with_context(IoError{e.io}, e.context());
  return ErrorChain::msg(e.context());
}

}  // namespace

std::optional<std::chrono::seconds> idle_lock_from_index(std::uint32_t index) {
  // Compared as unsigned: an index past the table (however large) means no lock.
  if (index > 3) return std::nullopt;
  return idle_lock_duration(static_cast<std::int32_t>(index));
}

std::string totp_enrollment_uri(std::string_view secret_b32) {
  // Digits, algorithm and period are left out: they are the defaults (6, SHA1, 30 s).
  return fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}", percent_encode(TOTP_ISSUER),
                     percent_encode(TOTP_ACCOUNT), secret_b32, percent_encode(TOTP_ISSUER));
}

void take_unattended_prefs(UnattendedSettings& u, const UnattendedPrefs& prefs) {
  u.enabled = prefs.enabled;
  u.require_2fa = prefs.require_2fa;
  u.notify = prefs.notify;
  u.idle_lock = idle_lock_from_index(prefs.idle_lock_index);
  u.allowed_addresses = parse_ip_whitelist(prefs.ip_whitelist);
  // Blankness is judged on the raw text, so it stays known whatever the parsing made of the
  // entries.
  u.allow_list_blank = ip_whitelist_blank(prefs.ip_whitelist);
}

std::optional<ClientEvent::TotpEnrollmentShown> apply_unattended_prefs(LockedCell<UnattendedSettings>& unattended,
                                                                       const HostCommand::SetUnattendedPrefs& prefs,
                                                                       const std::filesystem::path& data_dir) {
  return unattended.with([&](UnattendedSettings& u) -> std::optional<ClientEvent::TotpEnrollmentShown> {
    std::optional<ClientEvent::TotpEnrollmentShown> enrollment;

    // A secret that is present but empty counts as none, so it is loaded again.
    const bool secret_held = u.totp_secret && !u.totp_secret->empty();
    if (prefs.require_2fa && !secret_held) {
      auto loaded = qk_crypto::load_or_create_unattended_secret(data_dir, qk_crypto::machine_key_path(data_dir));
      // A failure does not stop the update: the preferences are still applied below, and as no
      // secret is held, the next command that requires a code tries the load again.
      if (!loaded) {
        QK_LOG_WARN(LOG_TARGET, "failed to load/generate unattended TOTP secret",
                    {{"error", secret_error(loaded.error())}});
      } else {
        // Only a secret made just now is shown: one that already existed was
        // enrolled in the operator's app when it was made.
        if (loaded->created) {
          if (auto totp = qk_crypto::build_totp(loaded->secret.span())) {
            std::string b32 = totp->secret_b32();
            std::string uri = totp_enrollment_uri(b32);
            enrollment = ClientEvent::TotpEnrollmentShown{std::move(b32), std::move(uri)};
          }
        }
        // Moved out last, because build_totp above still reads the secret through its span.
        u.totp_secret = std::move(loaded->secret);
      }
    }

    take_unattended_prefs(u, prefs);
    return enrollment;
  });
}

}  // namespace qk_client_core::host
