/*
 * Runs loads, updates and saves of the settings JSON file inside the private HOME that the fixture
 * sets up. A test typically plants raw bytes, calls a load or save, then compares the resulting
 * struct, the bytes on disk and the number of entries in the folder. Bad input splits the two
 * directions: a load falls back to defaults, while a save returns an error and leaves what is on
 * disk alone. Log records are seen only while a ScopedCapture is alive, so it is created before
 * the calls it watches.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "qk_client_core/settings/config.h"
#include "qk_client_core/settings/settings_snapshot.h"
#include "qk_runtime/log.h"
#include "settings/config_internal.h"
#include "settings/config_test_env.h"

namespace qk_client_core {
namespace {

namespace fs = std::filesystem;
using qk_runtime::log::Level;
using qk_runtime::log::ScopedCapture;

// The concurrency test expects zero records with this text, which would pass for nothing if the
// wording drifted. The malformed-file test compares the same constant with a real warning and so
// guards against that.
constexpr const char* MALFORMED_WARNING = "malformed settings.json, falling back to defaults";

class SettingsFileTest : public testing_env::SettingsHome {
 protected:
  // Hidden names count too, so a result of 1 after a save means settings.json is there alone and
  // no dot-prefixed temporary remains. The iterator throws if the folder does not exist.
  std::size_t folder_entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(config_dir())) ++n;
    return n;
  }
};

TEST_F(SettingsFileTest, PathIsInTheRoamingConfigFolder) {
  EXPECT_EQ(settings_path(), file());
  // The fixture leaves this variable unset, so the first check goes through HOME. Once set, it
  // wins over HOME/.config.
  env_.set("XDG_CONFIG_HOME", (home_ / "xdg").string());
  EXPECT_EQ(settings_path(), home_ / "xdg" / "Quelmark" / "settings.json");
}

TEST_F(SettingsFileTest, NoFileGivesDefaultsSilentlyAndCreatesNothing) {
  ScopedCapture cap;
  EXPECT_EQ(load_settings(), SettingsFile{});
  EXPECT_EQ(load_settings_snapshot(), SettingsSnapshot{});
  // The fixture only computes this path and creates nothing, so its absence shows that neither
  // load made the folder.
  EXPECT_FALSE(fs::exists(config_dir()));
  EXPECT_TRUE(cap.sink().records().empty());
}

TEST_F(SettingsFileTest, NoUserFoldersMeansNoPathAndNoSave) {
  // XDG_CONFIG_HOME is already unset by the fixture, so no variable is left to build a path from.
  // Loading still yields defaults, but saving has nowhere to write and must report it.
  env_.unset("HOME");
  EXPECT_EQ(settings_path(), std::nullopt);
  EXPECT_EQ(load_settings(), SettingsFile{});
  SettingsUpdate u;
  u.close_to_tray = false;
  auto r = save_settings(std::move(u));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "no config directory available on this platform");
  EXPECT_FALSE(fs::exists(home_ / ".config"));
}

TEST_F(SettingsFileTest, MalformedFileDiscardedWholeWithOneWarning) {
  // Several rows pair the fault with a readable value such as close_to_tray false or a password
  // hash, so keeping the good half of a file would show up as a difference from the defaults. A
  // repeated key is refused even when both values agree. 1e300 is a valid double but exceeds the
  // float maximum of about 3.4e38. The last row is correct JSON followed by 1,048,577 newlines, so
  // its size is the only fault.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"blank", "  \n\t "},
      {"byte-order mark", "\xEF\xBB\xBF{\"close_to_tray\": false}"},
      {"string in a boolean key",
       "{\"unattended_password_phc\": \"$argon2id$x\", \"unattended_enabled\": true, \"close_to_tray\": \"no\"}"},
      {"1.0 in an integer key", "{\"spki\": \"ab\", \"fps_cap_index\": 1.0}"},
      {"duplicate key", "{\"close_to_tray\": false, \"close_to_tray\": false}"},
      {"text after the brace", "{\"close_to_tray\": false} x"},
      {"a number beyond the float range", "{\"close_to_tray\": false, \"window_w\": 1e300}"},
      {"more than 1 MiB", "{\"close_to_tray\": false}" + std::string((std::size_t{1} << 20) + 1, '\n')},
  };
  for (const auto& [name, bytes] : cases) {
    write_file(bytes);
    // A new capture for each row keeps the count below to this row's own two loads.
    ScopedCapture cap;
    EXPECT_EQ(load_settings(), SettingsFile{}) << name;
    auto snapshot = load_settings_snapshot();
    EXPECT_FALSE(snapshot.unattended_password_set) << name;
    // True is the default, so this fails if the false written in some rows gets through.
    EXPECT_TRUE(snapshot.close_to_tray) << name;
    auto records = cap.sink().records();
    ASSERT_EQ(records.size(), 2u) << name;  // one per load
    const auto& warn = records[0];
    EXPECT_EQ(warn.level, Level::Warn);
    EXPECT_EQ(warn.target, "qk_client_core::config");
    EXPECT_EQ(warn.message, MALFORMED_WARNING);
    EXPECT_EQ(warn.raw_field("path"), file().string()) << name;
    // The error text must mention a line in every row, including the oversized file, so a check
    // made outside the parser has to word its error the same way.
    auto error = warn.raw_field("error");
    ASSERT_TRUE(error) << name;
    EXPECT_NE(error->find("line"), std::string::npos) << name << ": " << *error;
  }
}

TEST_F(SettingsFileTest, ReadsIntegerAsFloatAndIgnoresUnknownKeys) {
  // Conversion goes one way: an integer is accepted for a float key, though 1.0 is refused for an
  // integer key. The unknown key holds a nested object, so the reader has to skip a whole value
  // and not just a scalar. Both sizes are exact in binary, which makes plain equality valid.
  write_file(R"({"window_w": 1280, "window_h": 720.5, "someday": {"x": [1, 2]}})");
  auto f = load_settings();
  EXPECT_EQ(f.window_w, 1280.0f);
  EXPECT_EQ(f.window_h, 720.5f);
}

TEST_F(SettingsFileTest, SaveCreatesFolderAndWritesAllKeys) {
  SettingsUpdate u;
  u.resolution_index = 2;
  ASSERT_TRUE(save_settings(std::move(u)));
  SettingsFile expected;
  expected.resolution_index = 2;
  // The expected bytes come from a default struct with one field changed, so a save without a file
  // has to start from defaults and then apply the update.
  EXPECT_EQ(read_file(), *config_detail::serialize_settings(expected));
  EXPECT_EQ(load_settings(), expected);
  EXPECT_EQ(folder_entries(), 1u);  // no temporary file left behind
}

TEST_F(SettingsFileTest, SaveKeepsUntouchedKeysAndTheDeploymentSettings) {
  // The keys here are of three kinds: ones the update below leaves out and must survive,
  // clipboard_direction which it replaces, and future_key which has no field to live in.
  write_file(R"({"homebase": "10.1.2.3:4433", "spki": "ab", "data_dir": "/d", "relay_only": true,
                 "unattended_password_phc": "$argon2id$h", "window_w": 1024, "window_h": 768,
                 "rail_pinned": true, "clipboard_direction": "viewer_to_host", "future_key": 1})");
  // What the settings view's save sends.
  SettingsUpdate u;
  u.unattended_ip_whitelist = "";
  // 7 is outside the known range 0 to 2, so the stored viewer_to_host becomes bidirectional
  // instead of being kept.
  u.clipboard_direction_index = 7;
  u.file_max_size_index = 0;
  u.resolution_index = 1;
  u.view_mode_index = 1;
  u.perf_preset_index = 3;
  u.fps_cap_index = 2;
  u.unattended_idle_lock_index = 0;
  // Eight false switches are still a set value: the first seven produce an empty extension list
  // and the eighth sets file_allow_all to false. Leaving the optional empty would have kept both
  // keys as they were.
  u.file_types = std::array<bool, 8>{};
  u.clipboard_enabled = false;
  u.file_transfer_enabled = false;
  u.unattended_enabled = true;
  u.unattended_require_2fa = true;
  u.unattended_notify_enabled = false;
  u.close_to_tray = false;
  u.start_minimized = true;
  ASSERT_TRUE(save_settings(std::move(u)));

  auto f = load_settings();
  EXPECT_EQ(f.homebase, "10.1.2.3:4433");
  EXPECT_EQ(f.spki, "ab");
  EXPECT_EQ(f.data_dir, "/d");
  EXPECT_EQ(f.relay_only, true);
  EXPECT_EQ(f.unattended_password_phc, "$argon2id$h");
  EXPECT_EQ(f.window_w, 1024.0f);
  EXPECT_EQ(f.window_h, 768.0f);
  EXPECT_EQ(f.rail_pinned, true);
  // Neither the file nor the update mentions this key, and a save must not turn absent into false.
  EXPECT_EQ(f.window_maximized, std::nullopt);
  EXPECT_EQ(f.clipboard_direction, "bidirectional");
  EXPECT_EQ(f.unattended_ip_whitelist, "");
  EXPECT_EQ(f.file_allowed_extensions, std::vector<std::string>{});
  EXPECT_EQ(f.file_allow_all, false);
  EXPECT_EQ(f.fps_cap_index, 2);
  EXPECT_EQ(f.start_minimized, true);

  // The raw text pins the layout: two-space indent, an empty list on one line, whole floats
  // written with a decimal part (1024 was read, 1024.0 is written) and no newline after the
  // closing brace.
  auto text = read_file();
  EXPECT_NE(text.find("  \"file_allowed_extensions\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("  \"window_w\": 1024.0,\n"), std::string::npos);
  EXPECT_EQ(text.find("future_key"), std::string::npos);
  EXPECT_EQ(text.back(), '}');

  // An empty stored list allows nothing, unlike an absent one.
  EXPECT_EQ(load_settings_snapshot().file_type_flags, (std::array<bool, 7>{}));
}

TEST_F(SettingsFileTest, UpdateFieldsMapToTheirKeys) {
  const std::pair<std::int32_t, const char*> directions[] = {
      {0, "bidirectional"}, {1, "host_to_viewer"}, {2, "viewer_to_host"}, {7, "bidirectional"}, {-1, "bidirectional"}};
  for (const auto& [index, text] : directions) {
    SettingsFile f;
    SettingsUpdate u;
    u.clipboard_direction_index = index;
    apply_settings_update(f, std::move(u));
    EXPECT_EQ(f.clipboard_direction, text) << index;
  }

  SettingsFile f;
  // The stored mp4 must be gone afterwards, since the switches replace the list and do not add to
  // it. Positions 0 and 6 give pdf and exe, and position 7 sets file_allow_all without adding an
  // extension.
  f.file_allowed_extensions = std::vector<std::string>{"mp4"};
  SettingsUpdate u;
  u.file_types = std::array<bool, 8>{true, false, false, false, false, false, true, true};
  apply_settings_update(f, std::move(u));
  EXPECT_EQ(f.file_allowed_extensions, (std::vector<std::string>{"pdf", "exe"}));
  EXPECT_EQ(f.file_allow_all, true);

  // An empty update changes nothing.
  SettingsFile before = f;
  apply_settings_update(f, SettingsUpdate{});
  EXPECT_EQ(f, before);
}

TEST_F(SettingsFileTest, WindowSizeStoredOnlyWhenBothSidesReach200) {
  // Every ordered comparison with NaN is false, so a check that rejects sides below 200 would let
  // NaN through. The size has to be accepted only when both sides compare as at least 200.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float w, h;
    bool stored;
  };
  const Case cases[] = {
      {150.0f, 900.0f, false}, {900.0f, 199.99f, false}, {nan, 900.0f, false},
      {900.0f, nan, false},    {200.0f, 200.0f, true},   {1280.5f, 720.25f, true},
  };
  for (const auto& c : cases) {
    SettingsFile f;
    // A stored size that differs from the accepted rows makes a kept pair distinguishable from a
    // written one. Width and height stand or fall together: 900 x 199.99 leaves 1000 x 800 in
    // place, not 900 x 800.
    f.window_w = 1000.0f;
    f.window_h = 800.0f;
    SettingsUpdate u;
    u.window_size = std::pair{c.w, c.h};
    // The maximized flag is independent of the size and is stored even when the size is rejected.
    u.window_maximized = true;
    apply_settings_update(f, std::move(u));
    EXPECT_EQ(f.window_w, c.stored ? c.w : 1000.0f) << c.w << "x" << c.h;
    EXPECT_EQ(f.window_h, c.stored ? c.h : 800.0f) << c.w << "x" << c.h;
    EXPECT_EQ(f.window_maximized, true);
  }

  // Through the file as well: the window-state save of a tiny window keeps the stored size.
  write_file(R"({"window_w": 1000, "window_h": 800})");
  SettingsUpdate u;
  u.window_size = std::pair{150.0f, 900.0f};
  ASSERT_TRUE(save_settings(std::move(u)));
  EXPECT_EQ(load_settings().window_w, 1000.0f);
  EXPECT_EQ(load_settings().window_h, 800.0f);
}

TEST_F(SettingsFileTest, MalformedFileIsNeverOverwritten) {
  // The load fallback to defaults would be destructive here, because writing defaults plus the
  // update would erase the hand-written homebase. The third row is valid JSON padded with
  // 3,145,728 spaces, so it is refused for its length.
  const std::string cases[] = {
      "{\"homebase\": \"10.0.0.1:4433\", \"spki\": \"ab\",, }",
      // Read as infinity and written back as null, the hand-written keys lost with it.
      "{\"homebase\": \"10.0.0.1:4433\", \"window_w\": 1e300}",
      "{\"homebase\": \"10.0.0.1:4433\"}" + std::string(3u << 20, ' '),
  };
  for (const auto& malformed : cases) {
    write_file(malformed);
    SettingsUpdate u;
    u.close_to_tray = false;
    auto r = save_settings(std::move(u));
    ASSERT_FALSE(r);
    // plain() gives the outer message without its cause; the cause is checked separately by type.
    EXPECT_EQ(r.error().plain(), "refusing to overwrite malformed " + file().string());
    EXPECT_TRUE(r.error().root_is<JsonError>());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of padding, and the
    // label is cut to 60 characters for the same reason.
    EXPECT_TRUE(read_file() == malformed) << malformed.substr(0, 60);
    EXPECT_EQ(folder_entries(), 1u);
  }
}

// Temporary files left by saves that were killed before their rename (each a whole copy
// of the settings, password hash included) are removed when the settings are next read or
// saved; other files in the folder stay.
TEST_F(SettingsFileTest, StaleTemporariesOfKilledSavesAreRemoved) {
  // A temporary is the settings file name with a leading dot, then a dot and exactly six letters
  // or digits. The kept names each miss that in one way: a suffix of three, five or seven
  // characters, a hyphen among the six, no leading dot, or another base name.
  const char* stale[] = {".settings.json.a1B2c3", ".settings.json.XXXXXX", ".settings.json.000000"};
  const char* kept[] = {".settings.json.bak",    ".settings.json.abc12", ".settings.json.abc1234",
                        ".settings.json.ab-123", "settings.json.a1B2c3", ".other.json.a1B2c3"};
  // The first pass cleans up through a load and the second through a save. The files are planted
  // again in each pass, so the second does not benefit from the first.
  for (const bool through_save : {false, true}) {
    write_file("{\"rail_pinned\": true}");
    for (const char* name : stale)
      std::ofstream(config_dir() / name) << "{\"unattended_password_phc\": \"$argon2id$x\"}";
    for (const char* name : kept) std::ofstream(config_dir() / name) << "keep";
    if (through_save) {
      SettingsUpdate u;
      u.close_to_tray = false;
      ASSERT_TRUE(save_settings(std::move(u)));
    } else {
      EXPECT_EQ(load_settings().rail_pinned, true);
    }
    for (const char* name : stale)
      EXPECT_FALSE(fs::exists(config_dir() / name)) << name << (through_save ? " (save)" : " (load)");
    for (const char* name : kept) EXPECT_TRUE(fs::exists(config_dir() / name)) << name;
    // settings.json plus the six kept names makes 7.
    EXPECT_EQ(folder_entries(), 1u + std::size(kept));
    EXPECT_EQ(load_settings().rail_pinned, true);
  }
}

TEST_F(SettingsFileTest, NewFileIsPrivateToTheUser) {
  // With this mask an ordinary new file would get 0644, so 0600 can only come from an explicit
  // mode. The mask belongs to the whole process, so the result is held in a bool and the mask
  // restored before an ASSERT can leave the function.
  const mode_t old_mask = ::umask(022);
  SettingsUpdate u;
  u.rail_pinned = true;
  const bool saved = static_cast<bool>(save_settings(std::move(u)));
  ::umask(old_mask);
  ASSERT_TRUE(saved);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsFileTest, InterruptedSaveLeavesTheOldFileIntact) {
  SettingsUpdate first;
  first.perf_preset_index = 1;
  ASSERT_TRUE(save_settings(std::move(first)));
  const std::string before = read_file();

  fs::path seen_temp;
  // The hook runs after the temporary is written and before the rename. Returning false makes the
  // save stop there, as if the rename had failed.
  auto interrupt = [&](const fs::path& temp) {
    seen_temp = temp;
    // The new contents are complete in the temporary file when the rename would happen.
    std::ifstream in(temp, std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(contents.find("\"perf_preset_index\": 3"), std::string::npos);
    // The temporary has to share the folder with its target, because a rename is atomic only
    // within one file system.
    EXPECT_EQ(temp.parent_path(), config_dir());
    return false;
  };
  SettingsUpdate second;
  second.perf_preset_index = 3;
  auto r = config_detail::save_settings_with_hook(std::move(second), interrupt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "writing " + file().string());
  EXPECT_TRUE(r.error().root_is<IoError>());
  // Without this, a save that failed before reaching the hook would skip the checks inside it
  // unnoticed.
  EXPECT_FALSE(seen_temp.empty());
  EXPECT_EQ(read_file(), before);
  EXPECT_EQ(load_settings().perf_preset_index, 1);
  EXPECT_EQ(folder_entries(), 1u);
}

TEST_F(SettingsFileTest, FolderThatCannotBeCreatedFailsWithItsPath) {
  fs::create_directories(home_ / ".config");
  // A regular file takes the folder's name, so creating the folder fails even for root, which a
  // permission bit would not ensure.
  std::ofstream(config_dir()) << "not a folder";
  SettingsUpdate u;
  u.rail_pinned = true;
  auto r = save_settings(std::move(u));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "creating settings directory " + config_dir().string());
  EXPECT_TRUE(r.error().root_is<IoError>());
}

TEST_F(SettingsFileTest, UnreadableFileIsSilentOnLoadAndRefusedOnSave) {
  // A folder in place of the file opens but cannot be read, whoever runs the test.
  fs::create_directories(file() / "keep");
  ScopedCapture cap;
  // A read failure gives defaults without the warning that malformed content causes, yet the save
  // below still refuses to replace what it could not read.
  EXPECT_EQ(load_settings(), SettingsFile{});
  EXPECT_TRUE(cap.sink().records().empty());
  SettingsUpdate u;
  u.rail_pinned = true;
  auto r = save_settings(std::move(u));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "reading " + file().string());
  EXPECT_TRUE(r.error().root_is<IoError>());
  EXPECT_TRUE(fs::is_directory(file() / "keep"));
  EXPECT_EQ(folder_entries(), 1u);
}

TEST_F(SettingsFileTest, RewriteKeepsTheFilePermissions) {
  // An empty object is valid with every key absent, so the save gets past parsing to the
  // replacement step.
  write_file("{}");
  ::chmod(file().c_str(), 0640);
  SettingsUpdate u;
  u.rail_pinned = true;
  ASSERT_TRUE(save_settings(std::move(u)));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // 0640 differs from the 0600 given to a new file, so it shows that the mode is carried over from
  // the old file to its replacement.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(SettingsFileTest, PositionalFormIsReadAndRewrittenAsAnObject) {
  std::string positional = "[\"10.0.0.1:4433\"";
  // The array holds one value per key in declaration order, with null for absent: index 0 is
  // homebase and index 25 is start_minimized. Reordering or inserting keys before that point
  // changes the 25.
  for (std::size_t i = 1; i < SETTINGS_KEY_COUNT; ++i) positional += i == 25 ? ", true" : ", null";
  positional += "]";
  write_file(positional);
  auto f = load_settings();
  EXPECT_EQ(f.homebase, "10.0.0.1:4433");
  EXPECT_EQ(f.start_minimized, true);
  // An empty update still rewrites the file, which is how the array becomes an object.
  ASSERT_TRUE(save_settings(SettingsUpdate{}));
  EXPECT_EQ(read_file(), *config_detail::serialize_settings(f));
}

// The UI thread and the client-core thread both rewrite the file: neither may lose the
// other's keys, and a reader at any moment sees a complete file.
TEST_F(SettingsFileTest, ConcurrentSavesKeepBothWritersKeys) {
  constexpr int ROUNDS = 40;
  // Declared before the threads and destroyed after they are joined, so it covers warnings from
  // all three.
  ScopedCapture cap;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // Each writer owns its keys, so right after its own save returns the file must hold its
  // newest values, whatever the other writer did meanwhile.
  std::atomic<int> lost{0};

  // The loaded value is dropped because a torn file would appear as a malformed warning, counted
  // at the end.
  std::thread reader([&] {
    while (!done.load()) {
      auto f = load_settings();
      (void)f;
    }
  });
  std::thread ui([&] {
    for (int i = 1; i <= ROUNDS; ++i) {
      SettingsUpdate u;
      u.resolution_index = i;
      // Widths run from 301 to 340 and the height is 400, all above the 200 minimum, so no round
      // has its size ignored.
      u.window_size = std::pair{300.0f + static_cast<float>(i), 400.0f};
      if (!save_settings(std::move(u))) ++failures;
      // Checked after every save, since a lost update in the middle would be hidden by later
      // rounds.
      if (load_settings().resolution_index != i) ++lost;
    }
  });
  std::thread core([&] {
    for (int i = 1; i <= ROUNDS; ++i) {
      SettingsUpdate u;
      u.unattended_password_phc = "$argon2id$" + std::to_string(i);
      if (!save_settings(std::move(u))) ++failures;
      if (load_settings().unattended_password_phc != "$argon2id$" + std::to_string(i)) ++lost;
    }
  });
  // Both writers finish before the flag is set, so the reader keeps loading for as long as saves
  // are running.
  ui.join();
  core.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(cap.sink().count(MALFORMED_WARNING), 0u);
  auto f = load_settings();
  // Each writer's last round must survive the other's: index 40, width 340 and the hash ending in
  // 40.
  EXPECT_EQ(f.resolution_index, ROUNDS);
  EXPECT_EQ(f.window_w, 300.0f + ROUNDS);
  EXPECT_EQ(f.unattended_password_phc, "$argon2id$" + std::to_string(ROUNDS));
  EXPECT_EQ(read_file(), *config_detail::serialize_settings(f));
  EXPECT_EQ(folder_entries(), 1u);
}

}  // namespace
}  // namespace qk_client_core
