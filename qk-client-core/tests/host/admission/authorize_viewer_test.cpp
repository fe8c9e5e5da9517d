// The PIN exchange, the consent path and the host commands during its wait.
#include <gtest/gtest.h>

#include <ostream>

#include <qk_runtime/log.h>

#include "host/admission/authorize_harness.h"

namespace qk_client_core::host::testing {
namespace {

using qk_client_core::testing::advance_when_parked;
using qk_client_core::testing::eventually;
using qk_client_core::testing::PinExchangeResult;
using qk_client_core::testing::run_on;
using qk_runtime::log::Level;
using Kind = qk_transport::quic::ConnectionError::Kind;

// Both the checks that a line was logged and the check that one was not use this target. A check
// for absence would pass for nothing if the target were wrong, so the timeout test below, which
// expects the same "PIN verified" text under the same target, backs up the wrong-PIN test.
constexpr std::string_view AUTHORIZE_TARGET = "qk_client_core::host";

// Looks at the first SessionEnded in the list, so a list with no such event gives false, as does
// one whose first end has another reason. Draining empties the channel: a test that drains during
// the wait has to call this on a later drain, which holds what came after.
bool ended_denied(const std::vector<ClientEvent>& events) {
  const auto* ended = AuthorizeHarness::find_event<ClientEvent::SessionEnded>(events);
  return ended != nullptr && ended->reason == SessionEndReason::Denied;
}

// Follows a refused PIN in the order the viewer sees it: the denial message, the end of the host's
// sending side, a pause on the clock, and then the close of the connection. The outcome is
// PinFailed here, while a broken or abandoned exchange in the tests below gives Refused.
TEST(AuthorizeViewer, WrongPinIsDeniedAfterTheWaitAndTheHostNeverConfirms) {
  AuthorizeHarness h;
  // Capturing starts before the host does, so the absence check at the end covers the whole
  // attempt.
  qk_runtime::log::ScopedCapture cap;
  h.start_host();
  // The lambda's closure is a temporary that holds the references the coroutine uses. It lives
  // until the end of this statement, and run_on drives the coroutine inside it, so the references
  // stay valid. ASSERT macros contain a plain return, which a coroutine may not have; checks
  // inside therefore use EXPECT, followed by co_return where going on would dereference nothing.
  ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
    auto viewer = h.make_viewer();
    // Differs from HOST_PIN in the last digit, 9 for 8, so it is well formed and fails on its
    // value alone.
    auto pin = co_await h.connect_and_verify(*viewer, "12345679");
    // Instead of its own PakeConfirm the host answers with SessionDenied.
    EXPECT_EQ(pin.step, PinExchangeResult::Step::Other) << to_string(pin.step) << " " << pin.error;
    EXPECT_TRUE(pin.got_host_message);
    EXPECT_TRUE(pin.reply.has_value());
    if (!(pin.reply.has_value())) co_return;
    const auto* denied = std::get_if<ControlMessage::SessionDenied>(&pin.reply->value);
    EXPECT_NE(denied, nullptr);
    if (denied == nullptr) co_return;
    EXPECT_EQ(denied->reason, qk_proto::RejectReason::Unavailable);
    // The sending side is finished before the wait, and the close comes only after it.
    auto after = co_await viewer->read();
    EXPECT_TRUE(after.ended);
    // The manual clock has not moved since the denial was sent, so the pause cannot have run out
    // and the connection must still be open.
    EXPECT_FALSE(viewer->connection().close_reason().has_value());
    EXPECT_FALSE(h.host_done());
    // Time has to move after the host has begun its sleep; an advance made earlier would not count
    // towards the 100 ms and the close would never come.
    EXPECT_TRUE(co_await advance_when_parked(h.clock, 100ms));
    auto closed = co_await viewer->closed();
    EXPECT_EQ(closed.kind, Kind::ClosedByPeer);
    EXPECT_EQ(closed.reason, "denied");
    auto result = co_await h.host_outcome();
    // host_outcome has already failed the test with the host's error when it returns nothing, so
    // leaving quietly here loses no report.
    if (!result) co_return;
    EXPECT_FALSE(result->accepted);
    EXPECT_EQ(result->outcome, SessionOutcome::PinFailed);
  }()));
  EXPECT_TRUE(ended_denied(h.drain_events()));
  EXPECT_FALSE(cap.sink().contains(Level::Info, AUTHORIZE_TARGET,
                                   "PIN verified (SPAKE2 confirmation bound to this TLS session)"));
}

// What the viewer does instead of the PIN exchange, and how the host ends it.
struct ProtocolCase {
  const char* name;
  // The first two break the exchange before the viewer's first message, ReportInsteadOfConfirm
  // breaks it where the confirmation is due, and the two Finish scripts end the stream cleanly at
  // one of those same points.
  enum Script { ProofFirst, EndSessionFirst, ReportInsteadOfConfirm, FinishBeforeFirst, FinishBeforeConfirm } script;
  const char* close_reason;  // nullptr: the host closes nothing
};
// Lets gtest print a failing parameter by its name; without it the struct would be shown as raw
// bytes.
std::ostream& operator<<(std::ostream& os, const ProtocolCase& c) { return os << c.name; }

