/*
 * Drives AccountState through sign-in, TOTP enrolment, sign-out, saved entries and account
 * requests, and checks both the requests it sends and the events it emits. A typical test queues
 * answers on the scripted RPC in the order the requests will consume them, runs one operation to
 * its end, then drains the event channel. Recorded requests pile up for the whole test, so an
 * index into them also counts those made while signing in. Two plain tests at the end cover digit
 * parsing and the wiping of secret fields.
 */
#include "qk_client_core/account/account.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <qk_runtime/thread.h>

#include "qk_client_core/testing/fake_account_rpc.h"

namespace qk_client_core {
namespace {

using namespace std::chrono_literals;
using Msg = qk_proto::HomebaseMessage;
using Status = ClientEvent::AccountStatus;
using qk_proto::RejectReason;

// The result of create is dereferenced unchecked, so the text must fit in N bytes.
template <std::size_t N>
qk_proto::Bounded<N> B(std::string_view s) {
  return *qk_proto::Bounded<N>::create(s);
}

qk_proto::SavedConn conn(std::uint64_t id, std::string_view label, std::uint64_t last = 0) {
  return qk_proto::SavedConn{qk_proto::ReriId{id}, B<256>(label), last};
}

Msg saved_conns(std::vector<qk_proto::SavedConn> v) {
  return Msg::SavedConns{*qk_proto::BoundedVec<qk_proto::SavedConn, qk_proto::MAX_SAVED_CONNS>::create(std::move(v))};
}

// Members are destroyed in reverse order of declaration, so rt and state go before the receiver,
// clock, RPC and slot. Keep state below what it is built from.
class AccountTest : public ::testing::Test {
 protected:
  // The channel's sender goes into the state and its receiver stays here. The state is an optional
  // because that sender exists only once this body runs.
  AccountTest() {
    auto [tx, rx] = client_event_channel();
    events = std::move(rx);
    state.emplace(slot, rpc.entry(), clock, std::move(tx));
    slot->set(HomebaseConnectionHandle{});  // link up
  }
  ~AccountTest() override { rpc.release(); }

  // Blocks until the operation has finished, so its events are already queued when a test calls
  // drain.
  void run(asio::awaitable<void> a) { rt.block_on(std::move(a)); }

