/*
 * Runs set_unattended_password to its end on a real runtime and then inspects what it left behind:
 * the settings updates handed to the save callback, the command queued for the host, and the
 * events queued for the user interface. The hasher is passed in, so a test can use the real one, a
 * fake, or one that fails or throws. On success the hash is saved, sent to the host and confirmed
 * by an event; when hashing or saving fails, no host command is queued. As block_on returns only
 * when the coroutine is over, the tests read the channels with try_recv and need no waiting.
 */
#include "qk_client_core/unattended_password.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include <qk_crypto/password_hash.h>
#include <qk_runtime/log.h>

namespace qk_client_core {
namespace {

// Holds both ends of the two channels, so the senders that context() lends by address stay valid
// for the whole run.
class UnattendedPasswordTest : public ::testing::Test {
 protected:
  UnattendedPasswordTest() {
    auto [htx, hrx] = host_command_channel();
    host_tx = std::move(htx);
    host_rx = std::move(hrx);
    auto [etx, erx] = client_event_channel();
    ev_tx = std::move(etx);
    ev_rx = std::move(erx);
  }

  UnattendedPasswordContext context(PasswordHasher hash) {
    return UnattendedPasswordContext{&rt.blocking_pool(), std::move(hash),
                                     [this](SettingsUpdate u) -> Result<void> {
                                       std::lock_guard lock(m);
                                       // Recorded before the failure is decided, so `saved` lists
                                       // attempts: with save_fails set it still gains an entry.
                                       saved.push_back(std::move(u));
                                       if (save_fails) return fail_msg("writing settings.json");
                                       return {};
                                     },
                                     &host_tx, &ev_tx};
  }

  qk_runtime::Runtime rt;
  HostCommandSender host_tx;
  HostCommandReceiver host_rx;
  ClientEventSender ev_tx;
  ClientEventReceiver ev_rx;
  // Held while the save callback appends; the tests read `saved` without it, after block_on has
  // returned.
  std::mutex m;
  std::vector<SettingsUpdate> saved;
  bool save_fails = false;
};

TEST_F(UnattendedPasswordTest, StoresAndForwardsAPhcStringHashedOffTheRuntimeThread) {
  std::thread::id hashed_on;
  // Wraps the real hash only to note which thread it runs on.
  const PasswordHasher real = [&](std::string pw) {
    hashed_on = std::this_thread::get_id();
    return hash_unattended_password(SecretText(std::move(pw)));
  };
  rt.block_on(set_unattended_password(context(real), SecretText("correct horse battery")));
  EXPECT_NE(hashed_on, std::this_thread::get_id());  // the runtime ran on this thread

  ASSERT_EQ(saved.size(), 1u);
  ASSERT_TRUE(saved[0].unattended_password_phc);
  // Copied out now because saved[0] is moved from further down.
  const std::string phc = *saved[0].unattended_password_phc;
  EXPECT_EQ(phc.size(), UNATTENDED_PHC_LENGTH);
  EXPECT_TRUE(phc.starts_with(UNATTENDED_PHC_PREFIX)) << phc;
  // The search starts behind the prefix, whose parameters are themselves written with '='.
  EXPECT_EQ(phc.find('=', UNATTENDED_PHC_PREFIX.size()), std::string::npos);  // no padding
  // The field after the prefix is the salt: 16 bytes are 128 bits, which at 6 bits a character
  // take 22 characters of unpadded base64.
  EXPECT_EQ(phc.find('$', UNATTENDED_PHC_PREFIX.size()), UNATTENDED_PHC_PREFIX.size() + 22);
  EXPECT_EQ(phc.find("correct"), std::string::npos);
  EXPECT_TRUE(qk_crypto::verify_password_phc(phc, "correct horse battery"));
  // Differs in the last letter only, so the end of the password must count too.
  EXPECT_FALSE(qk_crypto::verify_password_phc(phc, "correct horse batterz"));
  // Only the hash is written; nothing else in the update.
  SettingsUpdate only_phc;
  only_phc.unattended_password_phc = phc;
  SettingsFile a, b;
  // Both updates are applied to equal default settings; a further field set in the saved one that
  // changed the settings would make the results differ.
  apply_settings_update(a, std::move(saved[0]));
  apply_settings_update(b, std::move(only_phc));
  EXPECT_EQ(a, b);

  auto cmd = host_rx.try_recv();
  ASSERT_TRUE(cmd);
  // The host gets the very string that was saved, not a second hash with another salt.
  EXPECT_EQ(*cmd, HostCommand(HostCommand::SetUnattendedPassword{phc}));
  // The settings page learns that the password is stored only now.
  auto ev = ev_rx.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, ClientEvent(ClientEvent::UnattendedPasswordResult{}));
  EXPECT_FALSE(ev_rx.try_recv());
}

// Each call draws a fresh salt, so equal passwords give different strings. The salt is part of the
// string, which is why verifying needs nothing else.
TEST_F(UnattendedPasswordTest, SamePasswordTwiceGivesTwoStringsThatBothVerify) {
  auto a = hash_unattended_password("same password!");
  auto b = hash_unattended_password("same password!");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(qk_crypto::verify_password_phc(*a, "same password!"));
  EXPECT_TRUE(qk_crypto::verify_password_phc(*b, "same password!"));
  // The empty password is hashed like any other; this layer sets no minimum length.
  auto empty = hash_unattended_password("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), UNATTENDED_PHC_LENGTH);
  EXPECT_TRUE(qk_crypto::verify_password_phc(*empty, ""));
}

// A hashing error yields two events in a fixed order: a non-fatal ServiceError, then the result
// for the settings page.
TEST_F(UnattendedPasswordTest, HashingErrorIsReportedAndChangesNothing) {
  const PasswordHasher broken = [](std::string) -> tl::expected<std::string, qk_crypto::CryptoError> {
    return tl::make_unexpected(qk_crypto::CryptoError::key("argon2 hash: Memory allocation error"));
  };
  rt.block_on(set_unattended_password(context(broken), SecretText("pw")));
  auto ev = ev_rx.try_recv();
  ASSERT_TRUE(ev);
  auto* e = ev->get_if<ClientEvent::ServiceError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "failed to set unattended password: hash unattended password: " +
                        to_string(qk_crypto::CryptoError::key("argon2 hash: Memory allocation error")));
  // The comparison above uses to_string on both sides and would hold whatever it printed; this
  // check pins the wording itself.
  EXPECT_TRUE(e->msg.find("key/cert error: argon2 hash: ") != std::string::npos) << e->msg;
  EXPECT_FALSE(e->fatal);
  // The settings page is told that no password was stored, and why.
  auto result = ev_rx.try_recv();
  ASSERT_TRUE(result);
  auto* r = result->get_if<ClientEvent::UnattendedPasswordResult>();
  ASSERT_TRUE(r);
  EXPECT_NE(r->error.find("argon2 hash: Memory allocation error"), std::string::npos) << r->error;
  EXPECT_TRUE(saved.empty());
  EXPECT_FALSE(host_rx.try_recv());
}

// An exception thrown by the hasher must not escape through block_on: it becomes a ServiceError
// that carries the text of what().
TEST_F(UnattendedPasswordTest, HashingTaskThatThrowsIsReported) {
  const PasswordHasher throwing = [](std::string) -> tl::expected<std::string, qk_crypto::CryptoError> {
    throw std::runtime_error("out of memory");
  };
  rt.block_on(set_unattended_password(context(throwing), SecretText("pw")));
  auto ev = ev_rx.try_recv();
  ASSERT_TRUE(ev);
  auto* e = ev->get_if<ClientEvent::ServiceError>();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->msg.starts_with("failed to set unattended password: hashing task panicked: ")) << e->msg;
  EXPECT_NE(e->msg.find("out of memory"), std::string::npos);
  EXPECT_FALSE(e->fatal);
  EXPECT_TRUE(saved.empty());
  EXPECT_FALSE(host_rx.try_recv());
}

