// Unattended access: who qualifies, the credential check, and its wait.
#include <gtest/gtest.h>

#include <ostream>

#include <qk_crypto/password_hash.h>
#include <qk_crypto/totp.h>
#include <qk_runtime/log.h>

#include "host/admission/authorize_harness.h"
#include "host/admission/authorize_viewer_internal.h"
#include "qk_client_core/settings/settings_whitelist.h"

namespace qk_client_core::host::testing {
namespace {

using qk_client_core::testing::advance_when_parked;
using qk_client_core::testing::eventually;
using qk_client_core::testing::PinExchangeResult;
using qk_client_core::testing::run_on;

// Checks how a host decides to admit a viewer without an operator's consent. Two tests call the
// address and password checks directly. The others start a host in AuthorizeHarness and run a
// coroutine on its io context that plays both the verified viewer and the operator. Settings go
// into the harness before start_host, the host is left to reach its wait, and then a proof, an
// answer, a command or a clock step ends that wait. The clock is manual, so timeouts and code
// steps move only when a test advances it. Results are read from the viewer's messages, the
// session result, client events, shared state and log records.
constexpr std::string_view PASSWORD = "correct horse battery";

// Argon2id of PASSWORD with small parameters (1 MiB, one pass): the verifier
// takes the parameters from the string itself, and the tests stay fast.
const std::string& stored_phc() {
  // Built on the first call and returned by reference, so callers share one string whatever the
  // order in which globals are initialised. Salt and digest belong to PASSWORD, so changing that
  // constant means replacing this string too.
  static const std::string phc =
      "$argon2id$v=19$m=1024,t=1,p=1$cXVlbG1hcmt0ZXN0c2FsdA$3l4BvPJIGIhdKa2qsBBJasgHxbLUzb0L+YEmg339YQI";
  return phc;
}

const std::vector<std::uint8_t>& totp_secret_bytes() {
  // Both code_now and the settings in run_proofs take this secret, which is what makes the
  // viewer's code and the host's expected code agree.
  static const std::vector<std::uint8_t> secret{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  return secret;
}

// The time comes from the harness clock, not the system's. A code therefore stays the same until a
// test advances the clock into another step.
std::string code_now(const qk_runtime::ManualClock& clock) {
  auto totp = qk_crypto::build_totp(totp_secret_bytes());
  return totp->code_at(static_cast<std::uint64_t>(clock.unix_seconds()));
}

// Starts from enabled settings with a stored password and replaces only the list. The blank flag
// is worked out from the text because a parsed list cannot tell "" from "nobody": neither yields
// an entry, yet the first must admit everyone and the second no one. Spaces and tabs count as
// blank, so "  " finds no other character and sets the flag.
UnattendedSettings with_list(std::string_view text) {
  UnattendedSettings u = open_unattended(stored_phc());
  u.allowed_addresses = parse_ip_whitelist(text);
  u.allow_list_blank = text.find_first_not_of(" \t") == std::string_view::npos;
  return u;
}

// ---- the allow-list ------------------------------------------------------------------

TEST(UnattendedAllowList, AddressMatching) {
  struct Row {
    const char* list;
    const char* remote;
    bool relay_path;
    bool allowed;
  };
  const Row rows[] = {
      {"", "192.168.1.5", false, true},  // a blank list admits everyone
      {"  ", "::1", false, true},
      {"", "10.1.2.3", true, true},  // also on the relay path
      {"10.0.0.0/8", "10.1.2.3", false, true},
      {"10.0.0.0/8", "192.168.1.5", false, false},
      {"10.0.0.0/8", "10.1.2.3", true, false},  // the relay's address proves nothing
      {"10.9.9.9/8", "10.1.2.3", false, true},  // host bits of the entry play no part
      {"10.0.0.0/9", "10.128.0.1", false, false},
      {"10.0.0.0/9", "10.127.255.255", false, true},
      {"0.0.0.0/0", "203.0.113.7", false, true},
      {"0.0.0.0/0", "::1", false, false},  // families never cross
      {"192.168.1.5/32", "192.168.1.5", false, true},
      {"192.168.1.5/32", "192.168.1.6", false, false},
      {"192.168.1.5", "192.168.1.5", false, true},
      {"192.168.1.5", "::ffff:192.168.1.5", false, false},
      {"::1", "::1", false, true},
      {"::1", "127.0.0.1", false, false},
      {"garbage, also-garbage", "10.1.2.3", false, false},  // text without a valid entry admits none
      {"garbage, 10.0.0.0/8", "10.1.2.3", false, true},
      {"172.16.0.1, 10.0.0.0/8", "10.1.2.3", false, true},  // entries tried in order
  };
  for (const auto& row : rows) {
    // Names the row in a failure message, since every row fails at the same source line.
    SCOPED_TRACE(std::string(row.list) + " vs " + row.remote + (row.relay_path ? " (relay)" : ""));
    const auto u = with_list(row.list);
    EXPECT_EQ(detail::address_allowed(u.allowed_addresses, u.allow_list_blank, asio::ip::make_address(row.remote),
                                      row.relay_path),
              row.allowed);
  }
}

// A missing, empty or malformed stored hash must give a plain refusal, even with the right
// password offered. The trailing-space case shows that input is compared exactly, without
// trimming.
TEST(UnattendedPassword, OnlyAStoredMatchingPasswordPasses) {
  const std::optional<std::string> none;
  EXPECT_FALSE(check_unattended_password(none, SecretText(std::string(PASSWORD))));
  EXPECT_FALSE(check_unattended_password(std::string(), SecretText(std::string(PASSWORD))));
  EXPECT_FALSE(check_unattended_password(std::string("$argon2id$v=19$garbage"), SecretText(std::string(PASSWORD))));
  EXPECT_FALSE(check_unattended_password(stored_phc(), SecretText(std::string(PASSWORD) + " ")));
  EXPECT_FALSE(check_unattended_password(stored_phc(), SecretText("")));
  EXPECT_TRUE(check_unattended_password(stored_phc(), SecretText(std::string(PASSWORD))));
  // The parameters are the string's own: the same hash under other parameters fails.
  std::string other = stored_phc();
  // Only the pass count changes, while salt and digest stay as they were. Verification then
  // derives with two passes and gets a digest that differs from the stored one.
  other.replace(other.find("t=1"), 3, "t=2");
  EXPECT_FALSE(check_unattended_password(other, SecretText(std::string(PASSWORD))));
}

// ---- which path a verified viewer takes ---------------------------------------------------

struct PathCase {
  const char* name;
  // These settings are stored in the host before it starts. The unattended field is the expected
  // path: true means the viewer is asked for credentials, false means the operator is asked for
  // consent.
  UnattendedSettings settings;
  bool relay_path;
  bool unattended;
};
// GoogleTest prints a parameter through this operator; without it a failure would show the
// struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }

class UnattendedPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(UnattendedPath, VerifiedViewerIsAskedForCredentialsOrConsent) {
  const auto& param = GetParam();
  AuthorizeHarness h;
  // Set before start_host, so the host already has them when it picks the path for this viewer.
  h.shared.unattended->set(param.settings);
  h.start_host({.relay_path = param.relay_path});
  ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
    auto viewer = co_await h.verified_viewer();
    if (param.unattended) {
      auto asked = co_await viewer->read();
      const auto* required = asked.get<ControlMessage::UnattendedAuthRequired>();
      // Checks inside the coroutines use EXPECT, followed by a guard or co_return where a value is
      // needed. The ASSERT macros contain a plain return, which a coroutine does not allow.
      EXPECT_NE(required, nullptr);
      if (required != nullptr) {
        EXPECT_EQ(required->totp_required, param.settings.require_2fa);
      }
    }
    // Events are drained only once the host is waiting, so a consent request it raises on the way
    // there is already in the queue.
    EXPECT_TRUE(co_await h.host_parked());
    const auto events = h.drain_events();
    // The two paths exclude each other: a consent event must appear exactly when no credentials
    // were asked for.
    EXPECT_EQ(AuthorizeHarness::find_event<ClientEvent::ConsentRequested>(events) != nullptr, !param.unattended);
    // The operator stops it either way.
    EXPECT_TRUE(h.commands_tx.try_send(HostCommand{HostCommand::StopSession{}}));
    auto denied = co_await viewer->read();
    EXPECT_TRUE(denied.is<ControlMessage::SessionDenied>());
    // The manual clock stands still by itself, so after a denial it has to be stepped on before
    // the host's outcome is awaited.
    EXPECT_TRUE(co_await advance_when_parked(h.clock, 100ms));
    auto result = co_await h.host_outcome();
    if (!result) co_return;
    // The same stop command is reported differently by path: a failed unattended attempt on one, a
    // refusal on the other.
    EXPECT_EQ(result->outcome, param.unattended ? SessionOutcome::UnattendedFailed : SessionOutcome::Refused);
  }()));
}

