/*
 * Runs the client core service against doubles for the host thread, the viewer sessions and the
 * account requests, and checks what comes out of each channel. Tests push commands and input into
 * the harness, then read what the doubles received and which events the service sent back.
 * Commands, input and events travel on separate channels, so a test that needs an order between
 * them has to wait for one before it uses the other. Time-outs inside the service run on a fake
 * clock, which a test moves only once the service is known to be waiting on it. Most cases share a
 * started fixture; the start-up cases build their own harness, because they change its environment
 * before the service runs.
 */
#include "qk_client_core/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <eventually.h>
#include <qk_runtime/thread.h>

#include "support/service_harness.h"

namespace qk_client_core {
namespace {

using namespace std::chrono_literals;
using testing::FakeViewerSession;
using testing::ServiceHarness;
using Msg = qk_proto::HomebaseMessage;

// Events of other kinds are read and thrown away on the way to the error, so a test that also
// cares about those has to read them first. The error is returned as a copy because the event
// holding it is gone after each turn of the loop. Gives nullopt once next_event() has nothing more
// to give.
std::optional<ClientEvent::ServiceError> next_error(ServiceHarness& h) {
  for (;;) {
    auto ev = h.next_event();
    if (!ev) return std::nullopt;
    if (auto* e = ev->get_if<ClientEvent::ServiceError>()) return *e;
  }
}

// A command with a visible effect on the host side: once it arrives, every
// command sent before it has been handled.
void barrier(ServiceHarness& h) {
  // The very next host command must be the RequestNewPin, so this also proves that nothing else
  // reached the host. A test must therefore read the host commands it expects before calling this,
  // or the check fails on the leftover.
  h.send(UiCommand::RequestNewPin{});
  auto c = h.host.next_command();
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->is<HostCommand::RequestNewPin>()) << to_debug_string(*c);
}

// Waits, with a generous bound, until the service has taken every value queued on `tx`.
template <class T>
bool taken(const qk_runtime::Sender<T>& tx) {
  // An empty queue means the value was taken, not that it was handled. Tests that need the second
  // follow this with barrier(), whose command the loop can answer only after finishing with what
  // it took.
  return qk_test::eventually_blocking([&] { return tx.size() == 0; });
}

// Sends a Connect while a session exists and lets the service's short wait for that session's
// thread run out.
void connect_while_busy(ServiceHarness& h, const char* pin) {
  // Counted before the send: the service may be asleep by the time send() returns, and a count
  // read then would already include it, leaving the wait below looking for a sleeper too many.
  const std::size_t sleepers = h.clock->sleepers();
  h.send(UiCommand::Connect{pin});
  ASSERT_TRUE(h.clock->wait_for_sleepers(sleepers + 1));
  // Moved only after the sleeper is there. Had the clock jumped first, the service would have
  // started its wait from the later time and nothing would wake it.
  h.clock->advance(std::chrono::seconds(3));
}

// n is the zero-based place of the expected session among those started, so the second one in a
// test is connect(h, 1). A start that failed does not take up a place.
std::shared_ptr<FakeViewerSession> connect(ServiceHarness& h, std::size_t n = 0) {
  h.send(UiCommand::Connect{"1234 5678"});
  return h.viewer.session(n);
}

class ServiceTest : public ::testing::Test {
 protected:
  // Returns only once the host thread has started, so identity loading and the spawn are over
  // before a test body sends its first command.
  void SetUp() override {
    h.start();
    ASSERT_TRUE(h.host.wait_started());
  }
  ServiceHarness h;
};

TEST_F(ServiceTest, StartsHostThreadWithTheServiceSettingsAfterLoadingTheIdentity) {
  // The harness begins with a certificate in its data folder, which selects loading over
  // enrolment. EnrolsWhenNoCertificateIsStored deletes that file to get the opposite counts.
  EXPECT_EQ(h.load_calls, 1);
  EXPECT_EQ(h.enroll_calls, 0);
  auto& a = h.host.args();
  EXPECT_EQ(a.deployment.spki, std::string(64, 'a'));
  EXPECT_EQ(a.deployment.data_dir, h.data_dir.path());
  EXPECT_EQ(a.deployment.homebase.port(), 4433);
  ASSERT_TRUE(a.homebase_slot);
}

TEST_F(ServiceTest, ConnectNormalisesThePinAndHandsTheSessionItsSettings) {
  h.send(UiCommand::SetInputEnabled{true});  // before any session: remembered
  FileTransferPolicy policy{std::uint64_t{7}, {"txt"}, false};
  h.send(UiCommand::SetFilePolicy{policy});
  // The two settings went down the same channel ahead of this Connect, so they are handled first
  // and must show up in the request rather than as later session commands.
  auto s = connect(h);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->request.pin.digits(), "12345678");
  EXPECT_EQ(s->request.deployment.spki, std::string(64, 'a'));
  EXPECT_EQ(s->request.deployment.data_dir, h.data_dir.path());
  EXPECT_FALSE(s->request.deployment.relay_only);
  EXPECT_TRUE(s->request.input_enabled);
  EXPECT_EQ(s->request.file_policy, policy);
  EXPECT_TRUE(s->request.events);
  EXPECT_TRUE(s->request.frames);
  EXPECT_TRUE(s->request.session_ended);
  EXPECT_TRUE(s->request.peer_connected);
}

