/*
 * Tests a reri's stored identity: the sealed device key, the device certificate, two CA
 * certificates and the pinned desk keys, kept in one data folder. Many tests call store_identity
 * to build a good folder, then damage one file or switch the machine key, and compare the error's
 * outer text and root cause. The environment decides which machine key seals and unseals, so the
 * order of environment changes and calls matters. The last test runs loading and pin work on a
 * runtime whose pool is held, to show which thread does the work.
 */
#include "qk_client_core/identity/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <qk_crypto/seal.h>
#include <qk_runtime/log.h>
#include <qk_transport/verify.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "identity/identity_on_pool.h"
#include "identity/identity_test_env.h"
#include "qk_client_core/enroll/enroll.h"
#include "session/known_desks.h"
#include "test_ca.h"

namespace qk_client_core {
namespace {

namespace fs = std::filesystem;
using testing_env::IdentityDirTest;

// Builds the outer message expected for an absent identity file. The operating system's reason is
// not part of it; that is the root cause, which chain() appends after a colon.
std::string not_enrolled(const fs::path& p) {
  return "read " + p.string() + " \u2014 has this reri been enrolled? (qk-cli enroll)";
}

// Adds a complete, valid identity to the folder and helpers of IdentityDirTest, as the starting
// point that tests then break.
class IdentityTest : public IdentityDirTest {
 protected:
  // Stores an identity for reri `id` the way a finished enrolment leaves it.
  qk_crypto::DeviceKeyPair store_identity(std::uint64_t id) {
    // write_identity_file fails when the folder is absent, so the folder has to be made first.
    fs::create_directories(data_dir_);
    // A key already in the folder is reused, so a second call in one test signs a new certificate
    // for the same key unless the key file was removed in between.
    auto key = load_or_create_device_key(data_dir_);
    // The EXPECT form is needed here: a fatal ASSERT returns without a value, which does not
    // compile in a function that returns a key pair.
    EXPECT_TRUE(key) << key.error().chain();
    const auto& ca = qk_test::TestCa::shared();
    auto cert = ca.sign_public_key(key->public_key(), qk_test::TestCa::device_defaults(id));
    EXPECT_TRUE(write_identity_file(data_dir_, CA_INTERMEDIATE_FILE, ca.intermediate().der));
    EXPECT_TRUE(write_identity_file(data_dir_, CA_ROOT_FILE, ca.root().der));
    EXPECT_TRUE(write_identity_file(data_dir_, DEVICE_CERT_FILE, cert.der));
    return std::move(*key);
  }
};

TEST_F(IdentityTest, LoadsWhatWasStoredWithTheSameKeyAndFingerprint) {
  auto key = store_identity(42);
  auto first = load_device_identity(data_dir_);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->reri_id.value, 42u);
  EXPECT_EQ(first->data_dir, data_dir_);
  EXPECT_EQ(first->root_der, qk_test::TestCa::shared().root().der);
  EXPECT_EQ(first->intermediate_der, qk_test::TestCa::shared().intermediate().der);
  EXPECT_EQ(first->key_pkcs8.size(), qk_crypto::ED25519_PKCS8_V2_LENGTH);
  // Comparing inside EXPECT_TRUE reports just true or false on failure, so the private key bytes
  // are not printed in the test log.
  EXPECT_TRUE(first->key_pkcs8 == key.to_pkcs8());

  auto again = load_device_identity(data_dir_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->key_pkcs8 == first->key_pkcs8);
  auto fp1 = first->fingerprint();
  auto fp2 = again->fingerprint();
  ASSERT_TRUE(fp1 && fp2);
  EXPECT_EQ(*fp1, *fp2);
  auto spki = key.spki_der();
  // The key pair is rebuilt from the stored PKCS#8 bytes, so an equal public key shows that the
  // seal and unseal round trip kept the key whole.
  EXPECT_EQ(first->key_pair()->spki_der(), spki);

  auto tls = first->tls_identity();
  EXPECT_EQ(tls.device_cert_der, first->device_cert_der);
  EXPECT_EQ(tls.intermediate_der, first->intermediate_der);
  EXPECT_TRUE(tls.private_key_pkcs8 == first->key_pkcs8);

