/*
 * Fills a complete settings snapshot from a file whose values may be missing, and maps the stored
 * choice indices to actual limits. Plain settings take the file's value or a fallback, while
 * window size, clipboard direction, file types and unattended access get rules of their own. The
 * index functions accept any number, so an odd value in the file selects a default instead of
 * raising an error.
 */
#include "qk_client_core/settings/settings_snapshot.h"

#include <algorithm>

namespace qk_client_core {

namespace {
constexpr float MIN_WINDOW_SIDE = 200.0f;
}

SettingsSnapshot snapshot_from_settings(const SettingsFile& file) {
  SettingsSnapshot s;
// The key list expands this into one assignment for each plain setting; those that need more than
// a fallback are set by hand below.
#define QK_SETTINGS_SNAPSHOT_VALUE(id, kind, fallback, ...) s.id = file.id.value_or(fallback);
  QK_SETTINGS_KEYS(QK_SETTINGS_IGNORE, QK_SETTINGS_SNAPSHOT_VALUE, QK_SETTINGS_SNAPSHOT_VALUE)
#undef QK_SETTINGS_SNAPSHOT_VALUE
  s.window_size_valid =
      file.window_w && file.window_h && *file.window_w >= MIN_WINDOW_SIDE && *file.window_h >= MIN_WINDOW_SIDE;
  // Sizes are copied even when unusable, so check window_size_valid before using them: 800 by 150
  // is stored as it is but marked invalid.
  s.window_w = file.window_w.value_or(0.0f);
  s.window_h = file.window_h.value_or(0.0f);
  if (file.clipboard_direction == "host_to_viewer") {
    s.clipboard_direction_index = 1;
  } else if (file.clipboard_direction == "viewer_to_host") {
    s.clipboard_direction_index = 2;
  } else {
    // A missing or unknown text ends up here, and settings_clipboard_mode reads 0 as both
    // directions.
    s.clipboard_direction_index = 0;
  }
  // Without a list the flags keep their initial values, whereas an empty list clears them all.
  // Matching is exact, and listed extensions that are not known ones are dropped.
  if (file.file_allowed_extensions) {
    const auto& list = *file.file_allowed_extensions;
    for (std::size_t i = 0; i < KNOWN_FILE_EXTENSIONS.size(); ++i) {
      s.file_type_flags[i] = std::find(list.begin(), list.end(), KNOWN_FILE_EXTENSIONS[i]) != list.end();
    }
  }
  s.file_allow_all = file.file_allow_all.value_or(false);
  s.unattended_password_set = file.unattended_password_phc.has_value();
  // Needs the line above first: unattended access without a stored password hash reads as off,
  // whatever the file says.
  s.unattended_enabled = file.unattended_enabled.value_or(false) && s.unattended_password_set;
  return s;
}

SettingsSnapshot load_settings_snapshot() { return snapshot_from_settings(load_settings()); }

std::optional<std::uint32_t> resolution_max_height(std::int32_t resolution_index) {
  switch (resolution_index) {
    case 1:
      return 1080;
    case 2:
      return 720;
    case 3:
      return 540;
    default:
      return std::nullopt;
  }
}

std::uint32_t fps_cap(std::int32_t fps_cap_index) {
  switch (fps_cap_index) {
    case 1:
      return 30;
    case 2:
      return 15;
    default:
      return 60;
  }
}

std::uint8_t perf_preset(std::int32_t perf_preset_index) {
  // The range is tested before the cast, which would turn 256 into 0 and -1 into 255.
  return perf_preset_index >= 0 && perf_preset_index <= 3 ? static_cast<std::uint8_t>(perf_preset_index) : 0;
}

std::optional<std::chrono::seconds> idle_lock_duration(std::int32_t idle_lock_index) {
  switch (idle_lock_index) {
    case 0:
      return std::chrono::seconds(300);
    case 1:
      return std::chrono::seconds(900);
    case 2:
      return std::chrono::seconds(1800);
    case 3:
      return std::chrono::seconds(3600);
    default:
      return std::nullopt;
  }
}

// The limits are 50, 100 and 250 MiB. Index 1 has no case of its own and shares the 100 MiB
// default, so only index 3 lifts the limit and an unknown index cannot.
std::optional<std::uint64_t> file_max_bytes(std::int32_t file_max_size_index) {
  switch (file_max_size_index) {
    case 0:
      return 52'428'800;
    case 2:
      return 262'144'000;
    case 3:
      return std::nullopt;
    default:
      return 104'857'600;
  }
}

}  // namespace qk_client_core