class AuthorizeProtocol : public ::testing::TestWithParam<ProtocolCase> {};

// Neither a message out of turn nor an early end of the stream says anything about the PIN, so the
// outcome must be Refused and not PinFailed. The two differ in the close: a wrong message makes
// the host close with a reason, while a clean end leaves the connection open.
TEST_P(AuthorizeProtocol, UnexpectedMessagesAndEndsAreRefusalsNotPinFailures) {
  const auto& param = GetParam();
  AuthorizeHarness h;
  h.start_host();
  ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
    auto viewer = h.make_viewer();
    // Stops after opening the control stream, unlike connect_and_verify, so that the script
    // decides what the first message is.
    EXPECT_TRUE(co_await h.connect(*viewer));
    switch (param.script) {
      case ProtocolCase::ProofFirst: {
        std::optional<std::string> code = "123456";
        EXPECT_TRUE(co_await viewer->send_proof("secret", std::move(code)));
        break;
      }
      case ProtocolCase::EndSessionFirst:
        EXPECT_TRUE(co_await viewer->send_end_session());
        break;
      case ProtocolCase::ReportInsteadOfConfirm: {
        // Uses the right PIN and completes the first round, which leaves the host waiting for the
        // viewer's confirmation. What follows is then refused for its kind and not for a bad PIN.
        auto first = co_await viewer->pin_first_round(HOST_PIN);
        EXPECT_TRUE(first.got_host_message);
        EXPECT_TRUE(co_await viewer->send_quality_report());
        break;
      }
      case ProtocolCase::FinishBeforeFirst: {
        // A frame's length cut short would be an error; an empty stream is a clean end.
        EXPECT_TRUE(viewer->finish());
        break;
      }
      case ProtocolCase::FinishBeforeConfirm: {
        auto first = co_await viewer->pin_first_round(HOST_PIN);
        EXPECT_TRUE(first.got_host_message);
        EXPECT_TRUE(viewer->finish());
        break;
      }
    }
    // No case moves the clock, so a host that slept before giving its verdict would never finish
    // here.
    auto result = co_await h.host_outcome();
    if (!result) co_return;
    EXPECT_FALSE(result->accepted);
    EXPECT_EQ(result->outcome, SessionOutcome::Refused);
    if (param.close_reason != nullptr) {
      auto closed = co_await viewer->closed();
      EXPECT_EQ(closed.kind, Kind::ClosedByPeer);
      EXPECT_EQ(closed.reason, param.close_reason);
    } else {
      // Asked of the host's own handle, which the harness keeps after the host task has returned.
      // An empty reason means that neither side has closed the connection.
      EXPECT_FALSE(h.host_connection().close_reason().has_value());
    }
  }()));
  EXPECT_TRUE(ended_denied(h.drain_events()));
}

// The last argument turns the case name into the test's suffix, as in ".../ProofFirst". gtest
// accepts letters, digits and underscores there, and the names must differ within the suite.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthorizeProtocol,
    ::testing::Values(ProtocolCase{"ProofFirst", ProtocolCase::ProofFirst, "protocol error"},
                      ProtocolCase{"EndSessionFirst", ProtocolCase::EndSessionFirst, "protocol error"},
                      ProtocolCase{"ReportInsteadOfConfirm", ProtocolCase::ReportInsteadOfConfirm, "protocol error"},
                      ProtocolCase{"FinishBeforeFirst", ProtocolCase::FinishBeforeFirst, nullptr},
                      ProtocolCase{"FinishBeforeConfirm", ProtocolCase::FinishBeforeConfirm, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The viewer has 10 s for its two messages together (the session counts them
// from its dial): one stalled dial holds every viewer waiting behind it that
// long at most.
TEST(AuthorizeViewer, ASilentViewerIsRefusedTenSecondsIntoTheExchangeAtEitherRead) {
  // Each pass builds a new harness, because the clock, the connection and the events of the first
  // pass are used up by its refusal.
  for (const bool first_round : {false, true}) {
    SCOPED_TRACE(std::string(first_round ? "silent before its confirmation" : "silent inside its first frame"));
    AuthorizeHarness h;
    h.start_host();
    ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
      auto viewer = h.make_viewer();
      EXPECT_TRUE(co_await h.connect(*viewer));
      if (first_round) {
        // The first message was read with the clock still at its start, so the whole 10 s are left
        // when the host begins to wait for the confirmation.
        auto first = co_await viewer->pin_first_round(HOST_PIN);
        EXPECT_TRUE(first.got_host_message);
      } else {
        std::vector<std::uint8_t> half_length{0x21, 0x00};  // half a length, then nothing
        EXPECT_TRUE(co_await viewer->send_raw(std::move(half_length)));
      }
      // Just short of the limit the host still waits.
      EXPECT_TRUE(co_await advance_when_parked(h.clock, 9s));
      // Checks that the host sleeps again after the advance. Without it, host_done could be false
      // merely because the host had not yet run since the clock moved.
      EXPECT_TRUE(co_await h.host_parked());
      EXPECT_FALSE(h.host_done());
      // 9 s and 1 s make exactly 10 s, so the limit must take effect on reaching 10 s and not some
      // time after it.
      h.clock.advance(1s);
      // The close arrives with no further advance: a protocol error is not followed by the 100 ms
      // pause that a sent denial has.
      auto closed = co_await viewer->closed();
      EXPECT_EQ(closed.reason, "protocol error");
      auto result = co_await h.host_outcome();
      if (!result) co_return;
      EXPECT_EQ(result->outcome, SessionOutcome::Refused);
    }()));
    EXPECT_TRUE(ended_denied(h.drain_events()));
  }
}