// List and password stay acceptable, so the enabled flag alone must send the viewer to the
// operator.
UnattendedSettings disabled() {
  auto u = with_list("");
  u.enabled = false;
  return u;
}
// Enabled and with a blank list, so the missing password alone rules out the unattended path.
UnattendedSettings no_password() {
  auto u = with_list("");
  u.password_phc.reset();
  return u;
}
// Sets the flag without adding a code secret. That is enough for the path cases, which stop at the
// request and check only that it announces the second factor.
UnattendedSettings with_2fa(std::string_view list) {
  auto u = with_list(list);
  u.require_2fa = true;
  return u;
}

INSTANTIATE_TEST_SUITE_P(Cases, UnattendedPath,
                         ::testing::Values(PathCase{"EmptyList", with_list(""), false, true},
                                           PathCase{"EmptyListOnRelay", with_2fa(""), true, true},
                                           PathCase{"MatchingNet", with_list("127.0.0.0/8"), false, true},
                                           PathCase{"MatchingNetOnRelay", with_list("127.0.0.0/8"), true, false},
                                           PathCase{"OtherNet", with_list("10.0.0.0/8"), false, false},
                                           PathCase{"NoValidEntry", with_list("nobody"), false, false},
                                           PathCase{"Disabled", disabled(), false, false},
                                           PathCase{"NoPassword", no_password(), false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the credential check ---------------------------------------------------------------

struct ProofRow {
  // Rows are filled by position, so reordering these fields changes the meaning of the tables
  // below. Trailing defaults may be left out: an accepted row usually stops after the accepted
  // flag.
  const char* name;
  bool require_2fa;
  std::string password;
  // None sends no code, Current computes one from the clock, Junk sends a fixed wrong one, and
  // Previous repeats the code last sent by an earlier row of the same run.
  enum Code { None, Current, Junk, Previous } code;
  bool accepted;
  bool secret_present = true;
  std::chrono::seconds advance_before{0};
  // What the refusal's log line says failed; none for an accepted row.
  const char* failed_proof = nullptr;
};

// One session per row, on one host: the last accepted step carries over.
void run_proofs(const std::vector<ProofRow>& rows) {
  AuthorizeHarness h;
  // Lives across all rows, so records pile up; each row remembers where its own begin.
  qk_runtime::log::ScopedCapture cap;
  // What an earlier attended session without control would leave.
  h.shared.control_allowed->store(0);
  std::string previous_code;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Must come before the code is computed, so that a Current code belongs to the step the host
    // will check it in.
    h.clock.advance(row.advance_before);
    auto u = with_list("");
    u.require_2fa = row.require_2fa;
    // Accepted rows expect an UnattendedSessionStarted event further down.
    u.notify = true;
    if (row.secret_present) u.totp_secret = qk_crypto::SecretBytes(totp_secret_bytes());
    // Replaces the settings for this row but carries the last spent step over. Copying u alone
    // would wipe it, and a repeated code would look unused to the host.
    h.shared.unattended->with([&](UnattendedSettings& s) {
      const auto last = s.last_totp_step;
      s = u;
      s.last_totp_step = last;
    });
    // Status and events are cleared so that nothing from the row before is taken for this row's
    // result.
    h.status = SessionStatus{.role = HOST_SESSION_ROLE};
    h.drain_events();
    std::optional<std::string> code;
    switch (row.code) {
      case ProofRow::None:
        break;
      case ProofRow::Current:
        code = code_now(h.clock);
        break;
      case ProofRow::Junk:
        code = "000000";
        break;
      case ProofRow::Previous:
        code = previous_code;
        break;
    }
    // Kept for a later Previous row. A Previous row stores the same value again, so it could be
    // repeated further.
    if (code) previous_code = *code;
    const std::size_t logged_before = cap.sink().records().size();
    h.start_host();
    ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
      auto viewer = co_await h.verified_viewer();
      auto asked = co_await viewer->read();
      EXPECT_TRUE(asked.is<ControlMessage::UnattendedAuthRequired>());
      EXPECT_TRUE(co_await viewer->send_proof(row.password, code));
      auto answer = co_await viewer->read();
      if (row.accepted) {
        const auto* accepted = answer.get<ControlMessage::SessionAccepted>();
        EXPECT_NE(accepted, nullptr);
        if (accepted != nullptr) {
          // control_allowed was set to 0 before the first row, so a grant here cannot come from
          // that leftover value.
          EXPECT_TRUE(accepted->granted.control) << "proven credentials grant control";
        }
      } else {
        EXPECT_TRUE(answer.is<ControlMessage::SessionDenied>());
        EXPECT_TRUE(co_await advance_when_parked(h.clock, 100ms));
      }
      auto result = co_await h.host_outcome();
      if (!result) co_return;
      EXPECT_EQ(result->accepted.has_value(), row.accepted);
      if (result->accepted) {
        EXPECT_TRUE(result->accepted->unattended);
      } else {
        EXPECT_EQ(result->outcome, SessionOutcome::UnattendedFailed);
      }
    }()));
    const auto events = h.drain_events();
    const auto* started = AuthorizeHarness::find_event<ClientEvent::UnattendedSessionStarted>(events);
    EXPECT_EQ(started != nullptr, row.accepted);
    if (started != nullptr) {
      EXPECT_EQ(*started, (ClientEvent::UnattendedSessionStarted{"Ada's laptop", "000 002 002"}));
    }
    // A right code is spent even when the password was wrong.
    if (row.require_2fa && row.code == ProofRow::Current && row.secret_present) {
      // Whole division gives the step number: with 30-second steps, second 1000 falls in step 33.
      // Rows without a code secret are left out, as there is nothing to match the code against.
      const auto step = static_cast<std::uint64_t>(h.clock.unix_seconds()) / qk_crypto::TOTP_STEP_SECONDS;
      EXPECT_EQ(h.shared.unattended->get().last_totp_step, std::optional<std::uint64_t>(step));
    }
    // The refusal keeps its line and says which proof failed.
    const auto records = cap.sink().records();
    // Only records added since this row began are searched, so an earlier row's refusal is not
    // counted again. The match is on the exact message text.
    std::vector<qk_runtime::log::CapturedRecord> refusals;
    for (std::size_t i = logged_before; i < records.size(); ++i) {
      if (records[i].message == "consent denied (or timed out) — rejecting session") refusals.push_back(records[i]);
    }
    if (row.accepted) {
      EXPECT_TRUE(refusals.empty());
    } else {
      // ASSERT rather than EXPECT, because the lines below index the first element.
      ASSERT_EQ(refusals.size(), 1u);
      EXPECT_EQ(refusals[0].level, qk_runtime::log::Level::Info);
      EXPECT_EQ(refusals[0].target, "qk_client_core::host");
      EXPECT_EQ(refusals[0].raw_field("failed_proof"), std::optional<std::string>(row.failed_proof));
    }
    // Goes through the records of earlier rows as well, looking for this row's password and code
    // in the full formatted line, fields included.
    for (const auto& record : records) {
      // The QUIC library's own lines are packet traces in hex, which can hold "000000" by
      // chance; it never sees the proof, which travels inside the encrypted stream.
      if (record.target == "ngtcp2") continue;
      EXPECT_EQ(record.line.find(row.password), std::string::npos) << record.line;
      if (code) {
        EXPECT_EQ(record.line.find(*code), std::string::npos) << record.line;
      }
    }
  }
}

