// Internals of the settings module shared by its sources and its tests.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "qk_client_core/settings/config.h"

namespace qk_client_core::config_detail {

// The largest settings.json read; a longer file is malformed (and never rewritten).
inline constexpr std::size_t MAX_SETTINGS_BYTES = std::size_t{1} << 20;

// Strict reader of settings.json: an object (any key order, unknown keys skipped) or an
// array of exactly SETTINGS_KEY_COUNT values in key order. Refuses a byte-order mark, any
// leading byte other than JSON white space, a key given twice, a value of the wrong type,
// an integer key holding a fraction or exponent or a value outside the signed 32-bit range,
// a number key holding a value that is not finite or outside the float range, more than
// MAX_SETTINGS_BYTES bytes, and anything but white space after the value. The error names
// the problem and, where known, its line and column.
Result<SettingsFile> parse_settings_json(std::string_view bytes);

// The writer's fixed form: all keys in order, null for absent values, two-space indent,
// no line break after the closing brace. Fails only on text that is not valid UTF-8
// (a JsonError with the JSON encoder's message).
Result<std::string> serialize_settings(const SettingsFile& file);

// The shortest decimal text that reads back as the same float, keeping ".0" on whole
// numbers; "null" when the value is not finite.
std::string format_settings_float(float value);

// Called after the new contents have been written and flushed to the temporary file and
// before it is renamed over settings.json. Returning false abandons the save at that
// point, as a crash there would (the temporary file is removed and settings.json is left
// as it was); the save then fails.
using BeforeRenameHook = std::function<bool(const std::filesystem::path& temp_path)>;

// save_settings with a hook before the rename (save_settings passes none); the tests
// use it to interrupt a save.
Result<void> save_settings_with_hook(SettingsUpdate update, const BeforeRenameHook& before_rename);

}  // namespace qk_client_core::config_detail