  // Takes what is queued without waiting. A second call returns only events sent since the first.
  std::vector<ClientEvent> drain() {
    std::vector<ClientEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  // Needs two answers because a successful sign-in goes on to request the saved list. On a fresh
  // fixture it leaves two recorded requests, and it drains its events so that later checks see
  // only their own.
  void sign_in_ok(std::string token = "tok-1") {
    rpc.answer(Msg::LoginOk{B<32>(token), 1'900'000'000});
    rpc.answer(saved_conns({}));
    run(state->sign_in("ada", "pw", ""));
    ASSERT_TRUE(state->signed_in());
    drain();
  }

  std::shared_ptr<HomebaseConnectionSlot> slot = std::make_shared<HomebaseConnectionSlot>();
  testing::FakeAccountRpc rpc;
  std::shared_ptr<qk_runtime::ManualClock> clock = std::make_shared<qk_runtime::ManualClock>();
  ClientEventReceiver events;
  std::optional<AccountState> state;
  qk_runtime::Runtime rt;
};

TEST_F(AccountTest, SignInWithoutHomebaseLinkFailsAtOnce) {
  slot->clear();
  run(state->sign_in("ada", "pw", ""));
  auto ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], ClientEvent(Status{"", "login failed", false}));
  // No request and no sleeper show that the missing link is noticed before the exchange or its
  // time limit starts.
  EXPECT_EQ(rpc.request_count(), 0u);
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(AccountTest, SilentHomebaseFailsAfterFifteenSeconds) {
  rpc.stay_silent();
  // run blocks its caller, so the sign-in gets its own thread while this one moves the manual
  // clock.
  std::thread t([&] { run(state->sign_in("ada", "pw", "123456")); });
  // The clock may move only once the limit's timer is registered. Advancing earlier could leave
  // the sign-in waiting for a deadline that this test never reaches.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(ACCOUNT_RPC_LIMIT - 1ms);
  std::this_thread::sleep_for(50ms);  // nothing may arrive before the limit: a bounded time on purpose
  EXPECT_EQ(events.size(), 0u);
  clock->advance(1ms);
  t.join();
  auto ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], ClientEvent(Status{"", "login failed", false}));
}

TEST_F(AccountTest, SignInRequestCarriesTheTypedFields) {
  // A refusal ends the sign-in after one exchange, so the login is the only request recorded.
  rpc.answer(Msg::Rejected{RejectReason::Unavailable});
  run(state->sign_in("ada", "secret pw", ""));
  auto reqs = rpc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto* login = reqs[0].get_if<Msg::Login>();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->username.text(), "ada");
  EXPECT_EQ(login->password.text(), "secret pw");
  EXPECT_TRUE(login->totp_code.empty());
}

TEST_F(AccountTest, RefusedOrFailedSignInTexts) {
  struct Case {
    std::optional<Msg> answer;  // nullopt: the exchange fails
    std::string text;
  };
  // Only LimitReached and RateLimited have texts of their own. The other reasons, an answer of the
  // wrong kind (Ack) and a failed exchange all become "login failed".
  const Case cases[] = {
      {Msg::Rejected{RejectReason::LimitReached}, "instance limit reached"},
      {Msg::Rejected{RejectReason::RateLimited}, "rate limited"},
      {Msg::Rejected{RejectReason::Unavailable}, "login failed"},
      {Msg::Rejected{RejectReason::NotAuthorized}, "login failed"},
      {Msg::Rejected{RejectReason::VersionMismatch}, "login failed"},
      {Msg::Ack{}, "login failed"},
      {std::nullopt, "login failed"},
  };
  for (const auto& c : cases) {
    if (c.answer)
      rpc.answer(*c.answer);
    else
      rpc.fail();
    run(state->sign_in("ada", "pw", ""));
    auto ev = drain();
    ASSERT_EQ(ev.size(), 1u) << c.text;
    EXPECT_EQ(ev[0], ClientEvent(Status{"", c.text, false}));
    EXPECT_FALSE(state->signed_in());
  }
}

// The caps are 64 bytes for the name, 256 for the password and 8 for the code. Each call exceeds
// one of them by a single byte, so each check is exercised alone.
TEST_F(AccountTest, FieldsOverTheirCapsAreNeverSent) {
  run(state->sign_in(std::string(65, 'u'), "pw", ""));
  run(state->sign_in("ada", SecretText(std::string(257, 'p')), ""));
  run(state->sign_in("ada", "pw", "123456789"));
  for (const auto& e : drain()) EXPECT_EQ(e, ClientEvent(Status{"", "login failed", false}));
  run(state->register_account(std::string(65, 'u'), "pw"));
  run(state->register_account("ada", SecretText(std::string(257, 'p'))));
  EXPECT_EQ(rpc.request_count(), 0u);
  // At the caps exactly the request goes out.
  rpc.fail();
  run(state->sign_in(std::string(64, 'u'), SecretText(std::string(256, 'p')), "12345678"));
  EXPECT_EQ(rpc.request_count(), 1u);
}

TEST_F(AccountTest, SuccessfulSignInReportsThenListsSavedDesks) {
  rpc.answer(Msg::LoginOk{B<32>("tok-1"), 1'900'000'000});
  // The second entry has an 11-digit id and a label that is not valid UTF-8, to reach the edge
  // cases of both conversions.
  rpc.answer(saved_conns({conn(471928530, "office", 17), conn(12'345'678'901ull, "bad \xff label")}));
  run(state->sign_in("ada", "pw", "123456"));
  auto ev = drain();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], ClientEvent(Status{"ada", std::nullopt, true}));
  auto* desks = ev[1].get_if<ClientEvent::SavedDesks>();
  ASSERT_TRUE(desks);
  ASSERT_EQ(desks->entries.size(), 2u);
  EXPECT_EQ(desks->entries[0], (SavedReriEntry{"471 928 530", "471928530", "office", 17}));
  // The grouped form keeps the last nine digits: 12345678901 becomes 345678901, shown as "345 678
  // 901". It cannot identify the entry, which is why the full decimal form travels beside it.
  EXPECT_EQ(desks->entries[1].reri_id, "345 678 901");
  EXPECT_EQ(desks->entries[1].reri_id_decimal, "12345678901");
  // The single bad byte becomes U+FFFD, which takes three bytes in UTF-8.
  EXPECT_EQ(desks->entries[1].label, "bad \xEF\xBF\xBD label");
  ASSERT_TRUE(state->session());
  EXPECT_EQ(state->session()->token.view(), "tok-1");
  EXPECT_EQ(state->session()->expires_at_unix, 1'900'000'000u);
  auto reqs = rpc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  ASSERT_TRUE(reqs[1].is<Msg::SavedConnList>());
  EXPECT_EQ(reqs[1].get_if<Msg::SavedConnList>()->token.text(), "tok-1");
}

// A failed list request does not undo the sign-in. It also sends no SavedDesks event, so a failure
// is not mistaken for an empty list.
TEST_F(AccountTest, SignInWhoseListRequestFailsReportsOnlyTheStatus) {
  rpc.answer(Msg::LoginOk{B<32>("tok"), 1});
  rpc.fail();
  run(state->sign_in("ada", "pw", ""));
  auto ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], ClientEvent(Status{"ada", std::nullopt, true}));
}

TEST_F(AccountTest, TotpProvisioningThenConfirmationUsesThePendingName) {
  // This answer takes the place of LoginOk: no session starts and no list request follows, so one
  // queued answer is enough.
  rpc.answer(Msg::TotpProvision{B<64>("JBFHX9CSUMMI2IFV"), B<256>("otpauth://totp/q:ada?secret=JBFHX9CSUMMI2IFV")});
  run(state->sign_in("ada", "pw", ""));
  auto ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], ClientEvent(ClientEvent::TotpEnrollmentStarted{"JBFHX9CSUMMI2IFV",
                                                                  "otpauth://totp/q:ada?secret=JBFHX9CSUMMI2IFV"}));
  EXPECT_EQ(state->pending_totp_username(), "ada");
  EXPECT_FALSE(state->signed_in());

  // A refused code keeps the pending name, so the user can try another code without starting the
  // enrolment again.
  rpc.answer(Msg::Rejected{RejectReason::RateLimited});
  run(state->confirm_totp("000000"));
  ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], ClientEvent(Status{"ada", "rate limited", false}));
  EXPECT_EQ(state->pending_totp_username(), "ada");  // still pending

