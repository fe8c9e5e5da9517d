// The per-user settings file, settings.json: its location, its 26 keys, the strict
// reader and the writer that applies a SettingsUpdate to the current file.
//
// Nothing here caches: every load_settings call reads the file afresh. load_settings may
// run on any thread; save_settings calls are serialised by one process-wide lock held from
// the read of the current file to the rename of the new one.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qk_client_core/error_chain.h"

namespace qk_client_core {

// One optional value per key of settings.json, in the order the writer emits them.
// A key that is missing from the file or holds JSON null is absent here.
struct SettingsFile {
  std::optional<std::string> homebase;
  std::optional<std::string> spki;
  std::optional<std::string> data_dir;
  std::optional<bool> relay_only;
  std::optional<std::string> clipboard_direction;
  std::optional<bool> clipboard_enabled;
  std::optional<bool> file_transfer_enabled;
  std::optional<std::int32_t> file_max_size_index;
  std::optional<std::vector<std::string>> file_allowed_extensions;
  std::optional<bool> file_allow_all;
  std::optional<std::int32_t> resolution_index;
  std::optional<std::int32_t> view_mode_index;
  std::optional<std::int32_t> perf_preset_index;
  std::optional<std::int32_t> fps_cap_index;
  std::optional<bool> unattended_enabled;
  std::optional<std::string> unattended_password_phc;
  std::optional<bool> unattended_require_2fa;
  std::optional<std::int32_t> unattended_idle_lock_index;
  std::optional<bool> unattended_notify_enabled;
  std::optional<std::string> unattended_ip_whitelist;
  std::optional<float> window_w;
  std::optional<float> window_h;
  std::optional<bool> window_maximized;
  std::optional<bool> rail_pinned;
  std::optional<bool> close_to_tray;
  std::optional<bool> start_minimized;

  bool operator==(const SettingsFile&) const = default;
};

// Number of keys in settings.json (and of values in its positional array form).
inline constexpr std::size_t SETTINGS_KEY_COUNT = 26;

// The extensions the settings view offers, in the fixed order of file_types and of the
// written file_allowed_extensions list.
inline constexpr std::array<const char*, 7> KNOWN_FILE_EXTENSIONS = {"pdf", "docx", "xlsx", "png", "jpg", "zip", "exe"};

// Changes handed to save_settings. An absent field leaves its key as it is in the file.
// Nothing here sets homebase, spki, data_dir or relay_only: every save carries them over.
struct SettingsUpdate {
  std::optional<std::string> unattended_password_phc;
  std::optional<std::string> unattended_ip_whitelist;
  // 1 stores "host_to_viewer", 2 "viewer_to_host", any other value "bidirectional".
  std::optional<std::int32_t> clipboard_direction_index;
  std::optional<std::int32_t> file_max_size_index;
  std::optional<std::int32_t> resolution_index;
  std::optional<std::int32_t> view_mode_index;
  std::optional<std::int32_t> perf_preset_index;
  std::optional<std::int32_t> fps_cap_index;
  std::optional<std::int32_t> unattended_idle_lock_index;
  // pdf, docx, xlsx, png, jpg, zip, exe, allow all: the first seven become
  // file_allowed_extensions (the previous list is replaced), the eighth file_allow_all.
  std::optional<std::array<bool, 8>> file_types;
  // Width and height in logical pixels; stored only when both are at least 200.0.
  std::optional<std::pair<float, float>> window_size;
  std::optional<bool> clipboard_enabled;
  std::optional<bool> file_transfer_enabled;
  std::optional<bool> unattended_enabled;
  std::optional<bool> unattended_require_2fa;
  std::optional<bool> unattended_notify_enabled;
  std::optional<bool> window_maximized;
  std::optional<bool> rail_pinned;
  std::optional<bool> close_to_tray;
  std::optional<bool> start_minimized;
};

// settings.json in the "Quelmark" folder of the user's roaming configuration folder;
// absent when the per-user folders cannot be determined. Creates nothing.
std::optional<std::filesystem::path> settings_path();

// A fresh copy of the whole file. Never fails: a missing or unreadable file, or a missing
// configuration folder, gives the all-absent record silently; a malformed file gives the
// all-absent record and one warning (target qk_client_core::config).
SettingsFile load_settings();

// Applies `update` to the current file and rewrites it through a temporary file in the
// same folder that is flushed to disk and renamed over settings.json. A file that exists
// but is malformed or cannot be read is left untouched and the save fails, so keys written
// by hand are never lost.
Result<void> save_settings(SettingsUpdate update);

// The pure step of save_settings: the record after `update` has been applied.
void apply_settings_update(SettingsFile& file, SettingsUpdate&& update);

// The text stored for a clipboard direction index (see SettingsUpdate).
const char* clipboard_direction_text(std::int32_t index);

}  // namespace qk_client_core
