// Accounts end to end: two whole client cores against the test homebase serving accounts. The
// viewer's user asks for an account, which waits for the operator's approval; signs in, sets
// up the one-time code from the secret shown, signs in with a code; saves the host it is
// connected to (its full reri id, above 10^9), sees it listed, and forgets it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_homebase_accounts.h"
#include "two_reris.h"

namespace {

using qk_test::TestAccounts;
using namespace qk_test;

constexpr std::uint64_t BIG_HOST_RERI = 4'123'456'789;
constexpr const char* PASSWORD = "correct horse battery";

std::uint64_t now_unix() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

using Status = cc::ClientEvent::AccountStatus;
using Desks = cc::ClientEvent::SavedDesks;

TEST(AccountsEndToEnd, RequestApproveEnrolSignInSaveTheHostAndForgetIt) {
  TwoReris reris(BIG_HOST_RERI);
  TestAccounts accounts(reris.homebase(), TestAccounts::Options{.max_accounts = 2});
  reris.start_host();
  reris.start_viewer();
  auto& viewer = reris.viewer();
  // Account requests travel over the homebase connection: wait until it is up.
  ASSERT_EQ(viewer.wait_pin().size(), 8u);

  viewer.send(cc::UiCommand::RegisterAccount{"ada", cc::SecretText(PASSWORD)});
  auto answered = viewer.wait_for<Status>([](const Status& s) { return s.registered.has_value(); });
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->second.registered, std::optional<bool>(true));
  EXPECT_EQ(accounts.pending(), std::vector<std::string>{"ada"});
  // The same name again is refused, and says so.
  viewer.send(cc::UiCommand::RegisterAccount{"ada", cc::SecretText(PASSWORD)});
  auto refused = viewer.wait_for<Status>([](const Status& s) { return s.registered == std::optional<bool>(false); },
                                         answered->first + 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->second.message, std::optional<std::string>("account request refused"));

  // Not yet approved: no sign-in.
  viewer.send(cc::UiCommand::SignIn{"ada", cc::SecretText(PASSWORD), cc::SecretText("")});
  auto failed =
      viewer.wait_for<Status>([](const Status& s) { return s.message == "login failed"; }, refused->first + 1);
  ASSERT_TRUE(failed);

  ASSERT_TRUE(accounts.approve("ada"));
  viewer.send(cc::UiCommand::SignIn{"ada", cc::SecretText(PASSWORD), cc::SecretText("")});
  auto enrol = viewer.wait_for<cc::ClientEvent::TotpEnrollmentStarted>();
  ASSERT_TRUE(enrol);
  EXPECT_NE(enrol->second.otpauth_uri.find(enrol->second.secret_b32), std::string::npos);
  const auto now = now_unix();
  const auto code = TestAccounts::code_for(enrol->second.secret_b32, now);
  ASSERT_TRUE(code);
  viewer.send(cc::UiCommand::ConfirmTotp{cc::SecretText(*code)});
  auto confirmed = viewer.wait_for<Status>(
      [](const Status& s) { return s.username == "ada" && !s.message && !s.signed_in && !s.registered; },
      enrol->first + 1);
  ASSERT_TRUE(confirmed);

  // The next step's code: a code once used is not taken again.
  const auto next = TestAccounts::code_for(enrol->second.secret_b32, now + 30);
  ASSERT_TRUE(next);
  viewer.send(cc::UiCommand::SignIn{"ada", cc::SecretText(PASSWORD), cc::SecretText(*next)});
  auto signed_in = viewer.wait_for<Status>([](const Status& s) { return s.signed_in; }, confirmed->first + 1);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->second.username, "ada");
  auto none = viewer.wait_for<Desks>({}, signed_in->first + 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->second.entries.empty());

  // A session with the host, whose id needs all ten digits.
  reris.connect_and_allow();
  auto live = viewer.wait_for_phase(3);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->second.peer_id_decimal, std::to_string(BIG_HOST_RERI));
  EXPECT_EQ(live->second.peer_id_text, qk_proto::format_reri_id(BIG_HOST_RERI));

  viewer.send(cc::UiCommand::SaveReri{live->second.peer_id_decimal, "Studio"});
  auto saved = viewer.wait_for<Desks>([](const Desks& d) { return !d.entries.empty(); }, none->first + 1);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->second.entries.size(), 1u);
  EXPECT_EQ(saved->second.entries[0].reri_id_decimal, std::to_string(BIG_HOST_RERI));
  EXPECT_EQ(saved->second.entries[0].reri_id, qk_proto::format_reri_id(BIG_HOST_RERI));
  EXPECT_EQ(saved->second.entries[0].label, "Studio");

  viewer.send(cc::UiCommand::ForgetSavedReri{saved->second.entries[0].reri_id_decimal});
  auto forgotten = viewer.wait_for<Desks>([](const Desks& d) { return d.entries.empty(); }, saved->first + 1);
  ASSERT_TRUE(forgotten);

  viewer.send(cc::UiCommand::SignOut{});
  auto out =
      viewer.wait_for<Status>([](const Status& s) { return !s.signed_in && s.username.empty(); }, forgotten->first + 1);
  EXPECT_TRUE(out);
}

}  // namespace