// With the second factor off, a wrong code beside the right password must not matter.
TEST(UnattendedProof, PasswordAloneDecidesWithoutASecondFactor) {
  run_proofs({
      {"wrong password", false, "wrong horse", ProofRow::None, false, true, 0s, "password"},
      {"right password, code ignored", false, std::string(PASSWORD), ProofRow::Junk, true},
  });
}

// A right password is not enough when the code is absent or the host has no secret to check it
// with. The last row expects both proofs to be named, so the code must be checked even after the
// password has failed.
TEST(UnattendedProof, SecondFactorMissing) {
  run_proofs({
      {"no code", true, std::string(PASSWORD), ProofRow::None, false, true, 0s, "code"},
      {"no code secret", true, std::string(PASSWORD), ProofRow::Current, false, false, 0s, "code"},
      {"wrong password, wrong code", true, "wrong horse", ProofRow::Junk, false, true, 0s, "password and code"},
  });
}

// Say the first row runs in step N: its password is wrong, but its code is right and N is recorded
// as spent. The second row sends the same code with the clock still in that step, so only the
// spending can refuse it. The third moves 30 seconds on to N+1, where a fresh code passes.
TEST(UnattendedProof, SecondFactorIsSpentOnce) {
  run_proofs({
      {"wrong password, right code", true, "wrong horse", ProofRow::Current, false, true, 0s, "password"},
      {"that code again", true, std::string(PASSWORD), ProofRow::Previous, false, true, 0s, "code"},
      {"both right, next step", true, std::string(PASSWORD), ProofRow::Current, true, true, 30s},
  });
}