// The viewer ends its attempt, or it is told to be over, or it is gone without a
// word (its process killed: nothing more comes from it): the wait ends then, with
// no clock moved, and the consent dialog raised for it closes with the attempt's
// end. A viewer that says anything else while it waits breaks the protocol.
TEST(AuthorizeViewer, TheConsentWaitEndsWhenTheViewerIsNoLongerThere) {
  // The ways to leave the wait. They reach the host by different routes: a control message, the
  // connection's close, the end of the stream, or a signal that never crosses the network.
  enum class Leave { EndSession, CloseConnection, FinishStream, NewerAttempt, OtherMessage };
  struct Case {
    const char* name;
    Leave leave;
    const char* close_reason;  // what the viewer is told; nullptr: it closed first
  };
  const Case cases[] = {
      {"END SESSION", Leave::EndSession, "denied"},
      {"connection closed", Leave::CloseConnection, nullptr},
      {"control stream finished", Leave::FinishStream, "denied"},
      {"newer attempt announced", Leave::NewerAttempt, "denied"},
      {"another message", Leave::OtherMessage, "protocol error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthorizeHarness h;
    qk_runtime::log::ScopedCapture cap;
    h.start_host();
    ASSERT_TRUE(run_on(
        h.io,
        [&]() -> asio::awaitable<void> {
          auto viewer = co_await h.verified_viewer();
          EXPECT_TRUE(co_await h.host_parked());
          // find_event returns a pointer into the list it is given, and this list is a temporary.
          // Comparing the pointer within the same expression is fine, but keeping it would leave
          // it dangling, which is why tests that read the event hold the list in a variable.
          // Draining here also leaves just the later events for the check after the run.
          EXPECT_NE(AuthorizeHarness::find_event<ClientEvent::ConsentRequested>(h.drain_events()), nullptr);
          switch (c.leave) {
            case Leave::EndSession:
              EXPECT_TRUE(co_await viewer->send_end_session());
              break;
            case Leave::CloseConnection:
              // The viewer closes the connection itself, so the host has no reason left to tell it
              // and the case lists none.
              viewer->connection().close(0, "cancelled");
              break;
            case Leave::FinishStream:
              EXPECT_TRUE(viewer->finish());
              break;
            case Leave::NewerAttempt:
              // Plays the part of the host loop, which shares this object with the attempt. The
              // viewer sends nothing in this case.
              h.signals->viewer_gone.set();
              break;
            case Leave::OtherMessage:
              EXPECT_TRUE(co_await viewer->send_quality_report());
              break;
          }
          // Neither the 30 s for the operator nor the 100 ms after a denial is advanced, so the
          // result has to come without waiting for either.
          auto result = co_await h.host_outcome();
          if (!result) co_return;
          EXPECT_FALSE(result->accepted);
          EXPECT_EQ(result->outcome, SessionOutcome::Refused);
          if (c.close_reason != nullptr) {
            EXPECT_EQ((co_await viewer->closed()).reason, c.close_reason);
          }
        }(),
        40s));
    const auto events = h.drain_events();
    EXPECT_TRUE(ended_denied(events)) << "the dialog stays open without the attempt's end";
    EXPECT_TRUE(cap.sink().contains(Level::Info, AUTHORIZE_TARGET, "viewer ended the attempt before the decision"));
    // Every case must be logged as the viewer's leaving and not as the operator's denial or a
    // timeout, though both roads end in Refused.
    EXPECT_FALSE(cap.sink().find("consent denied (or timed out) — rejecting session"));
  }
}

// A viewer that ended its attempt before the host got to asking (its cancel
// came with its confirmation) raises no dialog at all.
TEST(AuthorizeViewer, NoDialogIsRaisedForAnAttemptThatHasAlreadyEnded) {
  AuthorizeHarness h;
  h.start_host();
  ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
    auto viewer = h.make_viewer();
    EXPECT_TRUE(co_await h.connect(*viewer));
    auto first = co_await viewer->pin_first_round(HOST_PIN);
    EXPECT_TRUE(first.got_host_message);
    // The EndSession goes out together with the confirmation, so it is already on its way when the
    // host finishes judging the PIN.
    EXPECT_TRUE(co_await viewer->send_own_confirm(test_session_id(), ControlMessage{ControlMessage::EndSession{}}));
    auto result = co_await h.host_outcome();
    if (!result) co_return;
    EXPECT_EQ(result->outcome, SessionOutcome::Refused);
    // The PIN was right and was judged before the cancel took effect, so the attempt counts as
    // verified even though it is refused.
    EXPECT_TRUE(h.signals->pin_verified);
  }()));
  const auto events = h.drain_events();
  // A request raised here would put up a dialog for a viewer that has already gone.
  EXPECT_EQ(AuthorizeHarness::find_event<ClientEvent::ConsentRequested>(events), nullptr);
  EXPECT_TRUE(ended_denied(events));
}

