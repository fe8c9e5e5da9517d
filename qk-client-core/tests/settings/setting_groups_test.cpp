/*
 * Checks the conversions from a SettingsSnapshot to the values the rest of the client works with:
 * clipboard mode, file policy, video preferences and unattended preferences. Everything happens in
 * memory, starting from a default snapshot with a few fields changed, so the defaults are part of
 * what is tested. Stored indexes may be out of range, and the tables include such values to fix
 * the fallback for each setting.
 */
#include <gtest/gtest.h>

#include "qk_client_core/settings/setting_groups.h"

namespace qk_client_core {
namespace {

TEST(SettingGroups, ClipboardModeFromTheClipboardPage) {
  struct ClipboardGroupCase {
    bool enabled;
    std::int32_t direction;
    ClipboardDirection mode;
  };
  // The disabled row carries direction 2 to show that the switch overrides the direction. An
  // unknown direction such as 7 falls back to Bidirectional.
  const std::vector<ClipboardGroupCase> cases = {
      {false, 2, ClipboardDirection::Off},          {true, 0, ClipboardDirection::Bidirectional},
      {true, 7, ClipboardDirection::Bidirectional}, {true, 1, ClipboardDirection::HostToViewer},
      {true, 2, ClipboardDirection::ViewerToHost},
  };
  for (const auto& c : cases) {
    SettingsSnapshot s;
    s.clipboard_enabled = c.enabled;
    s.clipboard_direction_index = c.direction;
    EXPECT_EQ(settings_clipboard_mode(s), c.mode) << c.enabled << " " << c.direction;
  }
}

TEST(SettingGroups, FilePolicyFromTheFilesPage) {
  SettingsSnapshot off;
  off.file_transfer_enabled = false;
  // Index 3 and eight raised switches are the most permissive choices, so the empty policy below
  // can come only from the disabled transfer.
  off.file_max_size_index = 3;
  set_file_type_switches(off, {true, true, true, true, true, true, true, true});
  const FileTransferPolicy none = settings_file_policy(off);
  // Zero and an empty optional are opposites here: 0 lets nothing through, while nullopt means no
  // limit, as index 3 shows below.
  EXPECT_EQ(none.max_bytes, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(none.extensions.empty());
  EXPECT_FALSE(none.allow_all);

  struct FileSizeCase {
    std::int32_t index;
    std::optional<std::uint64_t> max;
  };
  // The limits are 50, 100 and 250 times 1,048,576 bytes, then none. Indexes 7 and -1 both get the
  // 100 MiB of index 1, so a damaged value never lifts the limit.
  for (auto c : {FileSizeCase{0, 52'428'800}, FileSizeCase{1, 104'857'600}, FileSizeCase{2, 262'144'000},
                 FileSizeCase{3, std::nullopt}, FileSizeCase{7, 104'857'600}, FileSizeCase{-1, 104'857'600}}) {
    SettingsSnapshot s;
    s.file_max_size_index = c.index;
    set_file_type_switches(s, {});
    EXPECT_EQ(settings_file_policy(s).max_bytes, c.max) << c.index;
  }

  SettingsSnapshot some;
  some.file_max_size_index = 3;
  set_file_type_switches(some, {true, false, false, false, false, false, true, false});
  EXPECT_EQ(settings_file_policy(some).extensions, (std::vector<std::string>{"pdf", "exe"}));
  EXPECT_FALSE(settings_file_policy(some).allow_all);
  // The setter overwrites all eight switches, so pdf and exe from the previous call are gone. "All
  // types" is reported through allow_all alone and does not fill the extension list.
  set_file_type_switches(some, {false, false, false, false, false, false, false, true});
  EXPECT_TRUE(settings_file_policy(some).extensions.empty());
  EXPECT_TRUE(settings_file_policy(some).allow_all);
}

// The eight switches are the seven extensions in their order, then "all types", both ways.
TEST(SettingGroups, FileTypeSwitchesInTheWindowsOrder) {
  SettingsSnapshot s;
  // By default the first five extensions are on, while exe at position 6 and "all types" at
  // position 7 are off.
  EXPECT_EQ(file_type_switches(s), (FileTypeSwitches{true, true, true, true, true, false, false, false}));
  const FileTypeSwitches set = {false, true, false, false, false, false, true, true};
  set_file_type_switches(s, set);
  EXPECT_EQ(s.file_type_flags, (std::array<bool, 7>{false, true, false, false, false, false, true}));
  EXPECT_TRUE(s.file_allow_all);
  EXPECT_EQ(file_type_switches(s), set);
}

TEST(SettingGroups, VideoPrefsFromTheDisplayAndPerformancePages) {
  struct VideoGroupCase {
    std::int32_t resolution, fps, preset;
    VideoPrefs expected;
  };
  // Each field falls back by itself: resolution to nullopt, frame rate to 60 and preset to 0. The
  // row {2, 2, -1} keeps 720 and 15 although its preset is invalid.
  const std::vector<VideoGroupCase> cases = {
      {0, 0, 0, {std::nullopt, 60, 0}}, {1, 1, 1, {1080, 30, 1}},          {2, 2, 2, {720, 15, 2}},
      {3, 3, 3, {540, 60, 3}},          {4, -1, 4, {std::nullopt, 60, 0}}, {-1, 7, -1, {std::nullopt, 60, 0}},
      {0, 5, 4, {std::nullopt, 60, 0}}, {2, 2, -1, {720, 15, 0}},
  };
  for (const auto& c : cases) {
    SettingsSnapshot s;
    s.resolution_index = c.resolution;
    s.fps_cap_index = c.fps;
    s.perf_preset_index = c.preset;
    EXPECT_EQ(settings_video_prefs(s), c.expected) << c.resolution << " " << c.fps << " " << c.preset;
  }
}

TEST(SettingGroups, UnattendedPrefsFromTheUnattendedPage) {
  SettingsSnapshot s;
  // The default idle lock index is 4, already past the entries 0 to 3.
  EXPECT_EQ(settings_unattended_prefs(s),
            (UnattendedPrefs{
                .ip_whitelist = "", .idle_lock_index = 4, .enabled = false, .require_2fa = false, .notify = true}));
  // The list is handed on as one string, comma and space included; nothing is split or checked at
  // this stage.
  s.unattended_ip_whitelist = "10.0.0.0/8, 192.168.1.5";
  s.unattended_idle_lock_index = 1;
  s.unattended_enabled = true;
  s.unattended_require_2fa = true;
  s.unattended_notify_enabled = false;
  EXPECT_EQ(settings_unattended_prefs(s), (UnattendedPrefs{.ip_whitelist = "10.0.0.0/8, 192.168.1.5",
                                                           .idle_lock_index = 1,
                                                           .enabled = true,
                                                           .require_2fa = true,
                                                           .notify = false}));
  // A negative index is past the table as well, not the first entry.
  s.unattended_idle_lock_index = -1;
  // Anything above 3 passes, so -1 may become 4 or a large unsigned number, but not 0.
  EXPECT_GT(settings_unattended_prefs(s).idle_lock_index, 3u);
}

}  // namespace
}  // namespace qk_client_core