// ---- the unattended wait ----------------------------------------------------------------

struct WaitCase {
  const char* name;
  enum Action { Timeout, StopCommand, OtherMessage, ViewerFinishes, OperatorDenies, ConsentClosed } action;
};
std::ostream& operator<<(std::ostream& os, const WaitCase& c) { return os << c.name; }

class UnattendedWait : public ::testing::TestWithParam<WaitCase> {};

// Each action strikes while the host waits for the proof. Whatever ends the wait, the viewer must
// see the same denial and close reason, and the host must report the same outcome.
TEST_P(UnattendedWait, EveryOtherEndingFailsTheAttempt) {
  const auto& param = GetParam();
  AuthorizeHarness h;
  h.shared.unattended->set(with_list(""));
  h.start_host();
  ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
    auto viewer = co_await h.verified_viewer();
    EXPECT_TRUE((co_await viewer->read()).is<ControlMessage::UnattendedAuthRequired>());
    EXPECT_TRUE(co_await h.host_parked());
    switch (param.action) {
      case WaitCase::Timeout:
        h.clock.advance(29s);
        // Lets the host react to the 29 seconds before checking that it is still waiting; the next
        // second completes the 30-second limit.
        EXPECT_TRUE(co_await h.host_parked());
        EXPECT_FALSE(h.host_done());
        h.clock.advance(1s);
        break;
      case WaitCase::StopCommand:
        EXPECT_TRUE(h.commands_tx.try_send(HostCommand{HostCommand::StopSession{}}));
        break;
      case WaitCase::OtherMessage:
        EXPECT_TRUE(co_await viewer->send_quality_report());
        break;
      case WaitCase::ViewerFinishes:
        EXPECT_TRUE(viewer->finish());
        break;
      case WaitCase::OperatorDenies:
        // The second argument offers control, which must count for nothing when the first one
        // denies.
        EXPECT_TRUE(h.consent_tx.try_send(h.answer(false, true)));
        break;
      case WaitCase::ConsentClosed:
        // Destroys the sender, so the host finds the consent channel closed instead of receiving
        // an answer.
        h.consent_tx.reset();
        break;
    }
    auto denied = co_await viewer->read();
    EXPECT_TRUE(denied.is<ControlMessage::SessionDenied>());
    EXPECT_TRUE(co_await advance_when_parked(h.clock, 100ms));
    EXPECT_EQ((co_await viewer->closed()).reason, "denied");
    auto result = co_await h.host_outcome();
    if (!result) co_return;
    EXPECT_EQ(result->outcome, SessionOutcome::UnattendedFailed);
  }()));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnattendedWait,
                         ::testing::Values(WaitCase{"Timeout", WaitCase::Timeout},
                                           WaitCase{"StopCommand", WaitCase::StopCommand},
                                           WaitCase{"OtherMessage", WaitCase::OtherMessage},
                                           WaitCase{"ViewerFinishes", WaitCase::ViewerFinishes},
                                           WaitCase{"OperatorDenies", WaitCase::OperatorDenies},
                                           WaitCase{"ConsentClosed", WaitCase::ConsentClosed}),
                         [](const auto& info) { return std::string(info.param.name); });

