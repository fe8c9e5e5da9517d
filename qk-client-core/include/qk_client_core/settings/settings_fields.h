// The keys of settings.json, written once. Everything that lists the settings follows from
// this table: the stored record (SettingsFile), the changes a save applies (SettingsUpdate),
// the values in force (SettingsSnapshot), the JSON keys and their order, and, on the UI side,
// the main window's settings properties, the values the settings view links to the window,
// the push of a loaded snapshot into the window and the save of the settings view's draft.
//
// QK_SETTINGS_KEYS(KEY, SETTING, WINDOW) lists every key in the order the file is written and
// its positional form lists the values. Three kinds of rows:
//
//   KEY(id, Kind)
//     a key whose update and snapshot forms are written by hand (they are not the stored
//     value itself: a text stored for an index, a list for eight switches, a hash for a flag).
//   SETTING(id, Kind, default, ui_id, "ui-name", qmlName)
//     a value of the settings pages: stored as it is, changed by a save of the settings view
//     (and by nothing else), in force with `default` when absent; the main window shows it as
//     the property `ui-name` (the shell's `main_win::ui_id`, QML's `qmlName`).
//   WINDOW(id, Kind, default)
//     the main window's own state: stored as it is, saved when the window closes, read at
//     start-up only.
//
// Kind is Text (std::string; QString in the UI), Bool, Int (std::int32_t; int in the UI),
// Float or List (a list of strings).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define QK_SETTINGS_KEYS(KEY, SETTING, WINDOW)                                                                         \
  KEY(homebase, Text)                                                                                                  \
  KEY(spki, Text)                                                                                                      \
  KEY(data_dir, Text)                                                                                                  \
  KEY(relay_only, Bool)                                                                                                \
  KEY(clipboard_direction, Text)                                                                                       \
  SETTING(clipboard_enabled, Bool, true, clipboard_enabled, "clipboard-enabled", clipboardEnabled)                     \
  SETTING(file_transfer_enabled, Bool, true, file_transfer_enabled, "file-transfer-enabled", fileTransferEnabled)      \
  SETTING(file_max_size_index, Int, 1, file_max_size_index, "file-max-size-index", fileMaxSizeIndex)                   \
  KEY(file_allowed_extensions, List)                                                                                   \
  KEY(file_allow_all, Bool)                                                                                            \
  SETTING(resolution_index, Int, 0, resolution_index, "resolution-index", resolutionIndex)                             \
  SETTING(view_mode_index, Int, 0, view_mode_index, "view-mode-index", viewModeIndex)                                  \
  SETTING(perf_preset_index, Int, 0, perf_preset_index, "perf-preset-index", perfPresetIndex)                          \
  SETTING(fps_cap_index, Int, 0, fps_cap_index, "fps-cap-index", fpsCapIndex)                                          \
  KEY(unattended_enabled, Bool)                                                                                        \
  KEY(unattended_password_phc, Text)                                                                                   \
  SETTING(unattended_require_2fa, Bool, false, unattended_require_2fa, "unattended-require-2fa", unattendedRequire2fa) \
  SETTING(unattended_idle_lock_index, Int, 4, unattended_idle_lock_index, "unattended-idle-lock-index",                \
          unattendedIdleLockIndex)                                                                                     \
  SETTING(unattended_notify_enabled, Bool, true, unattended_notify, "unattended-notify", unattendedNotify)             \
  SETTING(unattended_ip_whitelist, Text, "", unattended_ip_whitelist, "unattended-ip-whitelist",                       \
          unattendedIpWhitelist)                                                                                       \
  KEY(window_w, Float)                                                                                                 \
  KEY(window_h, Float)                                                                                                 \
  WINDOW(window_maximized, Bool, false)                                                                                \
  WINDOW(rail_pinned, Bool, false)                                                                                     \
  SETTING(close_to_tray, Bool, true, close_to_tray, "close-to-tray", closeToTray)                                      \
  SETTING(start_minimized, Bool, false, start_minimized, "start-minimized", startMinimized)

// The C++ type of each kind in the client core.
namespace qk_client_core::settings_kind {
using Text = std::string;
using Bool = bool;
using Int = std::int32_t;
using Float = float;
using List = std::vector<std::string>;
}  // namespace qk_client_core::settings_kind

// Helpers for users of the table that need only some kinds of rows.
#define QK_SETTINGS_IGNORE(...)
