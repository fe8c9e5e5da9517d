// A private HOME for settings tests: a fresh temporary folder with HOME and the XDG
// variables pointing into it, restored afterwards. Test cases run in separate processes in
// parallel, so every fixture gets its own folder.
#pragma once

#include <gtest/gtest.h>
#include <temp_dir.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace qk_client_core::testing_env {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class SettingsHome : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.string());
    env_.unset("XDG_CONFIG_HOME");
    env_.unset("XDG_DATA_HOME");
    for (const char* name : {"QK_HOMEBASE", "QK_HOMEBASE_SPKI", "QK_DATA_DIR", "QK_RELAY_ONLY", "PROGRAMDATA"}) {
      env_.unset(name);
    }
  }
  // A test may leave the config folder unreadable; give it back so the folder can go.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(config_dir(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
  }

  std::filesystem::path config_dir() const { return home_ / ".config" / "Quelmark"; }
  std::filesystem::path file() const { return config_dir() / "settings.json"; }

  void write_file(const std::string& bytes) {
    std::filesystem::create_directories(config_dir());
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  qk_test::TempDir tmp_{"qk-settings"};
  std::filesystem::path home_ = tmp_.path();
  ScopedEnv env_;
};

}  // namespace qk_client_core::testing_env