  rpc.answer(Msg::Ack{});
  run(state->confirm_totp("123456"));
  ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  // Confirming completes the enrolment but opens no session: the last field stays false although
  // there is no error text.
  EXPECT_EQ(ev[0], ClientEvent(Status{"ada", std::nullopt, false}));
  EXPECT_FALSE(state->pending_totp_username());
  auto reqs = rpc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Index 0 is the login, 1 the refused code and 2 the accepted one.
  auto* verify = reqs[2].get_if<Msg::VerifyTotp>();
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->username.text(), "ada");
  EXPECT_EQ(verify->code.text(), "123456");
}

TEST_F(AccountTest, ProvisionedSecretIsDecodedLossily) {
  // Both strings end in a cut-off UTF-8 sequence. The two bytes E2 82 begin one three-byte
  // character, so they yield one replacement character and not two.
  rpc.answer(Msg::TotpProvision{B<64>("AB\xc3"), B<256>("uri\xe2\x82")});
  run(state->sign_in("ada", "pw", ""));
  auto ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], ClientEvent(ClientEvent::TotpEnrollmentStarted{"AB\xEF\xBF\xBD", "uri\xEF\xBF\xBD"}));
}

TEST_F(AccountTest, ConfirmWithoutPendingEnrolmentSendsNothing) {
  run(state->confirm_totp("123456"));
  auto ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], ClientEvent(Status{"", "login failed", false}));
  EXPECT_EQ(rpc.request_count(), 0u);
}

// The length check comes before sending, so the count stays at the one request from the sign-in.
// Unlike a confirmation with nothing pending, the event names the user.
TEST_F(AccountTest, ConfirmWithTooLongCodeReportsWithPendingName) {
  rpc.answer(Msg::TotpProvision{B<64>("S"), B<256>("U")});
  run(state->sign_in("ada", "pw", ""));
  drain();
  run(state->confirm_totp("123456789"));
  auto ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], ClientEvent(Status{"ada", "login failed", false}));
  EXPECT_EQ(rpc.request_count(), 1u);
}

TEST_F(AccountTest, SignOutWhileSignedOutStillReports) {
  // Both events are sent even with no session, so a listener can reset its status and list in
  // either case. Only the logout request is left out.
  run(state->sign_out());
  auto ev = drain();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], ClientEvent(Status{"", std::nullopt, false}));
  EXPECT_EQ(ev[1], ClientEvent(ClientEvent::SavedDesks{}));
  EXPECT_EQ(rpc.request_count(), 0u);
}