// The operator can let the viewer in while the host still waits for a proof. Control starts at 0
// and the answer grants it, so the final 1 must come from that answer.
TEST(UnattendedWait, OperatorAllowingDecidesControlAndLeavesTheStreamIntact) {
  AuthorizeHarness h;
  auto u = with_list("");
  u.notify = true;
  h.shared.unattended->set(u);
  h.shared.control_allowed->store(0);
  h.start_host();
  ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
    auto viewer = co_await h.verified_viewer();
    EXPECT_TRUE((co_await viewer->read()).is<ControlMessage::UnattendedAuthRequired>());
    EXPECT_TRUE(co_await h.host_parked());
    EXPECT_TRUE(h.consent_tx.try_send(h.answer(true, true)));
    auto answer = co_await viewer->read();
    const auto* accepted = answer.get<ControlMessage::SessionAccepted>();
    EXPECT_NE(accepted, nullptr);
    if (accepted == nullptr) co_return;
    EXPECT_TRUE(accepted->granted.control);
    auto result = co_await h.host_outcome();
    if (!result) co_return;
    EXPECT_TRUE(result->accepted.has_value());
    if (!(result->accepted.has_value())) co_return;
    EXPECT_TRUE(result->accepted->unattended);
    // Nothing is left reading the control stream: the next message is the host's to read.
    EXPECT_TRUE(co_await viewer->send_quality_report());
    // If the abandoned wait for a proof still had a read pending on this stream, it could swallow
    // the report and this read would not get it.
    auto next = co_await qk_transport::framing::read_control_frame(h.host_control().recv);
    // Both layers are checked, the read itself and the frame inside it, before the double
    // dereference below.
    EXPECT_TRUE(next && *next);
    if (!(next && *next)) co_return;
    EXPECT_TRUE(std::holds_alternative<ControlMessage::QualityReport>((**next).value));
  }()));
  EXPECT_EQ(h.shared.control_allowed->load(), 1) << "the session's control right follows the answer";
  EXPECT_NE(AuthorizeHarness::find_event<ClientEvent::UnattendedSessionStarted>(h.drain_events()), nullptr);
}