  EXPECT_TRUE(check_device_identity(data_dir_));
  EXPECT_TRUE(device_cert_exists(data_dir_));
  // The debug form never shows key material.
  EXPECT_EQ(to_debug_string(*first).find("key_pkcs8: <83 bytes>") != std::string::npos, true);
}

TEST_F(IdentityTest, TheKeyIsStoredSealedAndPrivate) {
  auto key = store_identity(1);
  auto sealed = read(DEVICE_KEY_FILE);
  auto pkcs8 = key.to_pkcs8();
  auto seed = key.seed();
  // std::search returns the end iterator when the sequence is absent. The raw seed is looked for
  // as well as the whole PKCS#8 document, because a file could hold the seed in some other
  // wrapping.
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), seed.begin(), seed.end()), sealed.end());
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), pkcs8.begin(), pkcs8.end()), sealed.end());
  struct stat st {};
  ASSERT_EQ(::stat(file(DEVICE_KEY_FILE).c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IdentityTest, EachMissingFileNamesItself) {
  for (auto name : {DEVICE_KEY_FILE, DEVICE_CERT_FILE, CA_INTERMEDIATE_FILE, CA_ROOT_FILE}) {
    SCOPED_TRACE(std::string(name));
    // Storing again in each round puts back the file that the previous round removed, so exactly
    // one is missing at a time. After the round without a key this creates a new key and a
    // certificate to match.
    store_identity(5);
    fs::remove(file(name));
    auto loaded = load_device_identity(data_dir_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().plain(), not_enrolled(file(name)));
    EXPECT_TRUE(loaded.error().root_is<IoError>());
    // With a single layer of context the chain is the outer text, a colon and the root cause;
    // error 2 is ENOENT.
    EXPECT_EQ(loaded.error().chain(), not_enrolled(file(name)) + ": No such file or directory (os error 2)");
    EXPECT_FALSE(check_device_identity(data_dir_));
  }
}

TEST_F(IdentityTest, MalformedDeviceCertificates) {
  store_identity(5);
  const auto& ca = qk_test::TestCa::shared();
  auto no_cn_spec = qk_test::TestCa::device_defaults(5);
  no_cn_spec.common_name = std::nullopt;
  no_cn_spec.organization = "Quelmark";
  auto bad_cn_spec = qk_test::TestCa::device_defaults(5);
  bad_cn_spec.common_name = "reri:12x";
  // A valid certificate whose first 40 bytes serve as the truncated case: the parser fails there,
  // whereas the other two cases parse and fail later, on the common name.
  const auto whole = ca.make_device(5).der;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> der;
    std::string root_text;
  };
  std::vector<Case> cases = {
      {"truncated", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 40), ""},
      {"no common name", ca.make_device(no_cn_spec).der, "certificate verification: device cert has no common name"},
      {"bad common name", ca.make_device(bad_cn_spec).der,
       "certificate verification: malformed reri id in CN: reri:12x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key and both CA files stay good, so the failure can only come from the device
    // certificate.
    ASSERT_TRUE(write_identity_file(data_dir_, DEVICE_CERT_FILE, c.der));
    auto loaded = load_device_identity(data_dir_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().plain(), "stored device cert is malformed");
    EXPECT_TRUE(loaded.error().root_is<qk_transport::TransportError>());
    // An empty root_text marks the case where the parser's own detail follows, so only the fixed
    // start is compared. rfind with position 0 can match nowhere but at the start, which makes it
    // a prefix test.
    if (!c.root_text.empty())
      EXPECT_EQ(loaded.error().root_text(), c.root_text);
    else
      EXPECT_EQ(loaded.error().root_text().rfind("certificate verification: parse certificate: ", 0), 0u);
  }
}

