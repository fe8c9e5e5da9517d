// The stored settings on their way to the main window, to the running client core and to
// the client core's start-up configuration.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <qk_client_core/channels/commands.h>
#include <qk_client_core/settings/settings_snapshot.h>

#include "shell/shell_state.h"
#include "shell/ui_window.h"

namespace qk_ui::shell {

// Writes every settings property of the main window from `snap` and clears settings-dirty.
void apply_snapshot_to_ui(MainUi& main, const qk_client_core::SettingsSnapshot& snap);

// The text under the settings page's address field: empty while the list is blank or every
// entry is understood; else the entries that are not (only the others apply), or, when none
// is valid, that no desk can connect unattended.
QString whitelist_error_text(const std::string& ip_whitelist);

// The client service's answer to a new unattended password: stored and in force (empty
// error), or not, with why.
void apply_unattended_password_result(MainUi& main, const std::string& error);

// Start-up only: rail pinning, the stored size when valid, the maximised state.
void apply_window_state(MainUi& main, const qk_client_core::SettingsSnapshot& snap);

// SetClipboardMode, SetFilePolicy, SetVideoPrefs, SetUnattendedPrefs, in this order.
void push_setting_groups(const Senders& senders, const qk_client_core::SettingsSnapshot& snap);

// The first-run prompt's text for a settings path (or "settings.json" without one).
std::string first_run_message(const std::string& settings_path_text);
// Logs the failed resolution and shows the setup-needed panel.
void show_first_run_prompt(MainUi& main, const std::string& error_chain_text);

}  // namespace qk_ui::shell