TEST_F(ServiceTest, ConnectWithBadPinIsRefused) {
  // Each entry breaks the rule differently: seven digits, eight digits followed by a letter,
  // nothing, a letter after a permitted dash, and eight full-width digits, which are digits in
  // Unicode but not in ASCII.
  for (const char* typed : {"1234567", "12345678a", "", "1234-567x", "１２３４５６７８"}) {
    h.send(UiCommand::Connect{typed});
    auto e = next_error(h);
    ASSERT_TRUE(e) << typed;
    EXPECT_EQ(e->msg, "invalid PIN (expected 8 digits)") << typed;
    EXPECT_FALSE(e->fatal);
    EXPECT_EQ(e->kind, ServiceErrorKind::ConnectRefused) << typed;  // the attempt is over
  }
  // The dash is dropped, as the space is elsewhere. Finding this PIN in session 0 also shows that
  // none of the refused attempts started a session.
  h.send(UiCommand::Connect{"1234-5678"});
  ASSERT_TRUE(h.viewer.session(0));
  EXPECT_EQ(h.viewer.session(0)->request.pin.digits(), "12345678");
}

TEST_F(ServiceTest, SecondConnectIsRefusedUntilTheSessionEnds) {
  auto s = connect(h);
  ASSERT_TRUE(s);
  connect_while_busy(h, "garbage");  // refused before the PIN is looked at
  auto e = next_error(h);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "a session is already active");
  EXPECT_FALSE(e->fatal);
  EXPECT_EQ(e->kind, ServiceErrorKind::SessionActive);  // what the user interface acts on
  EXPECT_EQ(h.viewer.started(), 1u);

  // The test goes on only when the channels have closed, so the next Connect arrives with no
  // session current and needs no step of the clock.
  s->end();
  EXPECT_TRUE(s->channels_closed());  // the service dropped its handle
  auto s2 = connect(h, 1);
  ASSERT_TRUE(s2);
  EXPECT_EQ(h.viewer.started(), 2u);
}

// The user sees a session end before its thread has closed everything: a Connect in that gap
// starts the next session once the thread is gone, with no error.
TEST_F(ServiceTest, AConnectWhileTheEndedSessionWindsDownStartsTheNextOne) {
  auto s = connect(h);
  ASSERT_TRUE(s);
  const std::size_t sleepers = h.clock->sleepers();
  h.send(UiCommand::Connect{"8765 4321"});
  // The clock is not moved in this test, so the service's wait cannot run out. Only the end of the
  // first session can release it, which is the path being checked.
  ASSERT_TRUE(h.clock->wait_for_sleepers(sleepers + 1));  // waiting for the first thread
  s->end();
  auto s2 = h.viewer.session(1);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->request.pin.digits(), "87654321");
  // Once this returns, the Connect has been fully handled, so an error it caused would already be
  // queued for the loop below to find.
  barrier(h);
  while (auto ev = h.next_event(50ms)) EXPECT_FALSE(ev->is<ClientEvent::ServiceError>()) << to_debug_string(*ev);
}

