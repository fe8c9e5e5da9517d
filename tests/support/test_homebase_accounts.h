// Accounts served by the test homebase, as a homebase serves them, for tests and for
// qk-local-homebase.
//
//   qk_test::TestAccounts accounts(homebase);          // requests wait for approve()
//   qk_test::TestAccounts accounts(homebase, {.auto_approve = true});
//
// - CreateAccount: a new name is taken as a request waiting for approval (Ack); a name in use
//   is refused (Rejected Unavailable); past the account cap, Rejected LimitReached.
// - Login: unknown name, wrong password or an account not yet approved: Rejected
//   NotAuthorized. An approved account without a one-time code answers TotpProvision with a
//   fresh secret; VerifyTotp with a code of that secret finishes the enrolment (Ack). With
//   the code set, Login needs a current code and answers LoginOk with a fresh token.
// - Saved connections per account: SavedConnList, SavedConnAdd (a reri already saved gets the
//   new label), SavedConnDelete, SavedConnTouch; an unknown token is Rejected NotAuthorized.
// - Logout ends the token.
// Every table is capped: accounts, tokens per account and saved connections per account.
// Passwords are kept as salted hashes only. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qk_test {

class TestHomebase;

class TestAccounts {
 public:
  struct Options {
    bool auto_approve = false;
    std::size_t max_accounts = 256;
    std::size_t max_tokens_per_account = 8;
  };

  // Installs the account handlers on `homebase`, which must outlive every request they
  // answer (the handlers share this object's tables, which live as long as either).
  explicit TestAccounts(TestHomebase& homebase);
  TestAccounts(TestHomebase& homebase, Options options);

  // Approves one waiting account; false when no such request waits.
  bool approve(std::string_view username);
  // Approves every waiting account; returns their names.
  std::vector<std::string> approve_all();
  // Names waiting for approval, oldest first.
  std::vector<std::string> pending() const;
  std::size_t account_count() const;
  // The Base32 one-time-code secret of an account (set or provisioned), for tests.
  std::optional<std::string> totp_secret_b32(std::string_view username) const;
  // The code an authenticator shows for a Base32 secret at a Unix time (as a user types it).
  static std::optional<std::string> code_for(std::string_view secret_b32, std::uint64_t unix_secs);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qk_test