// No request is shown during an unattended attempt: an operator's answer
// given for an earlier request does not admit the viewer without credentials.
TEST(UnattendedWait, AnAnswerForAnotherRequestDoesNotAdmit) {
  AuthorizeHarness h;
  h.shared.unattended->set(with_list(""));
  h.shared.control_allowed->store(0);
  h.start_host();
  ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
    auto viewer = co_await h.verified_viewer();
    EXPECT_TRUE((co_await viewer->read()).is<ControlMessage::UnattendedAuthRequired>());
    EXPECT_TRUE(co_await h.host_parked());
    // Read once the host is waiting, so it is the number current for this attempt; one less can
    // only belong to another request.
    const std::uint64_t current = h.shared.last_request_number->load();
    EXPECT_TRUE(h.consent_tx.try_send(ConsentDecision{true, true, current - 1}));
    // An empty queue proves the host took the answer. Without this, the checks that it is still
    // waiting could pass merely because the answer had not been read yet.
    EXPECT_TRUE(co_await eventually([&] { return h.consent_rx.size() == 0; }));
    EXPECT_TRUE(co_await h.host_parked());
    EXPECT_FALSE(h.host_done());
    h.clock.advance(30s);
    EXPECT_TRUE((co_await viewer->read()).is<ControlMessage::SessionDenied>());
    EXPECT_TRUE(co_await advance_when_parked(h.clock, 100ms));
    auto result = co_await h.host_outcome();
    if (!result) co_return;
    EXPECT_EQ(result->outcome, SessionOutcome::UnattendedFailed);
  }()));
  // The stale answer offered control as well, and that part must be ignored too.
  EXPECT_EQ(h.shared.control_allowed->load(), 0);
}

