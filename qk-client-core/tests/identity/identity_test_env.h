// A private data folder and machine key per test case (cases run in separate
// processes in parallel), restored and removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <temp_dir.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "settings/config_test_env.h"

namespace qk_client_core::testing_env {

class IdentityDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = root_ / "data";
    use_machine_key("machine-a.key");
    env_.unset("QK_DATA_DIR");
  }
  // Seals and unseals under root/<name> from now on.
  void use_machine_key(const std::string& name) { env_.set("QK_MACHINE_KEY", (root_ / name).string()); }

  std::filesystem::path file(std::string_view name) const { return data_dir_ / name; }
  bool exists(std::string_view name) const { return std::filesystem::exists(file(name)); }
  std::vector<std::uint8_t> read(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Names in the data folder (temporary files included).
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(data_dir_, ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  ScopedEnv env_;
  qk_test::TempDir tmp_{"qk-identity"};
  std::filesystem::path root_ = tmp_.path();
  std::filesystem::path data_dir_;
};

}  // namespace qk_client_core::testing_env