// An attempt whose viewer announced a newer one is over at once wherever it
// stands in the exchange: its viewer's PIN is not judged (nor counted).
TEST(AuthorizeViewer, ANewerAttemptEndsTheExchangeWithoutAVerdict) {
  // Covers both reads of the exchange: inside the viewer's first frame, and after the first round
  // while its confirmation is awaited.
  for (const bool after_first_round : {false, true}) {
    SCOPED_TRACE(after_first_round ? "before its confirmation" : "before its first message");
    AuthorizeHarness h;
    h.start_host();
    ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
      auto viewer = h.make_viewer();
      EXPECT_TRUE(co_await h.connect(*viewer));
      if (after_first_round) {
        EXPECT_TRUE((co_await viewer->pin_first_round(HOST_PIN)).got_host_message);
      } else {
        std::vector<std::uint8_t> half_length{0x21, 0x00};
        EXPECT_TRUE(co_await viewer->send_raw(std::move(half_length)));
      }
      // Waits until the host is asleep in the read, so that the signal interrupts a wait in
      // progress and is not already set when the read begins.
      EXPECT_TRUE(co_await h.host_parked());
      h.signals->viewer_gone.set();
      EXPECT_EQ((co_await viewer->closed()).reason, "denied");
      auto result = co_await h.host_outcome();
      if (!result) co_return;
      EXPECT_EQ(result->outcome, SessionOutcome::Refused);
    }()));
    // Holds even after a first round with the right PIN, since the confirmation that would prove
    // it never came. The test above, where it did come, expects true.
    EXPECT_FALSE(h.signals->pin_verified);
  }
}

// Runs the wait to its end with nobody answering and checks what the operator was shown. The
// denial must reach the viewer before the close, with the 100 ms pause between them.
TEST(AuthorizeViewer, ConsentTimeoutIsDeniedAndTheRequestCarriesTheViewer) {
  AuthorizeHarness h;
  qk_runtime::log::ScopedCapture cap;
  // An answer left over from an earlier session must not decide this one,
  // even one carrying the number the coming request gets.
  ASSERT_TRUE(h.consent_tx.try_send(ConsentDecision{.allow = true, .allow_control = true, .request_number = 1}));
  h.start_host({.first_contact = true});
  ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
    auto viewer = co_await h.verified_viewer();
    EXPECT_TRUE(co_await h.host_parked());
    auto events = h.drain_events();
    const auto* asked = AuthorizeHarness::find_event<ClientEvent::ConsentRequested>(events);
    EXPECT_NE(asked, nullptr);
    if (asked != nullptr) {
      // The id 2002 is shown padded to nine digits in groups of three, so it reads 000 002 002.
      // first_contact is the option given to start_host, passed on to the operator unchanged.
      EXPECT_EQ(asked->request, (ConsentRequest{.viewer_name = "Ada's laptop",
                                                .reri_id = "000 002 002",
                                                .fingerprint = h.viewer_fingerprint(),
                                                .first_contact = true,
                                                .request_number = 1}));
    }
    // Reaches the 30 s limit of the consent wait exactly, and the denial follows from that with no
    // answer in the channel.
    h.clock.advance(30s);
    auto denied = co_await viewer->read();
    EXPECT_TRUE(denied.is<ControlMessage::SessionDenied>());
    EXPECT_TRUE(co_await advance_when_parked(h.clock, 100ms));
    EXPECT_EQ((co_await viewer->closed()).reason, "denied");
    auto result = co_await h.host_outcome();
    if (!result) co_return;
    EXPECT_EQ(result->outcome, SessionOutcome::Refused);
  }()));
  EXPECT_TRUE(cap.sink().contains(Level::Info, AUTHORIZE_TARGET,
                                  "PIN verified (SPAKE2 confirmation bound to this TLS session)"));
  EXPECT_TRUE(cap.sink().contains(Level::Info, AUTHORIZE_TARGET, "consent denied (or timed out) — rejecting session"));
  EXPECT_TRUE(ended_denied(h.drain_events()));
}

