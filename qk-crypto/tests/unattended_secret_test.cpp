/*
 * Checks how the unattended TOTP secret is created, stored sealed in the data folder and loaded
 * again. Each test prepares the folder, the sealed file or the key path in a certain state, calls
 * load_or_create_unattended_secret, and then inspects both the result and what is left on disk.
 * The failure tests make one stage fail at a time (read, unseal, seal or write) and tell them
 * apart by the error's kind.
 */
#include "qk_crypto/unattended_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "qk_crypto/seal.h"
#include "test_util.h"

namespace qk_crypto {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  // The unnamed stream closes at the end of the statement, so the bytes are in the file before the
  // caller reads it back.
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class UnattendedSecretStore : public ::testing::Test {
 protected:
  // The paths below are built from one another, so their declaration order matters: dir_ first,
  // and data_ before file_.
  test::TempDir dir_;
  fs::path key_ = dir_.path() / "keys" / "machine.key";
  fs::path data_ = dir_.path() / "data";
  fs::path file_ = data_ / "unattended-totp.sealed";
  // Only the data folder is made here; the key's folder is left for the first seal to create.
  void SetUp() override { fs::create_directories(data_); }
};

TEST_F(UnattendedSecretStore, CreatesThenLoadsTheSameSecret) {
  const auto first = load_or_create_unattended_secret(data_, key_);
  ASSERT_TRUE(first) << to_string(first.error());
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->secret.size(), 20u);
  // The file holds exactly the sealed blob of the secret.
  const auto blob = read_bytes(file_);
  // Opening the file with the plain unseal function shows that nothing is wrapped around the blob.
  const auto unsealed = unseal_secret_with_key(key_, blob);
  ASSERT_TRUE(unsealed);
  EXPECT_EQ(*unsealed, first->secret);
  EXPECT_FALSE(fs::exists(fs::path(file_).concat(".tmp")));

  // Taken before the second call, so that a rewrite with identical bytes could still be noticed by
  // its time.
  const auto mtime = fs::last_write_time(file_);
  const auto second = load_or_create_unattended_secret(data_, key_);
  ASSERT_TRUE(second) << to_string(second.error());
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->secret, first->secret);
  EXPECT_EQ(read_bytes(file_), blob);  // not rewritten
  EXPECT_EQ(fs::last_write_time(file_), mtime);
}

TEST_F(UnattendedSecretStore, StoredSecretIsTakenWhateverItsLength) {
  // Three bytes are fewer than build_totp accepts, yet loading succeeds: the length is not judged
  // at this stage, and the stored secret is not replaced by a new one.
  const std::vector<std::uint8_t> short_secret = {1, 2, 3};
  write_file(file_, *seal_secret_with_key(key_, short_secret));
  const auto loaded = load_or_create_unattended_secret(data_, key_);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->created);
  EXPECT_EQ(std::vector<std::uint8_t>(loaded->secret.begin(), loaded->secret.end()), short_secret);
}

TEST_F(UnattendedSecretStore, DamagedFileFailsEveryTimeAndIsLeftAlone) {
  // Creates a valid key and file first, so the damage below is the only cause of the failure.
  ASSERT_TRUE(load_or_create_unattended_secret(data_, key_));
  auto blob = read_bytes(file_);
  blob[blob.size() / 2] ^= 0x40;
  write_file(file_, blob);
  // The second pass matters: if the first failure had deleted or replaced the file, this call
  // would create or load a secret and succeed.
  for (int i = 0; i < 2; ++i) {
    const auto r = load_or_create_unattended_secret(data_, key_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UnattendedSecretError::Kind::Unseal);
    EXPECT_EQ(to_string(r.error()).rfind("unseal unattended TOTP secret: secret store backend "
                                         "error: CryptUnprotectData: ",
                                         0),
              0u)
        << to_string(r.error());
    EXPECT_EQ(read_bytes(file_), blob);
  }
}

TEST_F(UnattendedSecretStore, WritesThroughATemporaryFileAndARename) {
  // A dangling link in the file's place: a write in place would follow it and create the
  // link's target; a rename replaces the link itself with the new file.
  const fs::path elsewhere = data_ / "elsewhere";
  fs::create_symlink(elsewhere, file_);
  // The dangling link counts as a missing file, so a new secret is created.
  const auto created = load_or_create_unattended_secret(data_, key_);
  ASSERT_TRUE(created) << to_string(created.error());
  // symlink_status does not follow links, so these checks look at the entries themselves; for
  // file_ it would report a link if the link were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
  EXPECT_FALSE(fs::exists(data_ / "unattended-totp.sealed.tmp"));
  const auto again = load_unattended_secret(data_, key_);
  // Two layers are checked: the call succeeded, and it found a stored secret.
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE(std::equal(again->value().span().begin(), again->value().span().end(), created->secret.span().begin(),
                         created->secret.span().end()));
}

TEST_F(UnattendedSecretStore, FailedTemporaryFileLeavesNoSecretFile) {
  // The temporary file cannot be made (a folder is in its place): the write fails and no
  // half-made secret file appears.
  fs::create_directories(data_ / "unattended-totp.sealed.tmp");
  const auto r = load_or_create_unattended_secret(data_, key_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UnattendedSecretError::Kind::Write);
  // Checked without following links, so not even a dangling link may be in the file's place.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file_)));
}

TEST_F(UnattendedSecretStore, MissingDataDirectoryFailsAtTheWrite) {
  const fs::path missing = dir_.path() / "no-such-dir";
  // The absent file is taken as no secret yet and sealing works, since the key lives elsewhere;
  // the write is the first step that needs the data folder.
  const auto r = load_or_create_unattended_secret(missing, key_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UnattendedSecretError::Kind::Write);
  EXPECT_EQ(r.error().context(), "write unattended-totp.sealed");
  EXPECT_EQ(to_string(r.error()), "write unattended-totp.sealed: No such file or directory (os error 2)");
  // The failed call must not have created the folder.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(UnattendedSecretStore, UnreadableFileFailsAtTheRead) {
  fs::create_directories(file_);  // exists, but reading it fails
  const auto r = load_or_create_unattended_secret(data_, key_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UnattendedSecretError::Kind::Read);
  // A read error other than a missing file is reported and does not lead to a new secret.
  EXPECT_EQ(to_string(r.error()), "read unattended-totp.sealed: Is a directory (os error 21)");
}

TEST_F(UnattendedSecretStore, SealFailureIsReportedWithItsPrefix) {
  const fs::path blocked = dir_.path() / "blocker";
  write_file(blocked, {1});
  // The key's parent is a regular file, so no key can be created there and the seal fails before
  // anything is written to the data folder.
  const auto r = load_or_create_unattended_secret(data_, blocked / "machine.key");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, UnattendedSecretError::Kind::Seal);
  EXPECT_EQ(to_string(r.error()).rfind("seal unattended TOTP secret: secret store backend error: "
                                       "CryptProtectData: ",
                                       0),
            0u)
      << to_string(r.error());
  EXPECT_FALSE(fs::exists(file_));
}

}  // namespace
}  // namespace qk_crypto
