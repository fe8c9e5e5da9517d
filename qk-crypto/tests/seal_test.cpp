/*
 * Runs real sealing and unsealing against key files in a per-test temporary folder. Most tests
 * seal a short text with seal_secret_with_key, which creates the key file on first use, then open
 * or damage the blob and check the result or the error text. Two tests fork processes that race
 * for the same missing key, and the last one drives the default key location through environment
 * variables that EnvGuard puts back. Errors are compared by their text, whose prefix tells a
 * failed seal from a failed unseal.
 */
#include "qk_crypto/seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "test_util.h"

namespace qk_crypto {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;

std::vector<std::uint8_t> read_file(const fs::path& p) {
  // A file that cannot be opened reads as an empty vector, so a missing file shows up in the
  // caller's comparison or unseal, not here.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string text_of(const SecretStoreError& e) { return to_string(e); }

class Seal : public ::testing::Test {
 protected:
  // Must stay declared before key_, whose initializer calls dir_.path(); members are initialized
  // in declaration order.
  test::TempDir dir_;
  fs::path key_ = dir_.path() / "machine.key";
};

TEST_F(Seal, RoundTripsIncludingEmptyInput) {
  for (const std::string& text : {std::string("device key bytes"), std::string(), std::string(5000, '\x7f')}) {
    const auto blob = seal_secret_with_key(key_, bytes_of(text));
    ASSERT_TRUE(blob) << text_of(blob.error());
    const auto plain = unseal_secret_with_key(key_, *blob);
    ASSERT_TRUE(plain) << text_of(plain.error());
    EXPECT_EQ(std::string(plain->begin(), plain->end()), text);
    // The plaintext does not appear in the blob.
    if (text.size() > 4) {
      // Every blob contains the empty text at its start, so this search makes sense only for the
      // longer inputs.
      EXPECT_EQ(std::search(blob->begin(), blob->end(), text.begin(), text.end()), blob->end());
    }
  }
  // Two seals of the same bytes differ (fresh nonce).
  EXPECT_NE(*seal_secret_with_key(key_, bytes_of("x")), *seal_secret_with_key(key_, bytes_of("x")));
}

TEST_F(Seal, FirstSealCreatesAPrivateKeyFileInAMissingFolder) {
  const fs::path key = dir_.path() / "a" / "b" / "machine.key";
  ASSERT_TRUE(seal_secret_with_key(key, bytes_of("s")));
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Later seals reuse it, and no temporary file is left behind.
  const auto before = read_file(key);
  ASSERT_TRUE(seal_secret_with_key(key, bytes_of("t")));
  EXPECT_EQ(read_file(key), before);
  // Counts the entries of the key's folder; 1 means the key file is alone there.
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator{}), 1);
}

