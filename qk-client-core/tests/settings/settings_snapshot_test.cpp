/*
 * Checks the step from stored settings, where a field may be absent, to a snapshot in which each
 * setting has a value. Indices are carried over as stored, and separate map functions later turn
 * them into heights, frame rates, durations and byte limits, with a fallback for values outside
 * their lists. A few snapshot fields are derived rather than copied: the clipboard direction, the
 * file type flags, the unattended switch and the validity of the window size. The default file
 * transfer policy is checked here too.
 */
#include <gtest/gtest.h>

#include "qk_client_core/channels/file_transfer_policy.h"
#include "qk_client_core/settings/settings_snapshot.h"

namespace qk_client_core {
namespace {

TEST(SettingsSnapshot, AllAbsentGivesDefaults) {
  auto s = snapshot_from_settings(SettingsFile{});
  EXPECT_EQ(s.clipboard_direction_index, 0);
  // Index 1 stands for 104,857,600 bytes in file_max_bytes().
  EXPECT_EQ(s.file_max_size_index, 1);
  EXPECT_EQ(s.resolution_index, 0);
  EXPECT_EQ(s.view_mode_index, 0);
  EXPECT_EQ(s.perf_preset_index, 0);
  EXPECT_EQ(s.fps_cap_index, 0);
  // Index 4 has no duration in idle_lock_duration(), so the idle lock is off by default.
  EXPECT_EQ(s.unattended_idle_lock_index, 4);
  EXPECT_TRUE(s.clipboard_enabled);
  EXPECT_TRUE(s.file_transfer_enabled);
  EXPECT_TRUE(s.unattended_notify_enabled);
  EXPECT_TRUE(s.close_to_tray);
  EXPECT_EQ(s.file_type_flags, (std::array<bool, 7>{true, true, true, true, true, false, false}));
  EXPECT_FALSE(s.file_allow_all);
  EXPECT_FALSE(s.unattended_enabled);
  EXPECT_FALSE(s.unattended_password_set);
  EXPECT_FALSE(s.unattended_require_2fa);
  EXPECT_FALSE(s.window_size_valid);
  EXPECT_FALSE(s.window_maximized);
  EXPECT_FALSE(s.rail_pinned);
  EXPECT_FALSE(s.start_minimized);
  EXPECT_EQ(s.unattended_ip_whitelist, "");
  // The member initialisers of SettingsSnapshot must agree with the defaults the conversion fills
  // in; a change to one needs the same change to the other.
  EXPECT_EQ(s, SettingsSnapshot{});
}

TEST(SettingsSnapshot, StoredValuesWin) {
  // The values set here all differ from the defaults, so a field the conversion forgot to copy
  // would show up.
  SettingsFile f;
  f.file_max_size_index = 3;
  f.resolution_index = 2;
  f.view_mode_index = 1;
  f.perf_preset_index = 9;  // carried as stored; perf_preset() maps it
  f.fps_cap_index = 2;
  // Zero is a real choice (300 seconds) and must not be taken for an absent field, which would
  // give 4.
  f.unattended_idle_lock_index = 0;
  f.clipboard_enabled = false;
  f.file_transfer_enabled = false;
  f.file_allow_all = true;
  f.unattended_require_2fa = true;
  f.unattended_notify_enabled = false;
  f.window_maximized = true;
  f.rail_pinned = true;
  f.close_to_tray = false;
  f.start_minimized = true;
  f.unattended_ip_whitelist = "10.0.0.0/8";
  auto s = snapshot_from_settings(f);
  EXPECT_EQ(s.file_max_size_index, 3);
  EXPECT_EQ(s.resolution_index, 2);
  EXPECT_EQ(s.view_mode_index, 1);
  EXPECT_EQ(s.perf_preset_index, 9);
  EXPECT_EQ(s.fps_cap_index, 2);
  EXPECT_EQ(s.unattended_idle_lock_index, 0);
  EXPECT_FALSE(s.clipboard_enabled);
  EXPECT_FALSE(s.file_transfer_enabled);
  EXPECT_TRUE(s.file_allow_all);
  EXPECT_TRUE(s.unattended_require_2fa);
  EXPECT_FALSE(s.unattended_notify_enabled);
  EXPECT_TRUE(s.window_maximized);
  EXPECT_TRUE(s.rail_pinned);
  EXPECT_FALSE(s.close_to_tray);
  EXPECT_TRUE(s.start_minimized);
  EXPECT_EQ(s.unattended_ip_whitelist, "10.0.0.0/8");
}

TEST(SettingsSnapshot, ClipboardDirectionText) {
  // The text must match exactly, in case and blanks. An unknown text is no error and gives 0, the
  // same as an absent one.
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 0},
      {"bidirectional", 0},
      {"host_to_viewer", 1},
      {"viewer_to_host", 2},
      {"Host_To_Viewer", 0},
      {" host_to_viewer", 0},
      {"", 0},
  };
  for (const auto& [text, index] : cases) {
    SettingsFile f;
    f.clipboard_direction = text;
    EXPECT_EQ(snapshot_from_settings(f).clipboard_direction_index, index) << text.value_or("(absent)");
  }
}