TEST_F(ServiceTest, ViewerThatCannotStartIsReportedAndLeavesNoSession) {
  h.viewer.fail_next_start();
  h.send(UiCommand::Connect{"12345678"});
  auto e = next_error(h);
  ASSERT_TRUE(e);
  // The text of a system error differs between platforms, so the expected message is built from
  // the same error code instead of being written out.
  EXPECT_EQ(e->msg, "start viewer: " + std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_FALSE(e->fatal);
  ASSERT_TRUE(connect(h, 0));  // no session was current
}

TEST_F(ServiceTest, AnswerConsentIsQueuedForTheHost) {
  h.send(UiCommand::AnswerConsent{true, false, 7});
  // The answers differ in the first field and in the number, so a swapped, repeated or lost one
  // shows up in the comparisons below.
  h.send(UiCommand::AnswerConsent{false, false, 8});
  EXPECT_EQ(h.host.next_consent(), (ConsentDecision{true, false, 7}));
  EXPECT_EQ(h.host.next_consent(), (ConsentDecision{false, false, 8}));
}

TEST_F(ServiceTest, StopSessionDirectionPicksTheSession) {
  h.send(UiCommand::StopSession{0});  // no viewer session: nothing
  h.send(UiCommand::StopSession{1});
  auto c = h.host.next_command();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->is<HostCommand::StopSession>());

  auto s = connect(h);
  ASSERT_TRUE(s);
  h.send(UiCommand::StopSession{0});
  auto sc = s->next_command();
  ASSERT_TRUE(sc);
  EXPECT_TRUE(sc->is<SessionCommand::StopSession>());
  // Direction 7 takes the same route as 1: of the values tried here, only 0 selects the viewer
  // session.
  h.send(UiCommand::StopSession{7});
  c = h.host.next_command();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->is<HostCommand::StopSession>());
  // Also catches a StopSession{0} wrongly passed to the host. The reads above take two StopSession
  // commands, and a third would now stand where RequestNewPin is expected.
  barrier(h);
  // The barrier has already shown that the command was handled, so this short wait is for
  // something that should not come, and running out is the pass.
  EXPECT_FALSE(s->next_command(50ms));
}

TEST_F(ServiceTest, HostOnlyCommandsAreForwardedUnchanged) {
  h.send(UiCommand::SetHostOption{3});
  h.send(UiCommand::SetClipboardMode{ClipboardDirection::HostToViewer});
  h.send(UiCommand::SetVideoPrefs{VideoPrefs{720, 30, 2}});
  h.send(UiCommand::SetUnattendedPrefs{"10.0.0.0/8", 2, true, true, false});
  h.send(UiCommand::RequestNewPin{});
  // Listed in the order sent and compared as whole values, so a changed field, a lost command and
  // a swapped pair all fail.
  const HostCommand expected[] = {
      HostCommand::SetHostOption{3},
      HostCommand::SetClipboardMode{ClipboardDirection::HostToViewer},
      HostCommand::SetVideoPrefs{VideoPrefs{720, 30, 2}},
      HostCommand::SetUnattendedPrefs{"10.0.0.0/8", 2, true, true, false},
      HostCommand::RequestNewPin{},
  };
  for (const auto& want : expected) {
    auto got = h.host.next_command();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << to_debug_string(*got);
  }
}

TEST_F(ServiceTest, SendFilesGoesToTheViewerSessionWhenThereIsOne) {
  h.send(UiCommand::SendFiles{"/tmp/a.txt"});
  auto c = h.host.next_command();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, HostCommand(HostCommand::SendFiles{"/tmp/a.txt"}));

  auto s = connect(h);
  ASSERT_TRUE(s);
  // The same command as before, but now a session exists, and that alone changes where it goes.
  h.send(UiCommand::SendFiles{"/tmp/b.txt"});
  auto sc = s->next_command();
  ASSERT_TRUE(sc);
  ASSERT_TRUE(sc->is<SessionCommand::SendFiles>());
  EXPECT_EQ(sc->get_if<SessionCommand::SendFiles>()->path, "/tmp/b.txt");
  barrier(h);  // the host got nothing for b.txt: RequestNewPin comes next
}

TEST_F(ServiceTest, SetFilePolicyReachesHostSessionAndLaterSessions) {
  auto s = connect(h);
  ASSERT_TRUE(s);
  FileTransferPolicy p{std::nullopt, {"pdf", "png"}, true};
  h.send(UiCommand::SetFilePolicy{p});
  auto c = h.host.next_command();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, HostCommand(HostCommand::SetFilePolicy{p}));
  auto sc = s->next_command();
  ASSERT_TRUE(sc);
  ASSERT_TRUE(sc->is<SessionCommand::SetFilePolicy>());
  EXPECT_EQ(sc->get_if<SessionCommand::SetFilePolicy>()->policy, p);

  s->end();
  ASSERT_TRUE(s->channels_closed());
  // The policy is not sent again, so the second session can only have it from what the service
  // kept.
  auto s2 = connect(h, 1);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->request.file_policy, p);
}