// A password that could not be stored is not put in force either, and the settings page is
// told so instead of showing a password as set.
TEST_F(UnattendedPasswordTest, SaveFailureIsReportedAndNothingIsPutInForce) {
  // Created before the run, as it has to be in place when the warning is logged.
  qk_runtime::log::ScopedCapture cap;
  save_fails = true;
  const PasswordHasher fake = [](std::string pw) -> tl::expected<std::string, qk_crypto::CryptoError> {
    qk_crypto::wipe_string(pw);
    return std::string("$argon2id$v=19$m=65536,t=3,p=1$fake");
  };
  rt.block_on(set_unattended_password(context(fake), SecretText("hunter2hunter2")));
  auto rec = cap->find("failed to persist unattended password", "qk_client_core");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, qk_runtime::log::Level::Warn);
  EXPECT_EQ(rec->raw_field("error"), "writing settings.json");
  // Searching for half of the password also catches a line that holds only a part of it.
  for (const auto& line : cap->lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
  EXPECT_FALSE(host_rx.try_recv());
  auto ev = ev_rx.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, ClientEvent(ClientEvent::UnattendedPasswordResult{"writing settings.json"}));
  // Unlike a hashing error, a failed save sends no ServiceError: there is the logged warning and
  // this one result.
  EXPECT_FALSE(ev_rx.try_recv());
}

TEST_F(UnattendedPasswordTest, GoneHostThreadStillStoresTheString) {
  // Assigning an empty receiver drops the real one, so the command sent to the host has no taker.
  host_rx = HostCommandReceiver{};
  const PasswordHasher fake = [](std::string) -> tl::expected<std::string, qk_crypto::CryptoError> {
    return std::string("phc");
  };
  rt.block_on(set_unattended_password(context(fake), SecretText("pw")));
  ASSERT_EQ(saved.size(), 1u);
  auto ev = ev_rx.try_recv();
  ASSERT_TRUE(ev);
  // The result still reports success, because the password was stored even though no host took the
  // command.
  EXPECT_EQ(*ev, ClientEvent(ClientEvent::UnattendedPasswordResult{}));
}

}  // namespace
}  // namespace qk_client_core
