// The built-in stand-in for streaming, behind a real incoming session.

#include "qk_client_core/host/builtin_host_video.h"

#include <cstdlib>
#include <filesystem>

#include "host/accept_session_fixture.h"

namespace qk_client_core::host {
namespace {

using namespace session_testing;

// Runs builtin_host_video inside an accepted session and checks how the stream ends from either
// side. Both tests start the session with an announcement, dial in with a scripted viewer and pass
// consent before they touch the stream. One lets the viewer end it; the other queues host
// commands, reads their effects back from the shared cells and then stops it from the host. The
// session's outcome is awaited inside the coroutine, and the event totals are checked after run
// returns.
class BuiltinHostVideoTest : public AcceptSessionTest {};

// The built-in stand-in for streaming: pings on the control stream and ends
// when the viewer ends the session.
TEST_F(BuiltinHostVideoTest, StreamingRunsUntilTheViewerEndsTheSession) {
  // Nothing in the test advances this clock, so the ping awaited below must not depend on time
  // being moved on.
  auto video_clock = std::make_shared<qk_runtime::ManualClock>();
  run([&]() -> asio::awaitable<void> {
    auto session = start(announcement(true), builtin_host_video(video_clock));
    ScriptedViewer viewer(io.get_executor(), viewer_desk);
    CO_REQUIRE(co_await viewer.dial(endpoint->local_address(), host.reri_id()));
    CO_REQUIRE(co_await consent_and_accept(viewer, false, /*finish=*/false));
    auto ping = co_await viewer.read();
    EXPECT_TRUE(ping.is<ControlMessage::Ping>()) << "the ping sender runs";
    CO_REQUIRE(co_await viewer.send_end_session());
    auto outcome = co_await session.get();
    CO_REQUIRE(outcome);
    EXPECT_EQ(*outcome, SessionOutcome::Streamed);
    EXPECT_EQ((co_await viewer.closed()).reason, "session end");
  }());
  // Comparing whole vectors checks the count as well as the value: a second SessionEnded would
  // fail too.
  EXPECT_EQ(only<ClientEvent::SessionEnded>(all_events()), (std::vector<ClientEvent::SessionEnded>{{0}}));
}

// Points the sealing key at a file of the test's own for its lifetime.
class ScopedMachineKey {
 public:
  explicit ScopedMachineKey(const std::filesystem::path& file) {
    // Copied before setenv, since changing the environment may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("QK_MACHINE_KEY")) old_ = old;
    ::setenv("QK_MACHINE_KEY", file.c_str(), 1);
  }
  ~ScopedMachineKey() {
    if (old_) {
      ::setenv("QK_MACHINE_KEY", old_->c_str(), 1);
    } else {
      ::unsetenv("QK_MACHINE_KEY");
    }
  }

 private:
  // Empty means the variable was unset, so the destructor removes it; a variable set to an empty
  // string is restored as such.
  std::optional<std::string> old_;
};

TEST_F(BuiltinHostVideoTest, StreamingServesHostCommandsUntilStopSession) {
  // Declared outside the coroutine so that the setting outlasts the session, which creates a code
  // secret once require_2fa arrives.
  ScopedMachineKey machine_key(host.identity.data_dir / "machine.key");
  auto video_clock = std::make_shared<qk_runtime::ManualClock>();
  run([&]() -> asio::awaitable<void> {
    auto session = start(announcement(true), builtin_host_video(video_clock));
    ScriptedViewer viewer(io.get_executor(), viewer_desk);
    CO_REQUIRE(co_await viewer.dial(endpoint->local_address(), host.reri_id()));
    CO_REQUIRE(co_await consent_and_accept(viewer, false, /*finish=*/false));

    commands.first.try_send(HostCommand::RequestNewPin{});
    commands.first.try_send(HostCommand::SendFiles{"/tmp/report.pdf"});
    commands.first.try_send(HostCommand::SetHostOption{1});
    commands.first.try_send(HostCommand::SetClipboardMode{ClipboardDirection::HostToViewer});
    commands.first.try_send(HostCommand::SetVideoPrefs{VideoPrefs{.max_height = 720, .fps = 30, .preset = 1}});
    commands.first.try_send(HostCommand::SetUnattendedPassword{"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"});
    commands.first.try_send(HostCommand::SetUnattendedPrefs{
        .ip_whitelist = "10.0.0.0/8", .idle_lock_index = 2, .enabled = true, .require_2fa = true, .notify = true});
    std::optional<ClientEvent::TransferFinished> finished;
    std::optional<ClientEvent::TotpEnrollmentShown> enrolment;
    // The refused transfer answers the second command and the enrolment the last, so with both in
    // hand the commands queued between them have had their turn. Other events are skipped.
    while (!finished || !enrolment) {
      auto ev = co_await next_event();
      CO_REQUIRE(ev);
      if (auto* f = ev->get_if<ClientEvent::TransferFinished>()) finished = *f;
      if (auto* e = ev->get_if<ClientEvent::TotpEnrollmentShown>()) enrolment = *e;
    }
    EXPECT_EQ(finished->error, std::optional<std::string>("file transfer is not available"));
    // Searching from position 0 makes rfind a prefix test; the secret after it differs per run.
    EXPECT_EQ(enrolment->otpauth_uri.rfind("otpauth://totp/Quelmark:unattended?secret=", 0), 0u);
    EXPECT_TRUE(shared.unattended->get().totp_secret) << "the new code secret is held";
    EXPECT_TRUE(shared.pin_refresh_requested->load());
    EXPECT_EQ(shared.control_allowed->load(), 1u);
    EXPECT_EQ(shared.clipboard_direction->get(), ClipboardDirection::HostToViewer);
    EXPECT_EQ(shared.video_prefs->get(), (VideoPrefs{.max_height = 720, .fps = 30, .preset = 1}));
    const UnattendedSettings u = shared.unattended->get();
    EXPECT_EQ(u.password_phc, std::optional<std::string>("$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"));
    // The index picks a preset: 2 gives 1800 s, as 1 gives 900 s in the host loop tests.
    EXPECT_EQ(u.idle_lock, std::optional<std::chrono::seconds>(1800s));
    EXPECT_EQ(u.allowed_addresses.size(), 1u);
    EXPECT_FALSE(u.allow_list_blank);
    EXPECT_TRUE(u.notify);
    // Neither the refused transfer nor a settings change may end the stream.
    EXPECT_FALSE(session.is_done());

    // The operator ends it: EndSession reaches the viewer, then the stream ends.
    commands.first.try_send(HostCommand::StopSession{});
    bool saw_end = false;
    // Reads on past EndSession until no message comes, so pings in between do no harm and the
    // stream is seen to close.
    for (;;) {
      auto r = co_await viewer.read();
      if (!r.message) break;
      if (r.is<ControlMessage::EndSession>()) saw_end = true;
    }
    EXPECT_TRUE(saw_end);
    auto outcome = co_await session.get();
    CO_REQUIRE(outcome);
    EXPECT_EQ(*outcome, SessionOutcome::Streamed);
  }());
  const auto events = all_events();
  EXPECT_EQ(only<ClientEvent::SessionEnded>(events), (std::vector<ClientEvent::SessionEnded>{{0}}));
  // Includes the one next_event took above, so a second answer to the same SendFiles would show
  // here.
  EXPECT_EQ(only<ClientEvent::TransferFinished>(events).size(), 1u);
}

}  // namespace
}  // namespace qk_client_core::host