// The baseline for the tests on remembered settings: with no command sent beforehand, input is off
// and the policy is the default one.
TEST_F(ServiceTest, FirstSessionStartsWithTheDefaultFilePolicy) {
  auto s = connect(h);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->request.file_policy, default_file_policy());
  EXPECT_FALSE(s->request.input_enabled);
}

TEST_F(ServiceTest, SetInputEnabledIsForwardedAndRemembered) {
  auto s = connect(h);
  ASSERT_TRUE(s);
  h.send(UiCommand::SetInputEnabled{true});
  auto sc = s->next_command();
  ASSERT_TRUE(sc);
  ASSERT_TRUE(sc->is<SessionCommand::SetInputEnabled>());
  EXPECT_TRUE(sc->get_if<SessionCommand::SetInputEnabled>()->enabled);
  s->end();
  ASSERT_TRUE(s->channels_closed());
  auto s2 = connect(h, 1);
  ASSERT_TRUE(s2);
  EXPECT_TRUE(s2->request.input_enabled);
}

TEST_F(ServiceTest, UnattendedConnectGoesToTheSessionOrIsDiscarded) {
  h.send(UiCommand::UnattendedConnect{"correct horse battery", std::nullopt});
  // Shows that the loop has dealt with the command, so the silence checked next is not just a
  // command still waiting in its queue.
  barrier(h);
  EXPECT_TRUE(h.quiet(50ms));  // no event

  auto s = connect(h);
  ASSERT_TRUE(s);
  // This one carries a code and the first did not, so reading the code back below also shows that
  // the discarded attempt was not kept and delivered to the new session.
  h.send(UiCommand::UnattendedConnect{"correct horse battery", SecretText("123456")});
  auto sc = s->next_command();
  ASSERT_TRUE(sc);
  auto* uc = sc->get_if<SessionCommand::UnattendedConnect>();
  ASSERT_TRUE(uc);
  EXPECT_EQ(uc->password.view(), "correct horse battery");
  ASSERT_TRUE(uc->totp_code);
  EXPECT_EQ(uc->totp_code->view(), "123456");
}

TEST_F(ServiceTest, InputGoesToTheCurrentSessionOnlyAndInOrder) {
  h.input.try_send(qk_proto::InputEvent::PointerMove{1, 1});  // no session: dropped
  ASSERT_TRUE(taken(h.input));
  barrier(h);  // the loop has handled the event it took
  auto s = connect(h);
  ASSERT_TRUE(s);
  // Each event carries its own index, so the reads check order as well as arrival. The event sent
  // before the session had x = 1; had it been kept, it would come out first, where x = 0 is
  // expected.
  for (std::uint16_t i = 0; i < 50; ++i) h.input.try_send(qk_proto::InputEvent::PointerMove{i, i});
  for (std::uint16_t i = 0; i < 50; ++i) {
    auto ev = s->next_input();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->pointer_move()->x, i);
  }
}

TEST_F(ServiceTest, InputSentDuringASlowCommandIsDeliveredAfterItInOrder) {
  auto s = connect(h);
  ASSERT_TRUE(s);
  // With no answer coming, the sign-in handler stays suspended until the fake clock passes its
  // limit, which gives the test a slow command of controlled length.
  h.rpc.stay_silent();
  h.send(UiCommand::SignIn{"ada", "pw", ""});
  ASSERT_TRUE(h.clock->wait_for_sleepers(1));  // the sign-in waits for the homebase
  // Sent only after the handler is known to be waiting. Earlier, the loop might have passed the
  // input on before it reached the sign-in.
  for (std::uint16_t i = 0; i < 5; ++i) h.input.try_send(qk_proto::InputEvent::PointerMove{i, 0});
  h.send(UiCommand::StopSession{0});
  EXPECT_FALSE(s->next_input(100ms));  // held while the handler runs
  EXPECT_FALSE(s->next_command(10ms));

  // Ends the sign-in by time-out. The loop is then free again, and the held input and the
  // StopSession come through.
  h.clock->advance(ACCOUNT_RPC_LIMIT);
  auto ev = h.next_event();
  ASSERT_TRUE(ev);
  auto* st = ev->get_if<ClientEvent::AccountStatus>();
  ASSERT_TRUE(st) << to_debug_string(*ev);
  EXPECT_EQ(st->message, "login failed");
  for (std::uint16_t i = 0; i < 5; ++i) {
    auto in = s->next_input();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->pointer_move()->x, i);
  }
  auto sc = s->next_command();
  ASSERT_TRUE(sc);
  EXPECT_TRUE(sc->is<SessionCommand::StopSession>());
}

