// The unattended preferences as the host loop applies them, without a link.
#include "host/unattended_prefs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <limits>
#include <string>

#include <qk_crypto/unattended_secret.h>
#include <qk_runtime/log.h>
#include <temp_dir.h>

#include "settings/config_test_env.h"

namespace qk_client_core::host {
namespace {

using qk_runtime::log::Level;

// The four known indexes map to 5, 15, 30 and 60 minutes. Index 4 is the first past the table and
// the uint32 maximum the last possible one; both give no lock time instead of being clamped to
// 3600 seconds.
TEST(UnattendedPrefs, IdleLockIndexTable) {
  struct Case {
    std::uint32_t index;
    std::optional<std::chrono::seconds> lock;
  };
  const Case cases[] = {
      {0, std::chrono::seconds(300)},
      {1, std::chrono::seconds(900)},
      {2, std::chrono::seconds(1800)},
      {3, std::chrono::seconds(3600)},
      {4, std::nullopt},
      {std::numeric_limits<std::uint32_t>::max(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(idle_lock_from_index(c.index), c.lock) << c.index;
}

// Blank means nothing but white space, Unicode spaces included. That is a different answer from a
// list with no valid entry: "," and "nonsense" yield zero addresses yet are not blank. The
// settings keep both facts, so an empty allowed_addresses alone does not tell an unset list from a
// mistyped one.
TEST(UnattendedPrefs, BlankAllowListIsOnlyWhiteSpace) {
  struct Case {
    std::string text;
    bool blank;
    std::size_t entries;
  };
  const Case cases[] = {
      {"", true, 0},
      {" \t\r\n", true, 0},
      {"\xe3\x80\x80\xc2\xa0", true, 0},  // ideographic and no-break spaces
      {",", false, 0},                    // a typed list with no valid entry
      {"nonsense", false, 0},
      {"\xff", false, 0},
      {" 192.168.1.7 , 10.0.0.0/8", false, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ip_whitelist_blank(c.text), c.blank) << c.text;
    // A new cell for each case keeps the addresses of one text out of the next, and the stored
    // flag must agree with ip_whitelist_blank on the same text.
    LockedCell<UnattendedSettings> cell{UnattendedSettings{}};
    (void)apply_unattended_prefs(cell, HostCommand::SetUnattendedPrefs{.ip_whitelist = c.text}, "/nonexistent");
    EXPECT_EQ(cell.get().allow_list_blank, c.blank) << c.text;
    EXPECT_EQ(cell.get().allowed_addresses.size(), c.entries) << c.text;
  }
}

class UnattendedSecretPrefs : public ::testing::Test {
 protected:
  // The machine key is placed in the test's own temporary folder, so sealing does not depend on a
  // key of the host that runs the tests.
  void SetUp() override { env_.set("QK_MACHINE_KEY", (root_ / "machine.key").string()); }
  testing_env::ScopedEnv env_;
  qk_test::TempDir tmp_{"qk-unattended"};
  // Initialised from tmp_, so it has to stay declared after it.
  std::filesystem::path root_ = tmp_.path();
};

TEST_F(UnattendedSecretPrefs, SecretThatCannotBeStoredIsLoggedAndTheRestStillApplies) {
  qk_runtime::log::ScopedCapture cap;
  LockedCell<UnattendedSettings> cell{UnattendedSettings{}};
  const auto shown = apply_unattended_prefs(
      cell,
      HostCommand::SetUnattendedPrefs{
          .ip_whitelist = "::1", .idle_lock_index = 0, .enabled = true, .require_2fa = true, .notify = true},
      root_ / "missing");
  EXPECT_FALSE(shown);
  const auto u = cell.get();
  EXPECT_FALSE(u.totp_secret);
  EXPECT_TRUE(u.enabled && u.require_2fa && u.notify);
  EXPECT_EQ(u.idle_lock, std::chrono::seconds(300));
  EXPECT_EQ(u.allowed_addresses.size(), 1u);

  const auto warn = cap->find("failed to load/generate unattended TOTP secret", "qk_client_core::host");
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, Level::Warn);
  EXPECT_TRUE(warn->raw_field("error")->starts_with("write unattended-totp.sealed: ")) << *warn->raw_field("error");
}

TEST_F(UnattendedSecretPrefs, UnsealableFileIsReportedAndLeftAlone) {
  std::filesystem::create_directories(root_ / "data");
  // The secret must exist before the machine key is switched, so that the later failure comes from
  // unsealing it and not from creating it.
  ASSERT_TRUE(qk_crypto::load_or_create_unattended_secret(root_ / "data"));
  env_.set("QK_MACHINE_KEY", (root_ / "another-machine.key").string());
  qk_runtime::log::ScopedCapture cap;
  LockedCell<UnattendedSettings> cell{UnattendedSettings{}};
  EXPECT_FALSE(apply_unattended_prefs(cell, HostCommand::SetUnattendedPrefs{.ip_whitelist = "", .require_2fa = true},
                                      root_ / "data"));
  EXPECT_FALSE(cell.get().totp_secret);
  const auto warn = cap->find("failed to load/generate unattended TOTP secret");
  ASSERT_TRUE(warn);
  EXPECT_TRUE(warn->raw_field("error")->starts_with("unseal unattended TOTP secret: ")) << *warn->raw_field("error");
}

TEST(UnattendedPrefs, EnrolmentUriNamesIssuerAndAccount) {
  // The label joins issuer and account with a colon, the issuer comes again as a parameter, and
  // the secret goes in unchanged.
  EXPECT_EQ(totp_enrollment_uri("JBFHX9CSUMMI2IFV"),
            "otpauth://totp/Quelmark:unattended?secret=JBFHX9CSUMMI2IFV&issuer=Quelmark");
}

}  // namespace
}  // namespace qk_client_core::host