TEST_F(IdentityTest, TheStartCheckNamesABrokenCaOrKnownDesksFileAndChangesNothing) {
  const auto& ca = qk_test::TestCa::shared();
  // A second authority with well-formed certificates of its own, used to break the issuing links
  // without breaking the parsing.
  const auto other = qk_test::TestCa::create();
  const auto bytes = [](std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
  const auto truncated = [](const std::vector<std::uint8_t>& der) {
    return std::vector<std::uint8_t>(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(der.size() / 2));
  };
  const std::string intermediate = file(CA_INTERMEDIATE_FILE).string(), root = file(CA_ROOT_FILE).string();
  const std::string device = file(DEVICE_CERT_FILE).string(), known = file(KNOWN_DESKS_FILE).string();
  const std::string parse = "certificate verification: parse certificate: ";
  struct Case {
    std::string_view name;
    std::vector<std::uint8_t> content;
    std::string plain;
    std::string root_prefix;  // the start of the root cause's text
  };
  // Each entry swaps one file. A foreign intermediate breaks both links, device to intermediate
  // and intermediate to root, and the expected message names the first; a foreign root breaks just
  // the second. An empty file counts as malformed for the certificates and for the known desks
  // alike.
  const std::vector<Case> cases = {
      {CA_INTERMEDIATE_FILE, truncated(ca.intermediate().der),
       "stored CA intermediate " + intermediate + " is malformed", parse},
      {CA_INTERMEDIATE_FILE, bytes("garbage"), "stored CA intermediate " + intermediate + " is malformed", parse},
      {CA_INTERMEDIATE_FILE, {}, "stored CA intermediate " + intermediate + " is malformed", parse},
      {CA_ROOT_FILE, truncated(ca.root().der), "stored CA root " + root + " is malformed", parse},
      {CA_ROOT_FILE, bytes("garbage"), "stored CA root " + root + " is malformed", parse},
      {CA_ROOT_FILE, {}, "stored CA root " + root + " is malformed", parse},
      // Whole certificates, but of another authority: no peer could check this desk's chain.
      {CA_INTERMEDIATE_FILE, other.intermediate().der,
       "stored device cert " + device + " was not issued by the CA intermediate " + intermediate,
       "certificate verification: "},
      {CA_ROOT_FILE, other.root().der,
       "stored CA intermediate " + intermediate + " was not issued by the CA root " + root,
       "certificate verification: "},
      {KNOWN_DESKS_FILE, bytes("{\n  \"77\": \"0a1b"), "pinned desk keys in " + known,
       "known_desks.json is malformed: not valid JSON"},
      {KNOWN_DESKS_FILE, bytes("\xff garbage"), "pinned desk keys in " + known,
       "known_desks.json is malformed: not valid JSON"},
      {KNOWN_DESKS_FILE, {}, "pinned desk keys in " + known, "known_desks.json is malformed: not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.plain);
    store_identity(5);
    // store_identity does not write this file, so a broken one from an earlier round would remain.
    // The check that follows also shows that an absent file is accepted, unlike an empty one.
    fs::remove(file(KNOWN_DESKS_FILE));
    // The folder must pass before the swap; otherwise the later failure could not be put down to
    // the one file written next.
    ASSERT_TRUE(check_device_identity(data_dir_));
    ASSERT_TRUE(write_identity_file(data_dir_, c.name, c.content));
    auto checked = check_device_identity(data_dir_);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().plain(), c.plain);
    EXPECT_EQ(checked.error().root_text().rfind(c.root_prefix, 0), 0u) << checked.error().chain();
    EXPECT_EQ(read(c.name), c.content) << "the check changed the file";
  }
  // A store that holds pins passes.
  store_identity(5);
  ASSERT_TRUE(write_identity_file(data_dir_, KNOWN_DESKS_FILE, bytes(R"({"77": "0a1b"})")));
  EXPECT_TRUE(check_device_identity(data_dir_));
}

TEST_F(IdentityTest, AKeySealedUnderAnotherMachineKeyDoesNotUnseal) {
  store_identity(9);
  // The key file on disk stays as it was; only the machine key used to open it changes.
  use_machine_key("machine-b.key");
  auto loaded = load_device_identity(data_dir_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().plain(), "unseal device key");
  ASSERT_TRUE(loaded.error().root_is<qk_crypto::SecretStoreError>());
  EXPECT_EQ(loaded.error().chain(), "unseal device key: " + loaded.error().root_text());
  EXPECT_EQ(loaded.error().root_text().rfind("secret store backend error: CryptUnprotectData: ", 0), 0u);

  // Creating must not step in when a key file exists but cannot be opened: a new key would replace
  // the enrolled one and no longer match the device certificate. The successful load at the end
  // confirms that the file was kept.
  auto key = load_or_create_device_key(data_dir_);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().plain(), "unseal device key");

  // Back on the sealing machine it loads again.
  use_machine_key("machine-a.key");
  EXPECT_TRUE(load_device_identity(data_dir_));
}