TEST_F(ServiceTest, PeerConnectedTouchesTheSavedDeskWhenSignedIn) {
  auto s = connect(h);
  ASSERT_TRUE(s);
  s->connected_to(42);  // signed out: dropped without a request
  ASSERT_TRUE(taken(s->request.peer_connected));
  barrier(h);  // the loop has handled the notice it took
  EXPECT_EQ(h.rpc.request_count(), 0u);

  // Answers are queued in the order the requests will be made: the login, then the list of saved
  // desks that follows it. The pair queued further down serves the touch and the list fetched
  // after it.
  h.rpc.answer(Msg::LoginOk{*qk_proto::Bounded<32>::create("tok"), 99});
  h.rpc.answer(Msg::SavedConns{});
  h.send(UiCommand::SignIn{"ada", "pw", ""});
  // Both sign-in events are taken here, so that the next SavedDesks can only come from the
  // connection notice.
  ASSERT_TRUE(h.next_event());  // AccountStatus
  ASSERT_TRUE(h.next_event());  // SavedDesks
  h.rpc.answer(Msg::Ack{});
  h.rpc.answer(Msg::SavedConns{});
  // The id needs more than 32 bits, so a narrowing anywhere on its way to the request would change
  // the value compared below.
  s->connected_to(1234567890123ull);
  auto ev = h.next_event();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->is<ClientEvent::SavedDesks>());
  auto reqs = h.rpc.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Requests 0 and 1 belong to the sign-in, so the touch is number 2. Its token has to be the one
  // handed out in LoginOk.
  auto* touch = reqs[2].get_if<Msg::SavedConnTouch>();
  ASSERT_TRUE(touch);
  EXPECT_EQ(touch->reri_id.value, 1234567890123ull);
  EXPECT_EQ(touch->token.text(), "tok");
  EXPECT_TRUE(reqs[3].is<Msg::SavedConnList>());
}

TEST_F(ServiceTest, ShutdownStopsTheServiceAndClosesEverything) {
  auto s = connect(h);
  ASSERT_TRUE(s);
  h.send(UiCommand::Shutdown{});
  // A command behind Shutdown is never handled. The service may already have closed its end
  // of the channel, and then the send fails; either way nothing reaches the host thread, whose
  // channel then reads as closed rather than holding a RequestNewPin.
  (void)h.commands.try_send(UiCommand::RequestNewPin{});
  // Waits for the service thread to finish, so the checks below look at a final state and need no
  // polling.
  h.thread.join();
  EXPECT_TRUE(h.host.commands_closed());
  EXPECT_TRUE(s->channels_closed());
  EXPECT_TRUE(h.commands.is_closed());
  // The event channel closes once the host double and the session let theirs go.
  h.host.args().events.reset();
  s->request.events.reset();
  // The kind of error matters: a time-out instead of Closed would mean that a sender is still held
  // somewhere after the service has gone.
  auto r = h.events.recv_timeout(1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), qk_runtime::RecvTimeoutError::Closed);
}

TEST_F(ServiceTest, ClosingTheCommandChannelStopsTheService) {
  // No Shutdown is sent: losing the harness's sending end is itself the signal to stop.
  h.commands.reset();
  h.thread.join();
  EXPECT_TRUE(h.host.commands_closed());
}

TEST_F(ServiceTest, ClosedInputChannelIsNoLongerWatched) {
  h.input.reset();
  // Commands must still be served after the input sender is gone, so this is checked both before a
  // session exists and again with one running.
  barrier(h);
  auto s = connect(h);
  ASSERT_TRUE(s);
  barrier(h);
}