// The operator's allow grants the session its allow_control, whatever an earlier
// session left in the control cell.
struct DecisionCase {
  // One answer from the operator and what must follow from it. `standing` is the value of the
  // control cell before the session starts; `granted_control` is what an accepted viewer is told
  // and what the cell must hold afterwards.
  const char* name;
  std::uint8_t standing;
  std::optional<ConsentDecision> decision;  // none: the consent channel closes
  bool accepted;
  bool granted_control;
};
std::ostream& operator<<(std::ostream& os, const DecisionCase& c) { return os << c.name; }

class AuthorizeConsent : public ::testing::TestWithParam<DecisionCase> {};

// Checks the grant in three places that must agree: the message the viewer reads, the host's own
// result, and the shared control cell. The cell is written on an allow alone.
TEST_P(AuthorizeConsent, AllowSetsTheStandingOptionAndTheGrant) {
  const auto& param = GetParam();
  AuthorizeHarness h;
  h.shared.control_allowed->store(param.standing);
  // The operator's answer says nothing about the clipboard, so the direction in the grant has to
  // come from this cell.
  h.shared.clipboard_direction->set(ClipboardDirection::HostToViewer);
  h.start_host();
  ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
    auto viewer = co_await h.verified_viewer();
    EXPECT_TRUE(co_await h.host_parked());
    if (param.decision) {
      ConsentDecision decision = *param.decision;
      // The decisions in the table carry no number, and an answer for another request is dropped.
      // The number is read after the host has parked, when it has already been given to the
      // request on show.
      decision.request_number = h.shared.last_request_number->load();
      EXPECT_TRUE(h.consent_tx.try_send(decision));
    } else {
      // Resetting the sender closes the channel. The host must take that as a refusal at once: the
      // clock is not moved through the 30 s here.
      h.consent_tx.reset();
    }
    auto answer = co_await viewer->read();
    if (param.accepted) {
      const auto* accepted = answer.get<ControlMessage::SessionAccepted>();
      EXPECT_NE(accepted, nullptr);
      if (accepted == nullptr) co_return;
      EXPECT_EQ(accepted->granted, (qk_proto::Capabilities{.control = param.granted_control,
                                                           .clipboard = ClipboardDirection::HostToViewer,
                                                           .file_transfer = false}));
    } else {
      EXPECT_TRUE(answer.is<ControlMessage::SessionDenied>());
      // A refusal holds the host for the 100 ms pause before its result is ready, while an
      // accepted session gives its result with no advance.
      EXPECT_TRUE(co_await advance_when_parked(h.clock, 100ms));
    }
    auto result = co_await h.host_outcome();
    if (!result) co_return;
    EXPECT_EQ(result->accepted.has_value(), param.accepted);
    if (result->accepted) {
      EXPECT_FALSE(result->accepted->unattended);
      EXPECT_EQ(result->accepted->granted.control, param.granted_control);
    } else {
      EXPECT_EQ(result->outcome, SessionOutcome::Refused);
    }
  }()));
  // A deny, or no answer, admits nobody and leaves the cell as it was.
  EXPECT_EQ(h.shared.control_allowed->load(), param.accepted ? std::uint8_t{param.granted_control} : param.standing);
  if (!param.accepted) {
    EXPECT_TRUE(ended_denied(h.drain_events()));
  }
}