TEST_F(IdentityTest, DeviceKeyIsCreatedOnceAndThenReused) {
  fs::create_directories(data_dir_);
  // The capture has to start before the first call, since its record is one of those counted.
  qk_runtime::log::ScopedCapture cap;
  auto first = load_or_create_device_key(data_dir_);
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(cap->count("generated new device key"), 1u);
  auto rec = cap->find("generated new device key", "qk_client_core::enroll");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->raw_field("path"), file(DEVICE_KEY_FILE).string());

  auto second = load_or_create_device_key(data_dir_);
  ASSERT_TRUE(second);
  EXPECT_EQ(cap->count("loaded existing device key"), 1u);
  EXPECT_EQ(first->public_key(), second->public_key());
}

// The data folder named by the settings alone (no QK_DATA_DIR, no QK_MACHINE_KEY) holds
// the machine key too, so naming the same folder with QK_DATA_DIR later changes nothing.
TEST_F(IdentityTest, TheMachineKeyLivesInTheResolvedDataFolder) {
  // With the variable gone, the machine key's place is worked out from the data folder, which is
  // what this test is about.
  env_.unset("QK_MACHINE_KEY");
  // Points the per-user data folder into the test's root, so a machine key written there by
  // mistake would be found by the check below.
  env_.set("XDG_DATA_HOME", (root_ / "local-share").string());
  store_identity(77);
  EXPECT_TRUE(exists(qk_crypto::MACHINE_KEY_FILE_NAME));
  EXPECT_FALSE(fs::exists(root_ / "local-share" / "Quelmark" / qk_crypto::MACHINE_KEY_FILE_NAME));
  struct stat st {};
  ASSERT_EQ(::stat(file(qk_crypto::MACHINE_KEY_FILE_NAME).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Now the same folder is named through the environment. The load succeeds only if the same
  // machine key is found again, as a new one could not unseal the device key.
  env_.set("QK_DATA_DIR", data_dir_.string());
  auto loaded = load_device_identity(data_dir_);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->reri_id.value, 77u);
  auto key = load_or_create_device_key(data_dir_);
  ASSERT_TRUE(key) << key.error().chain();

  // QK_MACHINE_KEY still wins over the folder's own key.
  use_machine_key("machine-b.key");
  auto elsewhere = load_device_identity(data_dir_);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().plain(), "unseal device key");
}

// A device key sealed under the key an earlier version kept in the local data folder
// still unseals: that key is copied into the data folder, which had none.
TEST_F(IdentityTest, AnEarlierMachineKeyIsAdoptedByTheDataFolder) {
  env_.unset("QK_MACHINE_KEY");
  env_.set("XDG_DATA_HOME", (root_ / "local-share").string());
  const fs::path earlier = root_ / "local-share" / "Quelmark" / qk_crypto::MACHINE_KEY_FILE_NAME;
  // Seals the device key under a machine key at the earlier place, which use_machine_key resolves
  // against the test's root, as the check on that path below shows.
  use_machine_key((fs::path("local-share") / "Quelmark" / qk_crypto::MACHINE_KEY_FILE_NAME).string());
  store_identity(78);
  env_.unset("QK_MACHINE_KEY");
  // Both conditions are needed for adoption to be what is tested: a key at the earlier place and
  // none yet in the data folder.
  ASSERT_TRUE(fs::exists(earlier));
  ASSERT_FALSE(exists(qk_crypto::MACHINE_KEY_FILE_NAME));

  auto loaded = load_device_identity(data_dir_);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->reri_id.value, 78u);
  // Loading alone did the copying. The bytes are compared as well, and the earlier file is still
  // there to be read, so it was copied and not moved.
  ASSERT_TRUE(exists(qk_crypto::MACHINE_KEY_FILE_NAME));
  std::ifstream in(earlier, std::ios::binary);
  const std::vector<std::uint8_t> earlier_bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(read(qk_crypto::MACHINE_KEY_FILE_NAME), earlier_bytes);
}

