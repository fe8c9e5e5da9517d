/*
 * Checks that the per-user folders follow HOME and the XDG variables, including overrides,
 * defaults and a missing HOME. Each test first fixes the variables through a guard and then
 * queries the folder functions. The environment belongs to the whole process, so the guard's
 * restoring at scope end keeps one test's values out of the next.
 */
#include "qk_runtime/known_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace qk_runtime {
namespace {

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  void remember(const char* name) {
    // The first value seen wins: saving again on a second set would store the test's own value as
    // the one to restore.
    if (saved_.count(name)) return;
    const char* v = std::getenv(name);
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(KnownFolders, DefaultsUnderHome) {
  EnvGuard env;
  env.set("HOME", "/home/rer");
  env.set("XDG_CONFIG_HOME", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  env.set("XDG_DOWNLOAD_DIR", nullptr);
  EXPECT_EQ(roaming_config_dir(), "/home/rer/.config");
  EXPECT_EQ(local_data_dir(), "/home/rer/.local/share");
  EXPECT_EQ(profile_dir(), "/home/rer");
  EXPECT_EQ(downloads_dir(), "/home/rer/Downloads");
  auto all = user_folders();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->roaming, "/home/rer/.config");
}

TEST(KnownFolders, XdgOverridesWhenAbsolute) {
  EnvGuard env;
  env.set("HOME", "/home/rer");
  env.set("XDG_CONFIG_HOME", "/cfg");
  // A relative path is ignored, so the data folder falls back to the one under HOME.
  env.set("XDG_DATA_HOME", "relative/data");
  env.set("XDG_DOWNLOAD_DIR", "/dl");
  EXPECT_EQ(roaming_config_dir(), "/cfg");
  EXPECT_EQ(local_data_dir(), "/home/rer/.local/share");
  EXPECT_EQ(downloads_dir(), "/dl");
}

TEST(KnownFolders, NoHomeMeansNoFolder) {
  // An empty HOME counts as unset.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    EnvGuard env;
    env.set("HOME", home);
    // Even an absolute override gives no folder without HOME.
    env.set("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(roaming_config_dir(), std::nullopt);
    EXPECT_EQ(local_data_dir(), std::nullopt);
    EXPECT_EQ(profile_dir(), std::nullopt);
    EXPECT_EQ(downloads_dir(), std::nullopt);
    EXPECT_EQ(user_folders(), std::nullopt);
  }
}

}  // namespace
}  // namespace qk_runtime
