/*
 * Turns the flat settings snapshot into the groups that clipboard, file transfer, video and
 * unattended access use, and moves the file type switches in and out of it. Choices are stored as
 * indices, and an index outside the known range selects a default instead of failing. Nothing is
 * kept between calls; each result depends on the given snapshot alone.
 */
#include "qk_client_core/settings/setting_groups.h"

namespace qk_client_core {

// Flags and known extensions are paired by position, so a list that grows without the flags stops
// the build rather than letting settings_file_policy read past the array.
static_assert(std::tuple_size_v<decltype(SettingsSnapshot::file_type_flags)> == KNOWN_FILE_EXTENSIONS.size());

ClipboardDirection settings_clipboard_mode(const SettingsSnapshot& s) {
  if (!s.clipboard_enabled) return ClipboardDirection::Off;
  switch (s.clipboard_direction_index) {
    case 1:
      return ClipboardDirection::HostToViewer;
    case 2:
      return ClipboardDirection::ViewerToHost;
    default:
      return ClipboardDirection::Bidirectional;
  }
}

FileTransferPolicy settings_file_policy(const SettingsSnapshot& s) {
  FileTransferPolicy p;
  if (!s.file_transfer_enabled) {
    // Zero is a real limit, unlike an absent value, which means no limit: policy_accepts then
    // refuses even a one-byte file on size alone.
    p.max_bytes = 0;
    return p;
  }
  p.max_bytes = file_max_bytes(s.file_max_size_index);
  for (std::size_t i = 0; i < KNOWN_FILE_EXTENSIONS.size(); ++i)
    if (s.file_type_flags[i]) p.extensions.emplace_back(KNOWN_FILE_EXTENSIONS[i]);
  p.allow_all = s.file_allow_all;
  return p;
}

VideoPrefs settings_video_prefs(const SettingsSnapshot& s) {
  VideoPrefs v;
  v.max_height = resolution_max_height(s.resolution_index);
  v.fps = fps_cap(s.fps_cap_index);
  v.preset = perf_preset(s.perf_preset_index);
  return v;
}

UnattendedPrefs settings_unattended_prefs(const SettingsSnapshot& s) {
  UnattendedPrefs u;
  u.ip_whitelist = s.unattended_ip_whitelist;
  // A negative index wraps to a large one: no idle lock, as for any index past the table.
  u.idle_lock_index = static_cast<std::uint32_t>(s.unattended_idle_lock_index);
  u.enabled = s.unattended_enabled;
  u.require_2fa = s.unattended_require_2fa;
  u.notify = s.unattended_notify_enabled;
  return u;
}

FileTypeSwitches file_type_switches(const SettingsSnapshot& s) {
  FileTypeSwitches switches{};
  for (std::size_t i = 0; i < s.file_type_flags.size(); ++i) switches[i] = s.file_type_flags[i];
  // The allow-all switch sits last, after the per-extension ones, and set_file_type_switches reads
  // it back from the same place.
  switches.back() = s.file_allow_all;
  return switches;
}

void set_file_type_switches(SettingsSnapshot& s, const FileTypeSwitches& switches) {
  for (std::size_t i = 0; i < s.file_type_flags.size(); ++i) s.file_type_flags[i] = switches[i];
  s.file_allow_all = switches.back();
}

}  // namespace qk_client_core