TEST_F(ServiceTest, CommandsForAGoneHostThreadAreDroppedSilently) {
  // Assigning empty receivers drops the host double's ends, so from here on the service's sends to
  // the host have no reader.
  h.host.args().commands = HostCommandReceiver{};
  h.host.args().consent = ConsentReplyReceiver{};
  h.send(UiCommand::SetHostOption{1});
  h.send(UiCommand::AnswerConsent{true, true});
  h.send(UiCommand::StopSession{1});
  auto s = connect(h);
  ASSERT_TRUE(s);  // still serving
  EXPECT_TRUE(h.quiet(50ms));
}

TEST_F(ServiceTest, ServiceErrorsWaitForRoomInTheEventChannel) {
  auto s = connect(h);
  ASSERT_TRUE(s);
  // A second sender on the channel the service reports through, which lets the test fill it. That
  // every send in the loop succeeds also shows that the channel was empty to begin with.
  ClientEventSender filler = h.host.args().events;
  for (std::size_t i = 0; i < CLIENT_EVENT_CAPACITY; ++i)
    ASSERT_TRUE(filler.try_send(ClientEvent::HomebaseOnline{true}));
  EXPECT_FALSE(filler.try_send(ClientEvent::HomebaseOnline{true}));  // bounded to 256
  connect_while_busy(h, "12345678");                                 // waits for room
  h.send(UiCommand::StopSession{0});                                 // handled only after the event went out
  // A wait in real time: the service is held up by the full event channel, not by the fake clock,
  // and must not have reached the StopSession yet.
  EXPECT_FALSE(s->next_command(150ms));
  ASSERT_TRUE(h.next_event());  // make room
  auto sc = s->next_command();
  ASSERT_TRUE(sc);
  EXPECT_TRUE(sc->is<SessionCommand::StopSession>());
  std::optional<ClientEvent> last;
  // One of the 256 fillers was read above, which leaves 255. The error went in behind them, so it
  // is the 256th event read here and ends up in last.
  for (std::size_t i = 0; i < CLIENT_EVENT_CAPACITY; ++i) last = h.next_event();
  ASSERT_TRUE(last);
  auto* e = last->get_if<ClientEvent::ServiceError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "a session is already active");
}

// ---- start-up -----------------------------------------------------------------------

TEST(ServiceStartUp, EnrolsWhenNoCertificateIsStored) {
  ServiceHarness h;
  std::filesystem::remove(h.data_dir.path() / "device-cert.der");
  std::optional<EnrollArgs> seen;
  // Guards seen, which the enrolment coroutine writes on a thread of the service and the test
  // reads on its own.
  std::mutex m;
  h.entry.enroll_device = [&](EnrollArgs a) -> asio::awaitable<Result<void>> {
    std::lock_guard lock(m);
    // Status reports go out with try-send on their own sender.
    EXPECT_TRUE(try_send_event(a.status_events, ClientEvent::ReriStatus{ReriStatusKind{ReriStatusKind::Enrolling{}}}));
    seen.emplace(std::move(a));
    // The arguments are kept for the checks below, but the sender among them is let go so that the
    // test does not hold the event channel open.
    seen->status_events.reset();
    co_return Result<void>{};
  };
  h.start();
  // The host starts only after enrolment has returned, so seen is filled by the time it is read.
  ASSERT_TRUE(h.host.wait_started());
  EXPECT_EQ(h.load_calls, 0);
  {
    std::lock_guard lock(m);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->deployment.data_dir, h.data_dir.path());
    EXPECT_EQ(seen->clock, h.clock);
  }
  auto ev = h.next_event();
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->is<ClientEvent::ReriStatus>());
}

TEST(ServiceStartUp, IdentityFailureIsFatalAndStartsNoHost) {
  ServiceHarness h;
  // The check reads files: it runs on the service runtime's pool, not on the service's thread.
  auto ran_on = std::make_shared<std::string>();  // written before the error is sent
  h.entry.load_device_identity = [ran_on](const std::filesystem::path&) -> Result<void> {
    *ran_on = qk_runtime::thread_name();
    return fail(IoError{std::make_error_code(std::errc::no_such_file_or_directory)}, "read device-key.sealed");
  };
  h.start();
  auto ev = h.next_event();
  ASSERT_TRUE(ev);
  auto* e = ev->get_if<ClientEvent::ServiceError>();
  ASSERT_TRUE(e);
  // Only the beginning is compared, because the rest is the system's own wording. It shows the
  // order of the parts: the service's step first, then the context given by the failing call.
  EXPECT_TRUE(e->msg.starts_with("enroll: read device-key.sealed: ")) << e->msg;
  EXPECT_TRUE(e->fatal);
  h.thread.join();  // stopped on its own
  EXPECT_EQ(*ran_on, "qk-core-pool");
  EXPECT_EQ(h.host.starts(), 0);
  // With no host started, no double holds a sender, so the channel closes without the resets that
  // the shutdown test needs.
  auto r = h.events.recv_timeout(1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), qk_runtime::RecvTimeoutError::Closed);
}