TEST(SettingsSnapshot, ExtensionFlags) {
  SettingsFile f;
  // Matching is by lower-case name: "PDF" sets nothing, "mp4" has no flag, and "zip" sets the
  // sixth.
  f.file_allowed_extensions = std::vector<std::string>{"PDF", "zip", "mp4"};
  EXPECT_EQ(snapshot_from_settings(f).file_type_flags,
            (std::array<bool, 7>{false, false, false, false, false, true, false}));
  // An empty list is a choice to allow no type, unlike an absent list, which gives the five
  // default flags.
  f.file_allowed_extensions = std::vector<std::string>{};
  EXPECT_EQ(snapshot_from_settings(f).file_type_flags, (std::array<bool, 7>{}));
  // The list is in another order than the flags, which must make no difference.
  f.file_allowed_extensions = std::vector<std::string>{"exe", "jpg", "png", "xlsx", "docx", "pdf", "zip"};
  EXPECT_EQ(snapshot_from_settings(f).file_type_flags, (std::array<bool, 7>{true, true, true, true, true, true, true}));
}

TEST(SettingsSnapshot, UnattendedNeedsAPassword) {
  SettingsFile f;
  // The stored switch alone is not enough: the snapshot reports unattended access as on when the
  // switch is set and a password is stored.
  f.unattended_enabled = true;
  auto s = snapshot_from_settings(f);
  EXPECT_FALSE(s.unattended_enabled);
  EXPECT_FALSE(s.unattended_password_set);
  f.unattended_password_phc = "";  // any text counts as stored
  s = snapshot_from_settings(f);
  EXPECT_TRUE(s.unattended_enabled);
  EXPECT_TRUE(s.unattended_password_set);
  // Switching off leaves the password in place, so the two fields have to be reported separately.
  f.unattended_enabled = false;
  s = snapshot_from_settings(f);
  EXPECT_FALSE(s.unattended_enabled);
  EXPECT_TRUE(s.unattended_password_set);
}

TEST(SettingsSnapshot, WindowSizeValidity) {
  struct Case {
    std::optional<float> w, h;
    bool valid;
  };
  // Both sides must be present and at least 200, with that limit included. 199.5 fails, so the
  // value is not rounded before the comparison.
  const Case cases[] = {
      {199.5f, 900.0f, false}, {199.0f, 900.0f, false},       {900.0f, 199.9f, false},        {200.0f, 200.0f, true},
      {1280.0f, 720.0f, true}, {std::nullopt, 720.0f, false}, {1280.0f, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SettingsFile f;
    f.window_w = c.w;
    f.window_h = c.h;
    auto s = snapshot_from_settings(f);
    EXPECT_EQ(s.window_size_valid, c.valid) << c.w.value_or(-1) << "x" << c.h.value_or(-1);
    // For an invalid size the width and height are left unchecked; readers must look at
    // window_size_valid first.
    if (c.valid) {
      EXPECT_EQ(s.window_w, *c.w);
      EXPECT_EQ(s.window_h, *c.h);
    }
  }
}

TEST(SettingsIndexMaps, ListedValuesAndFallbacks) {
  // Nullopt means no height limit, and indices outside the list give the same.
  EXPECT_EQ(resolution_max_height(0), std::nullopt);
  EXPECT_EQ(resolution_max_height(1), 1080u);
  EXPECT_EQ(resolution_max_height(2), 720u);
  EXPECT_EQ(resolution_max_height(3), 540u);
  EXPECT_EQ(resolution_max_height(4), std::nullopt);
  EXPECT_EQ(resolution_max_height(-1), std::nullopt);

  // An unknown index gives the rate of index 0 rather than no cap.
  EXPECT_EQ(fps_cap(0), 60u);
  EXPECT_EQ(fps_cap(1), 30u);
  EXPECT_EQ(fps_cap(2), 15u);
  EXPECT_EQ(fps_cap(3), 60u);
  EXPECT_EQ(fps_cap(-7), 60u);

  for (int i = 0; i <= 3; ++i) EXPECT_EQ(perf_preset(i), i);
  EXPECT_EQ(perf_preset(4), 0);
  EXPECT_EQ(perf_preset(-1), 0);

  // The listed steps are 5, 15, 30 and 60 minutes; anything else means no lock.
  EXPECT_EQ(idle_lock_duration(0), std::chrono::seconds(300));
  EXPECT_EQ(idle_lock_duration(1), std::chrono::seconds(900));
  EXPECT_EQ(idle_lock_duration(2), std::chrono::seconds(1800));
  EXPECT_EQ(idle_lock_duration(3), std::chrono::seconds(3600));
  EXPECT_EQ(idle_lock_duration(4), std::nullopt);
  EXPECT_EQ(idle_lock_duration(-1), std::nullopt);

  // The limits are 50, 100 and 250 MiB (50 * 1,048,576 = 52,428,800). Index 3 lifts the limit, but
  // an unknown index falls back to 100 MiB, so a damaged setting cannot remove the limit.
  EXPECT_EQ(file_max_bytes(0), 52'428'800u);
  EXPECT_EQ(file_max_bytes(1), 104'857'600u);
  EXPECT_EQ(file_max_bytes(2), 262'144'000u);
  EXPECT_EQ(file_max_bytes(3), std::nullopt);
  EXPECT_EQ(file_max_bytes(4), 104'857'600u);
  EXPECT_EQ(file_max_bytes(-1), 104'857'600u);
}

TEST(FileTransferPolicyDefaults, DefaultPolicy) {
  auto a = default_file_policy();
  EXPECT_EQ(a.max_bytes, 104'857'600u);
  EXPECT_EQ(a.extensions, (std::vector<std::string>{"pdf", "docx", "xlsx", "png", "jpg"}));
  EXPECT_FALSE(a.allow_all);
  auto b = default_file_policy();
  EXPECT_EQ(a, b);
  // Each call must give an independent policy: changes to one copy may not reach another or a
  // later default.
  a.extensions.push_back("zip");
  a.max_bytes.reset();
  EXPECT_EQ(b, default_file_policy());
}

}  // namespace
}  // namespace qk_client_core