TEST_F(IdentityTest, ADamagedKeyFileFailsToDecodeOrUnseal) {
  fs::create_directories(data_dir_);
  // Sealed, but not a PKCS#8 document.
  std::vector<std::uint8_t> junk(20, 0x41);
  // Sealing the junk properly lets it pass the unseal step, so the failure moves on to decoding.
  // The same 20 bytes written unsealed fail one step earlier, with the other message.
  auto sealed = qk_crypto::seal_secret(junk);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(write_identity_file(data_dir_, DEVICE_KEY_FILE, *sealed));
  auto key = load_or_create_device_key(data_dir_);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().plain(), "decode device key");
  EXPECT_EQ(key.error().root_text().rfind("key/cert error: decode pkcs8: ", 0), 0u);

  // Not sealed at all.
  ASSERT_TRUE(write_identity_file(data_dir_, DEVICE_KEY_FILE, junk));
  key = load_or_create_device_key(data_dir_);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().plain(), "unseal device key");
}

TEST_F(IdentityTest, WriteIdentityFileReplacesWholeAndLeavesNoTemporaryFiles) {
  fs::create_directories(data_dir_);
  // The second content is much shorter than the first: 3 bytes over 5000. Writing in place without
  // truncating would leave 4997 old bytes behind, which the comparison would catch.
  std::vector<std::uint8_t> a(5000, 1), b(3, 2);
  ASSERT_TRUE(write_identity_file(data_dir_, CA_ROOT_FILE, a));
  ASSERT_TRUE(write_identity_file(data_dir_, CA_ROOT_FILE, b));
  EXPECT_EQ(read(CA_ROOT_FILE), b);
  EXPECT_EQ(listing(), std::vector<std::string>{std::string(CA_ROOT_FILE)});

  // A failure names the file and leaves the old content.
  fs::permissions(data_dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto failed = write_identity_file(data_dir_, CA_ROOT_FILE, a);
  // Restored before any assertion can leave the test, so that the temporary folder can still be
  // cleaned up.
  fs::permissions(data_dir_, fs::perms::owner_all);
  // Root is not held back by permission bits, so there the write succeeds and the file ends up
  // with the new content instead of the old.
  if (::geteuid() != 0) {
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().plain(), "write " + file(CA_ROOT_FILE).string());
    EXPECT_TRUE(failed.error().root_is<IoError>());
  }
  EXPECT_EQ(read(CA_ROOT_FILE), ::geteuid() != 0 ? b : a);

  auto missing = write_identity_file(root_ / "nowhere", CA_ROOT_FILE, a);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().plain(), "write " + (root_ / "nowhere" / CA_ROOT_FILE).string());
}

TEST_F(IdentityTest, AnInterruptedWriteLeavesNoEnrolledReri) {
  fs::create_directories(data_dir_);
  // What a crash in the middle of writing the certificate leaves behind: a partial
  // temporary file, never the certificate's own name.
  auto cert = qk_test::TestCa::shared().make_device(3).der;
  {
    // Half a certificate under a temporary name. Neither the existence check nor the loader may
    // take it for the real file.
    std::ofstream out(data_dir_ / ".device-cert.der.tmp-abc123", std::ios::binary);
    out.write(reinterpret_cast<const char*>(cert.data()), static_cast<std::streamsize>(cert.size() / 2));
  }
  EXPECT_FALSE(device_cert_exists(data_dir_));
  auto loaded = load_device_identity(data_dir_);
  ASSERT_FALSE(loaded);
  // No identity file exists here, and the error names the device key, so the key is the first one
  // the loader asks for.
  EXPECT_EQ(loaded.error().plain(), not_enrolled(file(DEVICE_KEY_FILE)));
}

TEST(HexFingerprint, LowerCaseTwoDigitsPerByteFirstByteFirst) {
  std::array<std::uint8_t, 32> d{};
  // The bytes run 0x0a, 0x12, 0x1a, 0x22 and so on. The first keeps its leading zero in the text,
  // and the last one exceeds 255 and is cut to its low byte by the cast.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 8 + 0x0a);
  std::string hex = hex_fingerprint(d);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 8), "0a121a22");
  EXPECT_EQ(hex.substr(62), "02");  // 31*8+10 = 258 -> 0x02
  std::array<std::uint8_t, 32> ff;
  ff.fill(0xff);
  EXPECT_EQ(hex_fingerprint(ff), std::string(64, 'f'));
}