// The two allow cases turn the cell over, from 1 to 0 and from 0 to 1, so neither could pass if
// the earlier value were simply kept. The short decisions list allow first and allow_control
// second.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthorizeConsent,
    ::testing::Values(DecisionCase{"AllowWithoutControlWhileStandingOn", 1, ConsentDecision{true, false}, true, false},
                      DecisionCase{"AllowWithControlWhileStandingOff", 0, ConsentDecision{true, true}, true, true},
                      DecisionCase{"Deny", 1, ConsentDecision{false, true}, false, false},
                      DecisionCase{"ChannelClosed", 1, std::nullopt, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer carries the number of the request it was given for. One for
// another request (an earlier one answered late, a later one, none at all)
// is dropped whatever it says; the wait goes on and the answer to the request
// shown decides.
TEST(AuthorizeViewer, AnAnswerForAnotherRequestIsIgnored) {
  struct StrayCase {
    const char* name;
    std::uint64_t number;
  };
  // The counter is stored as 6 before the host starts, and the next request takes the number after
  // it, 7.
  constexpr std::uint64_t SHOWN = 7;
  // The strays carry 6, 8 and 0. Each is run once before a right deny and once before a right
  // allow, six runs in all.
  const StrayCase strays[] = {{"earlier", SHOWN - 1}, {"later", SHOWN + 1}, {"unnumbered", 0}};
  for (const auto& stray : strays) {
    for (const bool right_allows : {false, true}) {
      SCOPED_TRACE(std::string(stray.name) + (right_allows ? ", then the right allow" : ", then the right deny"));
      AuthorizeHarness h;
      h.shared.last_request_number->store(SHOWN - 1);
      h.shared.control_allowed->store(0);
      h.start_host();
      ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
        auto viewer = co_await h.verified_viewer();
        EXPECT_TRUE(co_await h.host_parked());
        const auto events = h.drain_events();
        const auto* asked = AuthorizeHarness::find_event<ClientEvent::ConsentRequested>(events);
        EXPECT_NE(asked, nullptr);
        if (asked == nullptr) co_return;
        EXPECT_EQ(asked->request.request_number, SHOWN);
        // The stray says the opposite of the right answer.
        EXPECT_TRUE(h.consent_tx.try_send(
            ConsentDecision{.allow = !right_allows, .allow_control = true, .request_number = stray.number}));
        // An empty channel shows that the host has taken the stray. Without this wait, the checks
        // that follow could pass merely because the host had not looked at it yet.
        EXPECT_TRUE(co_await eventually([&] { return h.consent_rx.size() == 0; }));
        EXPECT_TRUE(co_await h.host_parked());
        EXPECT_FALSE(h.host_done()) << "the stray answer ended the wait";
        // The stray asks for control in every run, so a cell still at 0 shows that its rights were
        // not applied either.
        EXPECT_EQ(h.shared.control_allowed->load(), 0);
        // Allows without control, the opposite of the stray's allow_control, so the cell and the
        // grant tell which of the two answers was used.
        EXPECT_TRUE(h.consent_tx.try_send(ConsentDecision{right_allows, false, SHOWN}));
        auto answer = co_await viewer->read();
        if (right_allows) {
          const auto* accepted = answer.get<ControlMessage::SessionAccepted>();
          EXPECT_NE(accepted, nullptr);
          if (accepted != nullptr) {
            EXPECT_FALSE(accepted->granted.control);
          }
        } else {
          EXPECT_TRUE(answer.is<ControlMessage::SessionDenied>());
          EXPECT_TRUE(co_await advance_when_parked(h.clock, 100ms));
        }
        auto result = co_await h.host_outcome();
        if (!result) co_return;
        EXPECT_EQ(result->accepted.has_value(), right_allows);
      }()));
      EXPECT_EQ(h.shared.control_allowed->load(), 0) << "only the right answer sets the control right";
    }
  }
}

// The operator's late answer to a request the host already refused (its own
// 30 s ran out first) is left in the channel, or arrives while the next
// request waits: it decides neither that request nor its control right.
TEST(AuthorizeViewer, ALateAnswerIsNotTakenByTheNextRequest) {
  // Two sessions run one after the other on the same harness. They share its request counter,
  // consent channel and clock, which is what makes a late answer to the first able to reach the
  // second.
  AuthorizeHarness h;
  h.shared.control_allowed->store(0);
  // Kept outside the coroutine, because the second session needs it after the first coroutine has
  // ended.
  std::uint64_t first_number = 0;
  h.start_host();
  ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
    auto viewer = co_await h.verified_viewer();
    EXPECT_TRUE(co_await h.host_parked());
    const auto events = h.drain_events();
    const auto* asked = AuthorizeHarness::find_event<ClientEvent::ConsentRequested>(events);
    EXPECT_NE(asked, nullptr);
    if (asked != nullptr) first_number = asked->request.request_number;
    h.clock.advance(30s);
    EXPECT_TRUE((co_await viewer->read()).is<ControlMessage::SessionDenied>());
    EXPECT_TRUE(co_await advance_when_parked(h.clock, 100ms));
    auto result = co_await h.host_result();
    EXPECT_TRUE(result && result->outcome == SessionOutcome::Refused);
  }()));
  // Zero would mean that no request was seen in the first session, and the late answers below
  // would then be unnumbered ones and not answers to it.
  ASSERT_NE(first_number, 0u);
  const ConsentDecision late{.allow = true, .allow_control = true, .request_number = first_number};
  // One copy waits in the channel before the next session starts.
  ASSERT_TRUE(h.consent_tx.try_send(late));

  // Gives the second attempt a fresh status, since the first one was handed this same object by
  // reference. The rest of the harness is kept on purpose, the counter above all.
  h.status = SessionStatus{.role = HOST_SESSION_ROLE};
  h.start_host();
  ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
    auto viewer = co_await h.verified_viewer();
    EXPECT_TRUE(co_await h.host_parked());
    const auto events = h.drain_events();
    const auto* asked = AuthorizeHarness::find_event<ClientEvent::ConsentRequested>(events);
    EXPECT_NE(asked, nullptr);
    if (asked == nullptr) co_return;
    const std::uint64_t second_number = asked->request.request_number;
    // If numbers were reused, the late answer would match the new request and admit its viewer.
    EXPECT_NE(second_number, first_number);
    // Another arrives while the second request is shown.
    EXPECT_TRUE(h.consent_tx.try_send(late));
    // Waits until the host has taken the second copy, so that the checks below judge what it did
    // with it.
    EXPECT_TRUE(co_await eventually([&] { return h.consent_rx.size() == 0; }));
    EXPECT_TRUE(co_await h.host_parked());
    EXPECT_FALSE(h.host_done()) << "a late answer admitted the next viewer";
    // The late answers allow control and this one does not, so a grant without control shows that
    // this one decided.
    EXPECT_TRUE(h.consent_tx.try_send(ConsentDecision{true, false, second_number}));
    const auto answer = co_await viewer->read();
    const auto* accepted = answer.get<ControlMessage::SessionAccepted>();
    EXPECT_NE(accepted, nullptr);
    if (accepted != nullptr) {
      EXPECT_FALSE(accepted->granted.control);
    }
    auto result = co_await h.host_result();
    EXPECT_TRUE(result && result->accepted);
  }()));
  EXPECT_EQ(h.shared.control_allowed->load(), 0);
}

