// The per-user settings file, settings.json: its location, its keys, the strict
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

#include "qk_client_core/error.h"
#include "qk_client_core/settings/settings_fields.h"

namespace qk_client_core {

// One optional value per key of settings.json, in the order the writer emits them (the
// table of settings_fields.h). A key that is missing from the file or holds JSON null is
// absent here.
struct SettingsFile {
#define QK_SETTINGS_FILE_FIELD(id, kind, ...) std::optional<settings_kind::kind> id;
  QK_SETTINGS_KEYS(QK_SETTINGS_FILE_FIELD, QK_SETTINGS_FILE_FIELD, QK_SETTINGS_FILE_FIELD)
#undef QK_SETTINGS_FILE_FIELD

  bool operator==(const SettingsFile&) const = default;
};

// Number of keys in settings.json (and of values in its positional array form).
#define QK_SETTINGS_COUNT_KEY(...) +1
inline constexpr std::size_t SETTINGS_KEY_COUNT =
    0 QK_SETTINGS_KEYS(QK_SETTINGS_COUNT_KEY, QK_SETTINGS_COUNT_KEY, QK_SETTINGS_COUNT_KEY);
#undef QK_SETTINGS_COUNT_KEY

// The extensions the settings view offers, in the fixed order of file_types and of the
// written file_allowed_extensions list.
inline constexpr std::array<const char*, 7> KNOWN_FILE_EXTENSIONS = {"pdf", "docx", "xlsx", "png", "jpg", "zip", "exe"};

// Changes handed to save_settings. An absent field leaves its key as it is in the file.
// Nothing here sets homebase, spki, data_dir or relay_only: every save carries them over.
// Each setting and window-state row of the table is one field of its own type; the fields
// below the generated ones stand for the keys whose stored form differs.
struct SettingsUpdate {
#define QK_SETTINGS_UPDATE_FIELD(id, kind, ...) std::optional<settings_kind::kind> id;
  QK_SETTINGS_KEYS(QK_SETTINGS_IGNORE, QK_SETTINGS_UPDATE_FIELD, QK_SETTINGS_UPDATE_FIELD)
#undef QK_SETTINGS_UPDATE_FIELD
  std::optional<std::string> unattended_password_phc;
  // 1 stores "host_to_viewer", 2 "viewer_to_host", any other value "bidirectional".
  std::optional<std::int32_t> clipboard_direction_index;
  // pdf, docx, xlsx, png, jpg, zip, exe, allow all: the first seven become
  // file_allowed_extensions (the previous list is replaced), the eighth file_allow_all.
  std::optional<std::array<bool, 8>> file_types;
  // Width and height in logical pixels; stored only when both are at least 200.0.
  std::optional<std::pair<float, float>> window_size;
  std::optional<bool> unattended_enabled;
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