// An attended session's control choice is its own: the session is granted what the
// operator chose, and a later unattended session on the same host, admitted by its
// password, has control whatever that choice was.
TEST(UnattendedProof, AnAttendedChoiceDoesNotCarryOverToALaterUnattendedSession) {
  for (const bool allow_control : {false, true}) {
    SCOPED_TRACE(allow_control ? "allow with control" : "allow without control");
    AuthorizeHarness h;
    // Starts at the opposite of what the operator will choose, so the value checked after the
    // session must have been written by it.
    h.shared.control_allowed->store(allow_control ? 0 : 1);
    // Unattended settings have not been set yet, so this first session goes to the operator for
    // consent.
    h.start_host();
    ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
      auto viewer = co_await h.verified_viewer();
      EXPECT_TRUE(co_await h.host_parked());
      EXPECT_TRUE(h.consent_tx.try_send(h.answer(true, allow_control)));
      auto first = co_await viewer->read();
      const auto* accepted = first.get<ControlMessage::SessionAccepted>();
      EXPECT_TRUE(accepted != nullptr && accepted->granted.control == allow_control);
      auto result = co_await h.host_result();
      EXPECT_TRUE(result && result->accepted && result->accepted->granted.control == allow_control);
    }()));
    EXPECT_EQ(h.shared.control_allowed->load(), allow_control ? 1 : 0) << "the attended session's own right";

    // Switched on between the two sessions, so the second viewer on the same host is asked for
    // credentials.
    h.shared.unattended->set(with_list(""));
    h.status = SessionStatus{.role = HOST_SESSION_ROLE};
    h.start_host();
    ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
      auto viewer = co_await h.verified_viewer();
      EXPECT_TRUE((co_await viewer->read()).is<ControlMessage::UnattendedAuthRequired>());
      EXPECT_TRUE(co_await viewer->send_proof(std::string(PASSWORD), std::nullopt));
      auto answer = co_await viewer->read();
      const auto* accepted = answer.get<ControlMessage::SessionAccepted>();
      EXPECT_NE(accepted, nullptr);
      if (accepted != nullptr) {
        EXPECT_TRUE(accepted->granted.control);
      }
      auto result = co_await h.host_result();
      EXPECT_TRUE(result && result->accepted && result->accepted->unattended && result->accepted->granted.control);
    }()));
    // The pass without control is the telling one: the first session left 0 here, and the
    // password-proven session has to raise it to 1.
    EXPECT_EQ(h.shared.control_allowed->load(), 1) << "the streaming reads the unattended session's right";
  }
}

}  // namespace
}  // namespace qk_client_core::host::testing