// The identity's load and the check and look-up of a pinned desk key, as a runtime's thread asks for them:
// done on its blocking pool, so they wait while every pool thread is busy and the runtime's
// other tasks go on meanwhile; without a pool they are done at once on the asking thread.
TEST_F(IdentityTest, TheFileWorkOfARuntimesThreadIsDoneOnItsPool) {
  store_identity(42);
  // Every case runs twice, on the pool and without it. A check pins the desk it meets, so a
  // repeated number would no longer be new: the check uses 100 and 101, the look-up 102 and 103.
  std::uint64_t next_peer = 100;  // each check meets a new desk
  struct Case {
    const char* what;
    std::function<asio::awaitable<std::string>(qk_runtime::BlockingPool*)> run;
    std::string expected;
  };
  // The coroutines reach their captures through these lambda objects, so the array has to outlive
  // each run; block_on returns before it goes out of scope.
  const Case cases[] = {
      {"load the identity",
       [this](qk_runtime::BlockingPool* pool) -> asio::awaitable<std::string> {
         auto identity = co_await load_device_identity_on(pool, data_dir_);
         co_return identity ? std::to_string(identity->reri_id.value) : identity.error().chain();
       },
       "42"},
      {"check a pinned desk key",
       [this, &next_peer](qk_runtime::BlockingPool* pool) -> asio::awaitable<std::string> {
         const std::array<std::uint8_t, KEY_FINGERPRINT_LENGTH> key{1, 2, 3};
         auto known = co_await check_known_reri_on(pool, data_dir_, qk_proto::ReriId{next_peer++}, key);
         co_return known ? std::string(to_string(*known)) : known.error().chain();
       },
       "NewlyPinned"},
      {"look up a desk key",
       [this, &next_peer](qk_runtime::BlockingPool* pool) -> asio::awaitable<std::string> {
         const std::array<std::uint8_t, KEY_FINGERPRINT_LENGTH> key{1, 2, 3};
         auto known = co_await look_up_known_reri_on(pool, data_dir_, qk_proto::ReriId{next_peer++}, key);
         co_return known ? std::string(to_string(*known)) : known.error().chain();
       },
       "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qk_runtime::Runtime rt("qk-test-pool", 1);
    const auto runtime_thread = std::this_thread::get_id();
    // The pool's one thread is held until the runtime has shown it goes on without it.
    std::promise<void> release;
    auto held = release.get_future().share();
    // Posted before the case's own work, so that work queues up behind this wait.
    asio::post(rt.blocking_pool().executor(), [held] { held.wait(); });
    rt.block_on([&]() -> asio::awaitable<void> {
      std::optional<std::string> result;
      auto ex = co_await asio::this_coro::executor;
      // The spawned task writes into result, a local of the outer coroutine, which therefore must
      // not finish before result is set. The loop further down sees to that.
      asio::co_spawn(
          ex, [&]() -> asio::awaitable<void> { result = co_await c.run(&rt.blocking_pool()); }, asio::detached);
      // Each post gives the runtime's thread back once. Ten turns let the spawned task start and
      // hand its work to the pool, and would let it finish if it did the work on this thread.
      for (int i = 0; i < 10; ++i) co_await asio::post(ex, asio::use_awaitable);
      // This check does not stop the test when it fails, so the release below is still reached;
      // otherwise the pool's thread would stay blocked.
      EXPECT_FALSE(result) << "done on the runtime's thread: " << result.value_or("");
      EXPECT_EQ(std::this_thread::get_id(), runtime_thread);
      release.set_value();
      while (!result) co_await asio::post(ex, asio::use_awaitable);
      EXPECT_EQ(*result, c.expected);
      // Without a pool: at once.
      std::string at_once = co_await c.run(nullptr);
      EXPECT_EQ(at_once, c.expected);
    }());
  }
}

}  // namespace
}  // namespace qk_client_core
