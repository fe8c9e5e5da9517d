// The settings in force: settings.json with every default applied, in the forms the shell
// and the host read. Built fresh from the file on each call; nothing is cached.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "qk_client_core/settings/config.h"

namespace qk_client_core {

struct SettingsSnapshot {
  // Each setting and window-state row of the table, its default applied.
#define QK_SETTINGS_SNAPSHOT_FIELD(id, kind, fallback, ...) settings_kind::kind id = fallback;
  QK_SETTINGS_KEYS(QK_SETTINGS_IGNORE, QK_SETTINGS_SNAPSHOT_FIELD, QK_SETTINGS_SNAPSHOT_FIELD)
#undef QK_SETTINGS_SNAPSHOT_FIELD
  // Both window_w and window_h stored and both at least 200.0; the two sizes below are
  // meaningful only then.
  bool window_size_valid = false;
  float window_w = 0.0f;
  float window_h = 0.0f;
  // 0 bidirectional, 1 host to viewer, 2 viewer to host.
  std::int32_t clipboard_direction_index = 0;
  // pdf, docx, xlsx, png, jpg, zip, exe.
  std::array<bool, 7> file_type_flags = {true, true, true, true, true, false, false};
  bool file_allow_all = false;
  // True only when switched on and a password hash is stored.
  bool unattended_enabled = false;
  bool unattended_password_set = false;

  bool operator==(const SettingsSnapshot&) const = default;
};

// One load_settings call, then the defaults and derivations. Never fails: a missing or
// malformed file gives the all-default snapshot.
SettingsSnapshot load_settings_snapshot();

// The derivation alone, from an already loaded record.
SettingsSnapshot snapshot_from_settings(const SettingsFile& file);

// How the stored indices are read; every value outside the listed ones takes the fallback.
// Largest picture height sent when hosting: 1 → 1080, 2 → 720, 3 → 540, else no cap.
std::optional<std::uint32_t> resolution_max_height(std::int32_t resolution_index);
// Frame-rate cap when hosting: 1 → 30, 2 → 15, else 60.
std::uint32_t fps_cap(std::int32_t fps_cap_index);
// Quality preset: 0 to 3 as given (automatic, sharpest, balanced, fastest), else 0.
std::uint8_t perf_preset(std::int32_t perf_preset_index);
// Idle lock of unattended sessions: 0 → 300 s, 1 → 900 s, 2 → 1,800 s, 3 → 3,600 s, else never.
std::optional<std::chrono::seconds> idle_lock_duration(std::int32_t idle_lock_index);
// Largest accepted file: 0 → 50 MiB, 1 → 100 MiB, 2 → 250 MiB, 3 → no limit, else 100 MiB.
std::optional<std::uint64_t> file_max_bytes(std::int32_t file_max_size_index);

}  // namespace qk_client_core
