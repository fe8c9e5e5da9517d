// The settings groups that act on sessions, each turned into what the host applies, in one
// place for every caller: the settings pages' callbacks and the start-up push of the shell
// (which send them as commands) and the host's start (which takes the video and unattended
// preferences straight from the snapshot). The input is the snapshot in force or the settings
// view's draft, which has the same form.
//
//   senders.send(UiCommand::SetVideoPrefs{settings_video_prefs(draft)});
//   initial.video_prefs = settings_video_prefs(load_settings_snapshot());
#pragma once

#include <array>

#include "qk_client_core/channels/command_types.h"
#include "qk_client_core/channels/file_transfer_policy.h"
#include "qk_client_core/settings/settings_snapshot.h"

namespace qk_client_core {

// Off while the clipboard is switched off, else the direction index's (0 both ways, 1 host
// to viewer, 2 viewer to host, anything else both ways).
ClipboardDirection settings_clipboard_mode(const SettingsSnapshot& settings);

// Switched off: a 0-byte limit with no extensions. Else the size index's limit
// (file_max_bytes), the extensions whose switch is on and the all-types switch.
FileTransferPolicy settings_file_policy(const SettingsSnapshot& settings);

// Height cap, frame-rate cap and quality preset of the display and performance pages
// (resolution_max_height, fps_cap, perf_preset).
VideoPrefs settings_video_prefs(const SettingsSnapshot& settings);

// The unattended page's values: switched on, code required, told on start, idle-lock index
// and the address list as typed.
UnattendedPrefs settings_unattended_prefs(const SettingsSnapshot& settings);

// The file page's eight type switches in the window's order: one per KNOWN_FILE_EXTENSIONS
// entry, then "all types" (the order of SettingsUpdate::file_types as well).
using FileTypeSwitches = std::array<bool, KNOWN_FILE_EXTENSIONS.size() + 1>;
FileTypeSwitches file_type_switches(const SettingsSnapshot& settings);
void set_file_type_switches(SettingsSnapshot& settings, const FileTypeSwitches& switches);

}  // namespace qk_client_core