// Every host command reaches the host during the wait, as the host loop would
// apply it: nothing is dropped.
TEST(AuthorizeViewer, HostCommandsDuringTheConsentWait) {
  AuthorizeHarness h;
  h.start_host();
  ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
    auto viewer = co_await h.verified_viewer();
    EXPECT_TRUE(co_await h.host_parked());
    h.drain_events();
    // Changes a copy of the current policy, so the command carries the other fields as they stand.
    auto policy = h.shared.file_policy->get();
    policy.max_bytes = 1234;
    // StopSession is left out, as it ends the wait; it has tests of its own below.
    const std::vector<HostCommand> commands{
        HostCommand{HostCommand::SetClipboardMode{ClipboardDirection::Bidirectional}},
        HostCommand{HostCommand::RequestNewPin{}},
        HostCommand{HostCommand::SetHostOption{1}},
        HostCommand{HostCommand::SetFilePolicy{policy}},
        HostCommand{HostCommand::SetVideoPrefs{VideoPrefs{.max_height = 480, .fps = 5, .preset = 2}}},
        HostCommand{HostCommand::SendFiles{"/tmp/report.pdf"}},
        HostCommand{HostCommand::SetUnattendedPassword{"$argon2id$v=19$m=1024,t=1,p=1$c2FsdA$aGFzaA"}},
        HostCommand{HostCommand::SetUnattendedPrefs{
            .ip_whitelist = "10.0.0.0/8", .idle_lock_index = 1, .enabled = true, .require_2fa = false, .notify = true}},
    };
    for (const auto& c : commands) EXPECT_TRUE(h.commands_tx.try_send(c));
    // A closed command channel does not end the wait.
    h.commands_tx.reset();
    // The commands queued before the sender went away must still be taken, and the host must then
    // go on waiting for the operator.
    EXPECT_TRUE(co_await eventually([&] { return h.commands_rx.size() == 0; }));
    EXPECT_TRUE(co_await h.host_parked());
    EXPECT_FALSE(h.host_done());
    EXPECT_TRUE(h.consent_tx.try_send(h.answer(true, true)));
    auto answer = co_await viewer->read();
    const auto* accepted = answer.get<ControlMessage::SessionAccepted>();
    EXPECT_NE(accepted, nullptr);
    if (accepted == nullptr) co_return;
    // The direction set by a command during the wait is already in the grant, so the host reads
    // the cell when the operator answers and not when it asks.
    EXPECT_EQ(accepted->granted.clipboard, ClipboardDirection::Bidirectional);
    EXPECT_TRUE(accepted->granted.control);
    auto result = co_await h.host_outcome();
    if (!result) co_return;
    EXPECT_TRUE(result->accepted.has_value());
  }()));
  EXPECT_EQ(h.shared.control_allowed->load(), 1);
  EXPECT_EQ(h.shared.file_policy->get().max_bytes, std::optional<std::uint64_t>(1234));
  EXPECT_EQ(h.shared.video_prefs->get(), (VideoPrefs{.max_height = 480, .fps = 5, .preset = 2}));
  EXPECT_TRUE(h.shared.pin_refresh_requested->load()) << "the host loop rotates after the session";
  const UnattendedSettings u = h.shared.unattended->get();
  EXPECT_EQ(u.password_phc, std::optional<std::string>("$argon2id$v=19$m=1024,t=1,p=1$c2FsdA$aGFzaA"));
  EXPECT_TRUE(u.enabled);
  EXPECT_TRUE(u.notify);
  // The command carries an index into the idle-lock choices and not a duration; index 1 is stored
  // as 900 s.
  EXPECT_EQ(u.idle_lock, std::optional<std::chrono::seconds>(900s));
  // The command's allow list is not blank, so the flag for a blank list must be off.
  EXPECT_FALSE(u.allow_list_blank);
  const auto events = h.drain_events();
  const auto* finished = AuthorizeHarness::find_event<ClientEvent::TransferFinished>(events);
  // With no session there is nobody to send the file to. The command is still answered, with a
  // finished event that carries an error, so that whoever asked learns of it.
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->error, std::optional<std::string>("no active session"));
}