TEST_F(Seal, ConcurrentFirstUsesAgreeOnOneKey) {
  // Several processes race to create the key; every blob must unseal afterwards.
  constexpr int PROCS = 6;
  std::vector<pid_t> kids;
  for (int i = 0; i < PROCS; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on both paths, so it never runs the fixture's destructors,
    // which would delete the shared folder while its siblings and the parent still use it.
    if (pid == 0) {
      const auto blob = seal_secret_with_key(key_, bytes_of("race"));
      if (!blob) ::_exit(2);
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file; _exit would not flush it.
      std::ofstream(dir_.path() / ("blob" + std::to_string(i)), std::ios::binary)
          .write(reinterpret_cast<const char*>(blob->data()), static_cast<long>(blob->size()));
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // Reaping every child first guarantees that all blob files are complete before they are read
  // below.
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < PROCS; ++i) {
    const auto blob = read_file(dir_.path() / ("blob" + std::to_string(i)));
    // A child that had sealed under a key later replaced by another process's key would fail here,
    // because only the key left on disk is used.
    const auto plain = unseal_secret_with_key(key_, blob);
    ASSERT_TRUE(plain) << i << ": " << text_of(plain.error());
  }
}

// A start clears what killed writers left beside the key while other processes are creating
// it: the cleanup never takes a temporary file still being written, so every first use
// succeeds, and none of them leaves a temporary file.
TEST_F(Seal, ACleanupDuringConcurrentFirstUsesTakesNoFileBeingWritten) {
  // The outcome depends on timing, so the race is repeated, each round in its own folder where no
  // key exists yet.
  constexpr int ROUNDS = 10;
  constexpr int SEALERS = 4;
  for (int round = 0; round < ROUNDS; ++round) {
    const fs::path key = dir_.path() / std::to_string(round) / "machine.key";
    fs::create_directories(key.parent_path());
    std::vector<pid_t> kids;
    const pid_t cleaner = ::fork();
    ASSERT_GE(cleaner, 0);
    if (cleaner == 0) {
      // Cleans up in a tight loop until the key appears; the cap of 20,000 passes ends the child
      // even if no sealer ever creates the key.
      for (int i = 0; i < 20'000 && !fs::exists(key); ++i) remove_abandoned_key_files(key);
      ::_exit(0);
    }
    for (int i = 0; i < SEALERS; ++i) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) ::_exit(seal_secret_with_key(key, bytes_of("race")) ? 0 : 2);
      kids.push_back(pid);
    }
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ": a first use failed";
    }
    // The cleaner must have ended too, so that nothing is still changing the folder when its
    // entries are counted.
    ASSERT_EQ(::waitpid(cleaner, nullptr, 0), cleaner);
    EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator{}), 1) << round;
  }
}

TEST_F(Seal, DamagedBlobsFailWithTheUnsealPrefix) {
  const auto blob = *seal_secret_with_key(key_, bytes_of("secret"));
  std::vector<std::vector<std::uint8_t>> bad;
  // One bit is flipped at a time, in a copy of the good blob, so each case fails for a single
  // reason; the last offset is the blob's final byte.
  for (std::size_t at : {std::size_t{5}, std::size_t{20}, std::size_t{30}, blob.size() - 1}) {
    auto b = blob;
    b[at] ^= 0x01;
    bad.push_back(b);
  }
  bad.push_back(std::vector<std::uint8_t>(blob.begin(), blob.end() - 1));  // truncated
  bad.push_back({});
  auto wrong_magic = blob;
  wrong_magic[0] = 'X';
  bad.push_back(wrong_magic);
  auto wrong_version = blob;
  // Byte 4 holds the format version, and a blob with version 2 is refused.
  wrong_version[4] = 2;
  bad.push_back(wrong_version);
  for (const auto& b : bad) {
    const auto r = unseal_secret_with_key(key_, b);
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start, so this is a prefix test: 0 means the
    // message begins with the text.
    EXPECT_EQ(text_of(r.error()).rfind("secret store backend error: CryptUnprotectData: ", 0), 0u)
        << text_of(r.error());
  }
}

TEST_F(Seal, BlobOfAnotherMachineDoesNotUnseal) {
  const fs::path other = dir_.path() / "other" / "machine.key";
  const auto blob = *seal_secret_with_key(other, bytes_of("secret"));
  // Gives key_ a key of its own; without it the unseal would fail because of the missing file, not
  // because the key differs.
  ASSERT_TRUE(seal_secret_with_key(key_, bytes_of("creates this machine's key")));
  const auto r = unseal_secret_with_key(key_, blob);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()),
            "secret store backend error: CryptUnprotectData: the data is damaged or was sealed on "
            "another machine");
}