TEST(ServiceStartUp, HostThreadRefusedIsFatal) {
  ServiceHarness h;
  h.entry.spawn_thread = [](std::string name,
                            qk_runtime::UniqueFunction<void()> body) -> tl::expected<void, std::error_code> {
    // Only the host's thread is refused. The rest go to the real spawner, since the service needs
    // its own thread to get far enough to report this.
    if (name == "qk-host") return tl::make_unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return qk_runtime::spawn_thread(std::move(name), std::move(body));
  };
  h.start();
  auto ev = h.next_event();
  ASSERT_TRUE(ev);
  auto* e = ev->get_if<ClientEvent::ServiceError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "spawn host thread: " + std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_TRUE(e->fatal);
  h.thread.join();
  EXPECT_EQ(h.host.starts(), 0);
}

// The service starts every thread of the client core with its own spawner: a viewer session's
// thread too, whatever start_viewer it was given.
TEST(ServiceStartUp, ViewerThreadsStartWithTheServicesSpawner) {
  ServiceHarness h;
  h.entry.spawn_thread = [](std::string name,
                            qk_runtime::UniqueFunction<void()> body) -> tl::expected<void, std::error_code> {
    if (name == "qk-viewer") return tl::make_unexpected(std::make_error_code(std::errc::not_enough_memory));
    return qk_runtime::spawn_thread(std::move(name), std::move(body));
  };
  // The session body does nothing, so if this thread were started by some other spawner, the
  // session would simply end and no error would arrive.
  h.entry.start_viewer = make_start_viewer([](ViewerSessionArgs) -> asio::awaitable<void> { co_return; });
  h.start();
  h.send(UiCommand::Connect{"12345678"});
  auto e = next_error(h);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "start viewer: " + std::make_error_code(std::errc::not_enough_memory).message());
  // Unlike a refused host thread, a refused viewer thread costs only this attempt, and the service
  // carries on.
  EXPECT_FALSE(e->fatal);
  EXPECT_EQ(e->kind, ServiceErrorKind::ConnectRefused);
}

TEST(ServiceStartUp, RuntimeThatCannotBeBuiltIsFatal) {
  ServiceHarness h;
  auto asked = std::make_shared<std::string>();  // written on the service's thread before its error
  // The factory notes the pool name it is given and then fails. The name is shared between closure
  // and test, so it can still be read after the service thread has ended.
  h.entry.make_runtime =
      [asked](std::string pool_thread_name) -> tl::expected<std::unique_ptr<qk_runtime::Runtime>, std::error_code> {
    *asked = std::move(pool_thread_name);
    return tl::make_unexpected(std::make_error_code(std::errc::too_many_files_open));
  };
  h.start();
  auto ev = h.next_event();
  ASSERT_TRUE(ev);
  auto* e = ev->get_if<ClientEvent::ServiceError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "client runtime: " + std::make_error_code(std::errc::too_many_files_open).message());
  EXPECT_TRUE(e->fatal);
  h.thread.join();
  EXPECT_EQ(*asked, "qk-core-pool");  // its pool's threads are named as the service's
  EXPECT_EQ(h.host.starts(), 0);
}

TEST(ServiceStartUp, SpawnFailureOfTheServiceThreadCarriesItsContext) {
  ClientEnvironment entry;
  // Refuses every thread, so the service body does not run and the empty ClientCoreArgs below are
  // enough.
  entry.spawn_thread = [](std::string, qk_runtime::UniqueFunction<void()>) -> tl::expected<void, std::error_code> {
    return tl::make_unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto r = spawn_client_core(ClientCoreArgs{}, std::move(entry));
  ASSERT_FALSE(r);
  // An exact match: plain() gives the context alone, without the system's text for the error code.
  EXPECT_EQ(r.error().plain(), "spawn qk-client-core thread");
}

}  // namespace
}  // namespace qk_client_core
