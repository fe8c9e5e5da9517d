// The host loop's handling of the unattended-access preferences: the shared
// settings they update, the one-time-code secret they may load or create, and
// the authenticator enrolment shown once for a newly created secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/host_shared.h"
#include "qk_client_core/channels/command_types.h"
#include "qk_client_core/channels/event_types.h"

namespace qk_client_core::host {

// The idle time after which an unattended session ends, by the index the UI
// sends: 0..3 give 300, 900, 1,800 and 3,600 s; anything else none.
std::optional<std::chrono::seconds> idle_lock_from_index(std::uint32_t index);

// The key URI an authenticator app scans: a time-based code of six digits,
// SHA-1 and 30 s, labelled "Quelmark:unattended" with issuer "Quelmark".
std::string totp_enrollment_uri(std::string_view secret_b32);

// The preferences' part of `u`: on or off, code required, told on start, the idle lock and
// the parsed allow-list. The password hash and the code secret are left as they are.
void take_unattended_prefs(UnattendedSettings& u, const UnattendedPrefs& prefs);

// Applies the preferences to `unattended` under its lock, loading or creating
// the code secret in `data_dir` when a code is required and none is held.
// Returns the enrolment to show when the secret was created just now; the
// caller sends it once the lock is released.
std::optional<ClientEvent::TotpEnrollmentShown> apply_unattended_prefs(LockedCell<UnattendedSettings>& unattended,
                                                                       const HostCommand::SetUnattendedPrefs& prefs,
                                                                       const std::filesystem::path& data_dir);

}  // namespace qk_client_core::host