TEST_F(AccountTest, SignOutSendsLogoutAndForgetsEverything) {
  sign_in_ok("tok-9");
  // The session is dropped locally whether or not the logout exchange succeeds.
  rpc.fail();  // ignored
  run(state->sign_out());
  EXPECT_FALSE(state->signed_in());
  EXPECT_FALSE(state->pending_totp_username());
  auto reqs = rpc.requests();
  ASSERT_TRUE(reqs.back().is<Msg::Logout>());
  EXPECT_EQ(reqs.back().get_if<Msg::Logout>()->token.text(), "tok-9");
  auto ev = drain();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], ClientEvent(Status{"", std::nullopt, false}));
  EXPECT_EQ(ev[1], ClientEvent(ClientEvent::SavedDesks{}));
}

TEST_F(AccountTest, SaveReriParsesDigitsAndRefreshes) {
  sign_in_ok();
  rpc.answer(Msg::Ack{});
  rpc.answer(saved_conns({conn(471928530, "desk")}));
  run(state->save_reri("471 928 530", "desk"));
  auto reqs = rpc.requests();
  // Login and list come from sign_in_ok, then the add and the list that refreshes the entries.
  ASSERT_EQ(reqs.size(), 4u);
  auto* add = reqs[2].get_if<Msg::SavedConnAdd>();
  ASSERT_TRUE(add);
  EXPECT_EQ(add->reri_id.value, 471928530u);
  EXPECT_EQ(add->label.text(), "desk");
  EXPECT_TRUE(reqs[3].is<Msg::SavedConnList>());
  auto ev = drain();
  // The add has no event of its own; success shows only as the refreshed list.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].is<ClientEvent::SavedDesks>());
}