TEST_F(Seal, KeyFileProblemsAreReported) {
  const auto blob = *seal_secret_with_key(key_, bytes_of("secret"));
  // Unsealing never creates a key.
  const fs::path missing = dir_.path() / "nowhere" / "machine.key";
  auto r = unseal_secret_with_key(missing, blob);
  ASSERT_FALSE(r);
  EXPECT_NE(text_of(r.error()).find("CryptUnprotectData: machine key "), std::string::npos);
  EXPECT_FALSE(fs::exists(missing));
  // A key file of the wrong size is refused, not used.
  std::ofstream(key_, std::ios::binary | std::ios::trunc) << "short";
  // Five bytes are on disk now, and the message must name both the actual and the expected size.
  r = unseal_secret_with_key(key_, blob);
  ASSERT_FALSE(r);
  EXPECT_NE(text_of(r.error()).find("holds 5 bytes, expected 32"), std::string::npos);
  // Sealing must refuse the bad key file as well instead of replacing it, since a new key would
  // make earlier blobs unreadable.
  const auto s = seal_secret_with_key(key_, bytes_of("x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(text_of(s.error()).rfind("secret store backend error: CryptProtectData: machine key ", 0), 0u);
  // A folder where the key's folder should be.
  const fs::path blocked = dir_.path() / "file" / "machine.key";
  std::ofstream(dir_.path() / "file") << "x";
  // The parent of this key path is a regular file, so the folder cannot be created and the seal
  // has to report that.
  const auto b = seal_secret_with_key(blocked, bytes_of("x"));
  ASSERT_FALSE(b);
  EXPECT_EQ(text_of(b.error()).rfind("secret store backend error: CryptProtectData: ", 0), 0u);
}

// Restores environment variables when a test ends.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      // An unset variable is stored as nullopt, which keeps it apart from one set to the empty
      // string.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) {
      if (v)
        ::setenv(n.c_str(), v->c_str(), 1);
      else
        ::unsetenv(n.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Seal, DefaultLocationFollowsTheEnvironment) {
  // Created before the first setenv, so it saves the caller's values and restores them even when
  // an ASSERT leaves the test early.
  EnvGuard guard{"QK_MACHINE_KEY", "QK_DATA_DIR", "XDG_DATA_HOME", "HOME"};
  ::setenv("QK_MACHINE_KEY", key_.c_str(), 1);
  ::setenv("QK_DATA_DIR", (dir_.path() / "data").c_str(), 1);
  // Both variables are set here, so this shows that QK_MACHINE_KEY wins over QK_DATA_DIR.
  EXPECT_EQ(default_machine_key_path(), key_);
  const auto blob = seal_secret(bytes_of("env"));
  ASSERT_TRUE(blob);
  EXPECT_TRUE(fs::exists(key_));
  EXPECT_TRUE(unseal_secret_with_key(key_, *blob));

  ::unsetenv("QK_MACHINE_KEY");
  EXPECT_EQ(default_machine_key_path(), dir_.path() / "data" / "machine.key");
  ::setenv("QK_MACHINE_KEY", "", 1);
  // An empty QK_MACHINE_KEY counts as unset, and the data folder is used again.
  EXPECT_EQ(default_machine_key_path(), dir_.path() / "data" / "machine.key");
  const auto blob2 = seal_secret(bytes_of("data dir"));
  ASSERT_TRUE(blob2);
  EXPECT_TRUE(unseal_secret(*blob2));
  EXPECT_TRUE(fs::exists(dir_.path() / "data" / "machine.key"));
  // The first blob was sealed under the other key.
  EXPECT_FALSE(unseal_secret(*blob));

  ::unsetenv("QK_DATA_DIR");
  ::unsetenv("QK_MACHINE_KEY");
  ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir_.path() / "xdg").c_str(), 1);
  // HOME is set as well, so XDG_DATA_HOME takes precedence; the data folder fallbacks add a
  // Quelmark folder, which QK_DATA_DIR does not.
  EXPECT_EQ(default_machine_key_path(), dir_.path() / "xdg" / "Quelmark" / "machine.key");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(default_machine_key_path(), dir_.path() / "home" / ".local" / "share" / "Quelmark" / "machine.key");
  ::unsetenv("HOME");
  EXPECT_EQ(default_machine_key_path(), std::nullopt);
  // With no location to use, sealing returns an error with the usual prefix.
  const auto none = seal_secret(bytes_of("x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(text_of(none.error()).rfind("secret store backend error: CryptProtectData: ", 0), 0u);
}

}  // namespace
}  // namespace qk_crypto