// Commands that arrived while nothing listened (the punch wait, the path
// search, the PIN exchange) are applied before the host decides between
// unattended access and consent.
TEST(AuthorizeViewer, CommandsQueuedDuringThePinExchangeCountForTheDecision) {
  // Starts with settings that would ask the viewer for credentials and queues their removal before
  // the host runs. The host has to apply the queue before it chooses its path.
  AuthorizeHarness h;
  h.shared.unattended->set(open_unattended("$argon2id$v=19$m=1024,t=1,p=1$c2FsdA$aGFzaA"));
  EXPECT_TRUE(h.commands_tx.try_send(HostCommand{HostCommand::SetUnattendedPrefs{
      .ip_whitelist = "", .idle_lock_index = 0, .enabled = false, .require_2fa = false, .notify = false}}));
  EXPECT_TRUE(h.commands_tx.try_send(HostCommand{HostCommand::SetClipboardMode{ClipboardDirection::ViewerToHost}}));
  h.start_host();
  ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
    auto viewer = co_await h.verified_viewer();
    EXPECT_TRUE(co_await h.host_parked());
    const auto events = h.drain_events();
    // host_parked is true in a credentials wait as well, so it is this event that shows the host
    // chose to ask the operator.
    EXPECT_NE(AuthorizeHarness::find_event<ClientEvent::ConsentRequested>(events), nullptr)
        << "unattended access was switched off";
    EXPECT_TRUE(h.consent_tx.try_send(h.answer(true, false)));
    auto answer = co_await viewer->read();
    const auto* accepted = answer.get<ControlMessage::SessionAccepted>();
    EXPECT_NE(accepted, nullptr);
    if (accepted != nullptr) {
      EXPECT_EQ(accepted->granted.clipboard, ClipboardDirection::ViewerToHost);
    }
    auto result = co_await h.host_result();
    EXPECT_TRUE(result && result->accepted);
  }()));
  EXPECT_FALSE(h.shared.unattended->get().enabled);
}

// The stop is acted on once the PIN has been verified, and the viewer is told of the denial
// without any consent wait. Taking commands ends at the stop, so a later one must not be applied
// or lost.
TEST(AuthorizeViewer, StopSessionQueuedDuringThePinExchangeRefuses) {
  AuthorizeHarness h;
  EXPECT_TRUE(h.commands_tx.try_send(HostCommand{HostCommand::StopSession{}}));
  EXPECT_TRUE(h.commands_tx.try_send(HostCommand{HostCommand::SetHostOption{1}}));
  h.start_host();
  ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
    auto viewer = co_await h.verified_viewer();
    // Read straight after the PIN exchange, with no answer sent and the clock not moved, so the
    // denial can come from the queued stop alone.
    auto answer = co_await viewer->read();
    EXPECT_TRUE(answer.is<ControlMessage::SessionDenied>());
    EXPECT_TRUE(co_await advance_when_parked(h.clock, 100ms));
    auto result = co_await h.host_outcome();
    if (!result) co_return;
    EXPECT_EQ(result->outcome, SessionOutcome::Refused);
  }()));
  EXPECT_EQ(h.commands_rx.size(), 1u) << "what followed the stop stays queued for the host loop";
  EXPECT_TRUE(ended_denied(h.drain_events()));
}

// Here the stop arrives while the dialog is already up. It counts as a refusal, with the same
// denial message and the same pause before the result is ready.
TEST(AuthorizeViewer, StopSessionEndsTheConsentWait) {
  AuthorizeHarness h;
  h.start_host();
  ASSERT_TRUE(run_on(h.io, [&]() -> asio::awaitable<void> {
    auto viewer = co_await h.verified_viewer();
    EXPECT_TRUE(co_await h.host_parked());
    EXPECT_TRUE(h.commands_tx.try_send(HostCommand{HostCommand::StopSession{}}));
    // The clock has not moved since the request, so the denial cannot be the 30 s timeout.
    auto answer = co_await viewer->read();
    EXPECT_TRUE(answer.is<ControlMessage::SessionDenied>());
    EXPECT_TRUE(co_await advance_when_parked(h.clock, 100ms));
    auto result = co_await h.host_outcome();
    if (!result) co_return;
    EXPECT_EQ(result->outcome, SessionOutcome::Refused);
  }()));
}

}  // namespace
}  // namespace qk_client_core::host::testing