TEST_F(AccountTest, SavedEntriesRoundTripIdsOfTenDigitsAndMore) {
  sign_in_ok();
  rpc.answer(saved_conns({conn(98'765'432'109ull, "far")}));
  run(state->refresh_saved_desks());
  auto ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  const auto entry = ev[0].get_if<ClientEvent::SavedDesks>()->entries.at(0);
  rpc.answer(Msg::Ack{});
  rpc.answer(saved_conns({}));
  // Uses the decimal form because the grouped one drops digits beyond nine, and parsing it back
  // would name another id.
  run(state->forget_saved_reri(entry.reri_id_decimal));
  auto reqs = rpc.requests();
  // The delete is next to last, since a successful delete is followed by a list request.
  auto* del = reqs[reqs.size() - 2].get_if<Msg::SavedConnDelete>();
  ASSERT_TRUE(del);
  EXPECT_EQ(del->reri_id.value, 98'765'432'109ull);
}

TEST_F(AccountTest, SaveReriNeedsSessionDigitsAndShortLabel) {
  run(state->save_reri("471 928 530", "desk"));  // signed out
  sign_in_ok();
  // The baseline is taken after signing in, so the calls below fail on their arguments and not for
  // want of a session.
  const auto before = rpc.request_count();
  run(state->save_reri("no digits here", "desk"));
  run(state->save_reri("471928530", std::string(257, 'l')));
  run(state->forget_saved_reri("-"));
  EXPECT_EQ(rpc.request_count(), before);
  // Unlike a sign-in with bad fields, these operations give up without any event.
  EXPECT_TRUE(drain().empty());
}

TEST_F(AccountTest, NotAuthorizedSignsOutLocallyRateLimitedChangesNothing) {
  struct Op {
    const char* name;
    std::function<asio::awaitable<void>(AccountState&)> run;
  };
  const Op ops[] = {
      {"list", [](AccountState& s) { return s.refresh_saved_desks(); }},
      {"add", [](AccountState& s) { return s.save_reri("1", "x"); }},
      {"delete", [](AccountState& s) { return s.forget_saved_reri("1"); }},
      {"touch", [](AccountState& s) { return s.touch(qk_proto::ReriId{1}); }},
  };
  for (const auto& op : ops) {
    // Each round ends signed out, so the next operation needs a new session.
    sign_in_ok();
    rpc.answer(Msg::Rejected{RejectReason::RateLimited});
    run(op.run(*state));
    EXPECT_TRUE(state->signed_in()) << op.name;
    EXPECT_TRUE(drain().empty()) << op.name;

    // Here the refusal means the session is no longer accepted, so the state emits the same two
    // events as an explicit sign-out.
    rpc.answer(Msg::Rejected{RejectReason::NotAuthorized});
    run(op.run(*state));
    EXPECT_FALSE(state->signed_in()) << op.name;
    auto ev = drain();
    ASSERT_EQ(ev.size(), 2u) << op.name;
    EXPECT_EQ(ev[0], ClientEvent(Status{"", std::nullopt, false}));
    EXPECT_EQ(ev[1], ClientEvent(ClientEvent::SavedDesks{}));
  }
}

TEST_F(AccountTest, NewSignInReplacesTheSessionAndClearsPending) {
  // Leaves bob pending, so the later sign-in as ada has something to clear.
  rpc.answer(Msg::TotpProvision{B<64>("S"), B<256>("U")});
  run(state->sign_in("bob", "pw", ""));
  sign_in_ok("tok-2");
  EXPECT_FALSE(state->pending_totp_username());
  EXPECT_EQ(state->session()->username, "ada");
  EXPECT_EQ(state->session()->token.view(), "tok-2");
}

// Every account request gets one answer event, so the user interface can tell a request that
// waits for approval from a refused one.
TEST_F(AccountTest, RegisterAccountReportsTheAnswer) {
  using Opt = std::optional<std::string>;
  // Four answers serve six calls: the last two stop before the exchange, one for lack of a link
  // and one for the long name.
  rpc.answer(Msg::Ack{});
  run(state->register_account("ada", "pw"));
  rpc.answer(Msg::Rejected{RejectReason::Unavailable});
  run(state->register_account("ada", "pw"));
  rpc.answer(Msg::Rejected{RejectReason::LimitReached});
  run(state->register_account("ada", "pw"));
  rpc.fail();
  run(state->register_account("ada", "pw"));
  slot->clear();
  run(state->register_account("ada", "pw"));
  run(state->register_account(std::string(65, 'a'), "pw"));  // over the name cap: never sent
  const auto ev = drain();
  // The fourth field is true only for the accepted request. "Refused" covers a rejection and a
  // name over the cap, while "failed" means that no answer was obtained.
  const std::vector<ClientEvent> want{
      Status{"ada", Opt{}, false, true},
      Status{"ada", Opt{"account request refused"}, false, false},
      Status{"ada", Opt{"instance limit reached"}, false, false},
      Status{"ada", Opt{"account request failed"}, false, false},
      Status{"ada", Opt{"account request failed"}, false, false},
      Status{std::string(65, 'a'), Opt{"account request refused"}, false, false},
  };
  EXPECT_EQ(ev, want);
  auto reqs = rpc.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].get_if<Msg::CreateAccount>()->password.text(), "pw");
}

TEST(AccountHelpers, ParseReriIdDigits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> id;
  };
  // Digits are collected from anywhere in the text, so "a1b2c3" gives 123. The largest 64-bit
  // value, 18446744073709551615, is accepted; one more gives nullopt instead of wrapping to 0.
  const Case cases[] = {
      {"471 928 530", 471928530},
      {"001 234 567", 1234567},
      {"12345678901", 12345678901ull},
      {"a1b2c3", 123},
      {"", std::nullopt},
      {"no digits", std::nullopt},
      {"\xd9\xa1\xd9\xa2", std::nullopt},  // Arabic-Indic digits are not digits here
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reri_id_digits(c.text), c.id) << c.text;
}

TEST(AccountHelpers, WipeSecretFieldsClearsPasswordsCodesAndTokens) {
  Msg login = Msg::Login{B<64>("ada"), B<256>("pw"), B<8>("123456")};
  // Wipes inside the message itself and keeps its variant, so the username can still be read
  // afterwards.
  wipe_secret_fields(login);
  EXPECT_TRUE(login.get_if<Msg::Login>()->password.empty());
  EXPECT_TRUE(login.get_if<Msg::Login>()->totp_code.empty());
  EXPECT_EQ(login.get_if<Msg::Login>()->username.text(), "ada");
  Msg add = Msg::SavedConnAdd{B<32>("tok"), qk_proto::ReriId{1}, B<256>("l")};
  wipe_secret_fields(add);
  EXPECT_TRUE(add.get_if<Msg::SavedConnAdd>()->token.empty());
}

}  // namespace
}  // namespace qk_client_core
