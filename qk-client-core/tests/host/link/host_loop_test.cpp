// The host loop against a real homebase link: the test homebase pushes
// announcements and offers, the test plays the client service on the command
// channel and the link keeper (it hands the loop's link its connection), and a
// stand-in for the session records what it was lent and ends as each case
// scripts it. Time is a manual clock.
#include "host/link/host_loop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <eventually.h>
#include <qk_crypto/totp.h>
#include <qk_crypto/unattended_secret.h>
#include <qk_runtime/clock.h>
#include <qk_runtime/log.h>
#include <qk_runtime/select.h>
#include <qk_runtime/sleep.h>
#include <qk_runtime/thread.h>
#include <qk_transport/quic/endpoint.h>
#include <qk_transport/tls.h>
#include <temp_dir.h>
#include <test_ca.h>
#include <test_homebase.h>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include "host/link/host_link_env.h"
#include "settings/config_test_env.h"

namespace qk_client_core::host {
namespace {

using namespace std::chrono_literals;
using Msg = qk_proto::HomebaseMessage;
using qk_runtime::log::Level;
using qk_test::TestHomebase;

constexpr std::uint64_t HOST_RERI = 4242;
constexpr std::string_view TARGET = "qk_client_core::host";

qk_proto::SessionId session_id(std::uint8_t b) {
  qk_proto::SessionId id;
  id.bytes.fill(b);
  return id;
}

Msg incoming_connect(std::uint8_t sid, std::uint64_t peer, std::string_view name) {
  return Msg::IncomingConnect{session_id(sid), qk_proto::ReriId{peer}, *qk_proto::Bounded<256>::create(name)};
}

// After the test clock's start (2025): an offer made for the PIN the loop holds.
constexpr std::uint64_t PUNCH_US = 1'800'000'000'000'000;

Msg rendezvous_ready(std::uint8_t sid, std::uint64_t peer, std::string_view name = "name in the offer",
                     std::uint64_t punch_us = PUNCH_US) {
  qk_proto::RendezvousReady ready;
  ready.offer.session_id = session_id(sid);
  ready.offer.punch_at_unix_us = punch_us;
  ready.peer_reri_id = qk_proto::ReriId{peer};
  ready.peer_name = *qk_proto::Bounded<256>::create(name);
  return Msg::RendezvousReady{std::move(ready)};
}

const Msg ACK = Msg::Ack{};
const Msg REJECTED = Msg::Rejected{qk_proto::RejectReason::Unavailable};

// What the session stand-in saw of one call.
struct SessionCall {
  qk_proto::SessionId session_id;
  qk_proto::ReriId peer_reri_id;
  std::string viewer_name;
  std::string pin;
  bool shares_cells = false;  // the loop's own cells, not copies
  bool uses_loop_clock = false;
  bool uses_loop_pool = false;      // its file work goes to the loop's blocking pool
  std::uint32_t failed_before = 0;  // as the loop told the attempt
  bool viewer_gone = false;         // the loop told it its viewer announced a newer attempt
};

using SessionScript = std::function<Result<SessionOutcome>(AcceptSessionArgs&)>;
// A step that waits as a session does (for a viewer, for its streaming to end).
using WaitingSessionScript = std::function<asio::awaitable<Result<SessionOutcome>>(AcceptSessionArgs&)>;

// One scripted session: held (when `hold` is given) until the test sets it or
// the loop tells the session its viewer has gone, then `run`, or `waits` in its
// place when given.
struct ScriptStep {
  SessionScript run;
  std::shared_ptr<qk_runtime::Event> hold;
  WaitingSessionScript waits;
};

class HostLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "data");
    env_.set("QK_MACHINE_KEY", (root_ / "machine.key").string());

    identity_ = testing_env::test_identity(HOST_RERI, root_ / "data");

    auto [etx, erx] = client_event_channel();
    events_tx_ = std::move(etx);
    events_rx_ = std::move(erx);
    auto [ctx, crx] = host_command_channel();
    commands_tx_ = std::move(ctx);
    commands_rx_ = std::move(crx);
    auto [ktx, krx] = consent_reply_channel();
    consent_tx_ = std::move(ktx);
    consent_rx_ = std::move(krx);
  }

  void TearDown() override { stop(); }

  // Connects to the homebase and runs the loop on a thread of its own.
  void start() {
    std::promise<bool> up;
    auto up_future = up.get_future();
    loop_thread_ = std::thread([this, up = std::move(up)]() mutable {
      qk_runtime::Runtime rt;
      pool_ = &rt.blocking_pool();
      result_ = rt.block_on(run(up));
      loop_ended_ = true;
    });
    ASSERT_TRUE(up_future.get()) << "no homebase link";
    ASSERT_TRUE(hb_.wait_for_reri(qk_proto::ReriId{HOST_RERI}));
  }

  asio::awaitable<Result<void>> run(std::promise<bool>& up) {
    auto ex = co_await asio::this_coro::executor;
    loop_executor_ = ex;
    auto endpoint = qk_transport::bind_quic_endpoint(ex, {asio::ip::make_address("127.0.0.1"), 0});
    auto config = qk_transport::homebase_client_tls_config(hb_.spki_pin(), identity_.tls_identity());
    if (!endpoint || !config) {
      up.set_value(false);
      co_return ErrorChain::msg("set-up");
    }
    auto conn = co_await endpoint->connect(hb_.address(), std::move(*config));
    if (!conn) {
      up.set_value(false);
      co_return ErrorChain::msg("connect");
    }
    PinState pin(qk_crypto::generate_pin(), clock_.now());
    initial_pin_ = std::string(pin.pin.digits());
    link_.adopt(*conn, TestHomebase::default_salt(), ex);
    up.set_value(true);

    HostLoopArgs args{
        .link = link_,
        .endpoint = *endpoint,
        .identity = identity_,
        .pin = pin,
        .shared = shared_,
        .events = events_tx_,
        .consent = consent_rx_,
        .commands = commands_rx_,
        .clock = clock_,
        .run_host_video = {},
        .generate_pin = [] { return qk_crypto::generate_pin(); },
        .blocking_pool = pool_,
        .hooks = {.accept_session = [this](AcceptSessionArgs a) { return fake_session(std::move(a)); }},
    };
    Result<void> result = co_await run_host_loop(std::move(args));
    final_failed_attempts_ = pin.failed_attempts;
    link_closed_by_loop_ = conn->close_reason().has_value();
    link_.drop(ErrorChain::msg("test over"));
    conn->close(0, "done");
    endpoint->close();
    co_return result;
  }

  asio::awaitable<Result<SessionOutcome>> fake_session(AcceptSessionArgs args) {
    ScriptStep step;
    std::size_t index = 0;
    {
      std::lock_guard lock(m_);
      index = calls_.size();
      calls_.push_back(SessionCall{
          .session_id = args.announcement.offer.session_id,
          .peer_reri_id = args.announcement.peer_reri_id,
          .viewer_name = args.viewer_name,
          .pin = std::string(args.pin.pin.digits()),
          .shares_cells = args.shared.unattended == shared_.unattended &&
                          args.shared.pin_refresh_requested == shared_.pin_refresh_requested,
          .uses_loop_clock = &args.clock == &clock_,
          .uses_loop_pool = pool_ != nullptr && args.blocking_pool == pool_,
          .failed_before = args.signals->failed_before,
      });
      if (!script_.empty()) {
        step = std::move(script_.front());
        script_.pop_front();
      }
    }
    cv_.notify_all();
    if (step.hold) {
      std::minstd_rand rng{7};
      (void)co_await qk_runtime::select(rng, *step.hold, args.signals->viewer_gone);
      std::lock_guard lock(m_);
      calls_[index].viewer_gone = args.signals->viewer_gone.is_set();
    }
    if (step.waits) co_return co_await step.waits(args);
    co_return step.run ? step.run(args) : Result<SessionOutcome>(SessionOutcome::Refused);
  }

  // A session that streams until the host's commands end, as a streaming session does.
  asio::awaitable<Result<SessionOutcome>> streams(AcceptSessionArgs& args) {
    args.signals->streaming.set();
    streams_ += 1;
    // No co_await in a loop's condition: the compiler mishandles it.
    for (;;) {
      std::optional<HostCommand> command = co_await args.commands.recv();
      if (!command) break;
    }
    streams_ended_ += 1;
    co_return SessionOutcome::Streamed;
  }

  void script(SessionScript step) {
    std::lock_guard lock(m_);
    script_.push_back(ScriptStep{.run = std::move(step), .hold = nullptr, .waits = {}});
  }
  // The next session waits, taking no push itself, until the returned event
  // is set or its viewer is gone; then it ends as `step` says.
  std::shared_ptr<qk_runtime::Event> script_held(SessionScript step) {
    auto release = std::make_shared<qk_runtime::Event>();
    std::lock_guard lock(m_);
    script_.push_back(ScriptStep{.run = std::move(step), .hold = release, .waits = {}});
    return release;
  }
  // Waits until `n` sessions have been started.
  bool sessions_started(std::size_t n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }
  void script_waiting(WaitingSessionScript step) {
    std::lock_guard lock(m_);
    script_.push_back(ScriptStep{.run = {}, .hold = nullptr, .waits = std::move(step)});
  }
  static SessionScript ends(SessionOutcome outcome) {
    return [outcome](AcceptSessionArgs&) { return Result<SessionOutcome>(outcome); };
  }

  std::vector<SessionCall> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

  // Closes the command channel and waits for the loop to end.
  Result<void> stop() {
    commands_tx_.reset();
    if (loop_thread_.joinable()) loop_thread_.join();
    return result_;
  }

  void send(HostCommand command) { ASSERT_TRUE(commands_tx_->send_blocking(std::move(command))); }

  // Runs `fn` on the loop's thread, where the link lives, and waits for it.
  void post_to_loop(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(loop_executor_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  bool link_up() {
    bool up = false;
    post_to_loop([&] { up = link_.up(); });
    return up;
  }
  // Polls `pred` on the loop's thread until it holds (10 s at most).
  bool eventually_on_loop(const std::function<bool()>& pred) {
    return qk_test::eventually_blocking([&] {
      bool held = false;
      post_to_loop([&] { held = pred(); });
      return held;
    });
  }

  std::optional<ClientEvent> next_event(std::chrono::milliseconds timeout = 10s) {
    return events_rx_.recv_blocking_for(timeout);
  }

  // Everything the loop raised until it handled every push and command given
  // so far: a SendFiles with no session answers with TransferFinished, and the
  // loop takes the next command only when it is done with what came before.
  std::vector<ClientEvent> sync() {
    send(HostCommand::SendFiles{"/tmp/x"});
    std::vector<ClientEvent> out;
    while (auto e = next_event()) {
      if (e->is<ClientEvent::TransferFinished>()) return out;
      out.push_back(std::move(*e));
    }
    ADD_FAILURE() << "the loop did not answer";
    return out;
  }

  Msg push(const Msg& m) {
    auto reply = hb_.push(qk_proto::ReriId{HOST_RERI}, m);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : Msg::Ack{};
  }

  // One announced session with its offer, waited for until the stand-in ran.
  // The homebase announces a viewer's offer and then says it is ready; the host takes both.
  void announce(std::uint8_t sid, std::uint64_t peer, std::string_view name = "viewer",
                std::uint64_t punch_us = PUNCH_US) {
    EXPECT_EQ(push(incoming_connect(sid, peer, name)), ACK);
    EXPECT_EQ(push(rendezvous_ready(sid, peer, "name in the offer", punch_us)), ACK);
  }

  void offer_session(std::uint8_t sid, std::uint64_t peer, std::string_view name = "viewer",
                     std::uint64_t punch_us = PUNCH_US) {
    const std::size_t before = calls().size();
    announce(sid, peer, name, punch_us);
    std::unique_lock lock(m_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return calls_.size() > before; })) << "no session started";
  }

  std::size_t pake_reports() const {
    std::size_t n = 0;
    for (const auto& r : hb_.requests())
      if (r.message && r.message->is<Msg::PakeFailed>()) ++n;
    return n;
  }

  qk_runtime::log::ScopedCapture cap_;
  testing_env::ScopedEnv env_;
  qk_test::TempDir tmp_{"qk-host-loop"};
  std::filesystem::path root_ = tmp_.path();
  TestHomebase hb_;
  DeviceIdentity identity_;
  qk_runtime::ManualClock clock_;
  qk_runtime::BlockingPool* pool_ = nullptr;  // the loop thread's runtime's, while it runs
  HostLink link_{std::shared_ptr<qk_runtime::Clock>(std::shared_ptr<void>(), &clock_)};
  HostShared shared_ = HostShared::create({});

  ClientEventSender events_tx_;
  ClientEventReceiver events_rx_;
  std::optional<HostCommandSender> commands_tx_;
  HostCommandReceiver commands_rx_;
  ConsentReplySender consent_tx_;
  ConsentReplyReceiver consent_rx_;

  std::thread loop_thread_;
  asio::any_io_executor loop_executor_;
  Result<void> result_ = ErrorChain::msg("not run");
  std::string initial_pin_;
  std::uint32_t final_failed_attempts_ = 0;
  bool link_closed_by_loop_ = false;

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<SessionCall> calls_;
  std::deque<ScriptStep> script_;
  std::atomic<bool> loop_ended_{false};
  std::atomic<int> streams_{0};        // streaming sessions started
  std::atomic<int> streams_ended_{0};  // and ended by the end of the commands
};

std::size_t rotations(const qk_runtime::log::CaptureSink& sink, std::string_view reason) {
  std::size_t n = 0;
  for (const auto& r : sink.records())
    if (r.message == "PIN rotated" && r.raw_field("reason") == reason) ++n;
  return n;
}

std::size_t pin_changes(const std::vector<ClientEvent>& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.is<ClientEvent::PinChanged>() ? 1 : 0;
  return n;
}

// ---- announcements and offers ---------------------------------------------------------

TEST_F(HostLoopTest, OfferStartsOneSessionLabelledWithTheLatestAnnouncement) {
  start();
  EXPECT_EQ(push(incoming_connect(1, 77, "first name")), ACK);
  EXPECT_EQ(push(incoming_connect(1, 77, "second name")), ACK);
  EXPECT_EQ(push(rendezvous_ready(1, 77, "name in the offer")), ACK);
  // An announcement whose name is not UTF-8 is kept as "unknown".
  offer_session(2, 78, "\xff\xfe bad");
  sync();

  const auto seen = calls();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].session_id, session_id(1));
  EXPECT_EQ(seen[0].peer_reri_id.value, 77u);
  EXPECT_EQ(seen[0].viewer_name, "second name");
  EXPECT_EQ(seen[0].pin, initial_pin_);
  EXPECT_TRUE(seen[0].shares_cells);
  EXPECT_TRUE(seen[0].uses_loop_clock);
  EXPECT_TRUE(seen[0].uses_loop_pool);
  EXPECT_EQ(seen[1].viewer_name, "unknown");

  const auto unknown = cap_->records();
  bool logged = false;
  for (const auto& r : unknown) {
    if (r.message == "incoming connect" && r.raw_field("name") == "unknown") {
      logged = true;
      EXPECT_EQ(r.level, Level::Info);
      EXPECT_EQ(r.target, TARGET);
      EXPECT_EQ(r.raw_field("peer"), "000 000 078");
    }
  }
  EXPECT_TRUE(logged);
  // The announcement was consumed: the same offer again finds none.
  EXPECT_EQ(push(rendezvous_ready(1, 77)), ACK);
  sync();
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_TRUE(cap_->contains(Level::Warn, TARGET, "offer for an unannounced session; ignoring"));
}

TEST_F(HostLoopTest, AnnouncedNameStaysOneLineInTheLogAndTheSession) {
  // The name is the viewer's own text, relayed by the homebase: the consent dialog and the
  // log show it, so a line break or a terminal sequence in it is shown escaped.
  start();
  offer_session(4, 79, "desk\n2026-01-01T00:00:00.000000Z ERROR ThreadId(01) quelmark: forged\x1b[2J");
  sync();
  const std::string shown = "desk\\n2026-01-01T00:00:00.000000Z ERROR ThreadId(01) quelmark: forged\\u{1b}[2J";
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].viewer_name, shown);
  const auto logged = cap_->find("incoming connect", TARGET);
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->raw_field("name"), shown);
  EXPECT_EQ(std::count(logged->line.begin(), logged->line.end(), '\n'), 1);
  EXPECT_EQ(logged->line.find('\x1b'), std::string::npos);
}

TEST_F(HostLoopTest, OfferFromAnotherPeerIsAckedDroppedAndConsumesTheAnnouncement) {
  start();
  EXPECT_EQ(push(incoming_connect(3, 100, "viewer")), ACK);
  EXPECT_EQ(push(rendezvous_ready(3, 101)), ACK);
  sync();
  EXPECT_TRUE(cap_->contains(Level::Warn, TARGET, "offer peer id does not match the announcement; ignoring"));
  EXPECT_FALSE(cap_->contains(Level::Warn, TARGET, "offer for an unannounced session; ignoring"));

  EXPECT_EQ(push(rendezvous_ready(3, 100)), ACK);
  sync();
  EXPECT_TRUE(cap_->contains(Level::Warn, TARGET, "offer for an unannounced session; ignoring"));
  EXPECT_TRUE(calls().empty());
}

TEST_F(HostLoopTest, PushesItDoesNotServeAreRejectedAndTheLoopGoesOn) {
  start();
  // Bytes that do not decode.
  auto raw = hb_.push_raw(qk_proto::ReriId{HOST_RERI}, {0x02, 0x7f});
  ASSERT_TRUE(raw) << raw.error();
  auto decoded = qk_proto::decode_homebase_message(*raw);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, REJECTED);
  EXPECT_TRUE(cap_->contains(Level::Debug, TARGET, "undecodable server rpc"));
  EXPECT_FALSE(cap_->find("undecodable server rpc")->raw_field("error")->empty());

  // Well-formed messages that are not pushed requests of the host loop.
  const std::vector<Msg> others = {Msg::TerminateSession{session_id(9)}, Msg::GetSalt{}, ACK};
  for (const auto& m : others) EXPECT_EQ(push(m), REJECTED) << qk_proto::to_debug_string(m);

  offer_session(4, 5);
  EXPECT_EQ(calls().size(), 1u);
}

// ---- the PIN's age -------------------------------------------------------------------

TEST_F(HostLoopTest, PinOlderThanADayIsRotatedAtTheNextIteration) {
  start();
  clock_.advance(std::chrono::hours(24));
  send(HostCommand::SetHostOption{1});  // the iteration after it checks the age
  EXPECT_EQ(pin_changes(sync()), 0u);
  EXPECT_EQ(rotations(cap_.sink(), "24h age"), 0u);

  clock_.advance(1ns);
  send(HostCommand::SetHostOption{0});
  const auto events = sync();
  ASSERT_EQ(pin_changes(events), 1u);
  EXPECT_EQ(rotations(cap_.sink(), "24h age"), 1u);
  EXPECT_NE(events[0].get_if<ClientEvent::PinChanged>()->pin, initial_pin_);
  ASSERT_TRUE(hb_.wait_for_requests(1));
  EXPECT_TRUE(hb_.requests().back().message->is<Msg::RegisterPinLookup>());
}

// ---- host commands ---------------------------------------------------------------------

TEST_F(HostLoopTest, CommandsUpdateTheSharedCellsBetweenSessions) {
  start();
  FileTransferPolicy policy;
  policy.max_bytes = 1024;
  policy.extensions = {"txt"};
  const VideoPrefs prefs{.max_height = 720, .fps = 24, .preset = 2};
  send(HostCommand::SetHostOption{7});
  send(HostCommand::SetClipboardMode{ClipboardDirection::HostToViewer});
  send(HostCommand::SetFilePolicy{policy});
  send(HostCommand::SetVideoPrefs{prefs});
  send(HostCommand::SetUnattendedPassword{"$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA"});
  send(HostCommand::StopSession{});
  const auto events = sync();
  EXPECT_TRUE(events.empty());
  // One SendFiles gave exactly one TransferFinished, with the text.
  EXPECT_FALSE(events_rx_.try_recv());

  EXPECT_EQ(shared_.control_allowed->load(), 7u);  // stored unchanged
  EXPECT_EQ(shared_.clipboard_direction->get(), ClipboardDirection::HostToViewer);
  EXPECT_EQ(shared_.file_policy->get(), policy);
  EXPECT_EQ(shared_.video_prefs->get(), prefs);
  EXPECT_EQ(shared_.unattended->get().password_phc, "$argon2id$v=19$m=65536,t=3,p=4$c2FsdA$aGFzaA");
}

TEST_F(HostLoopTest, SendFilesWithoutSessionFinishesOnceWithNoActiveSession) {
  start();
  send(HostCommand::SendFiles{"/home/op/report.pdf"});
  auto e = next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, ClientEvent(ClientEvent::TransferFinished{std::string("no active session")}));
  EXPECT_FALSE(events_rx_.recv_blocking_for(200ms));
}

TEST_F(HostLoopTest, RequestNewPinRotatesWithManualRefresh) {
  start();
  send(HostCommand::RequestNewPin{});
  EXPECT_EQ(pin_changes(sync()), 1u);
  EXPECT_EQ(rotations(cap_.sink(), "manual refresh"), 1u);
}

TEST_F(HostLoopTest, RequiredCodeSecretIsCreatedAndShownOnceThenKept) {
  start();
  const HostCommand::SetUnattendedPrefs prefs{
      .ip_whitelist = "10.0.0.1, nonsense", .idle_lock_index = 1, .enabled = true, .require_2fa = true, .notify = true};
  send(prefs);
  auto events = sync();
  ASSERT_EQ(events.size(), 1u);
  const auto* shown = events[0].get_if<ClientEvent::TotpEnrollmentShown>();
  ASSERT_TRUE(shown);
  const auto held = shared_.unattended->get();
  ASSERT_TRUE(held.totp_secret);
  EXPECT_EQ(held.totp_secret->size(), 20u);
  EXPECT_EQ(shown->secret_b32, qk_crypto::build_totp(held.totp_secret->span())->secret_b32());
  EXPECT_EQ(shown->otpauth_uri, "otpauth://totp/Quelmark:unattended?secret=" + shown->secret_b32 + "&issuer=Quelmark");
  EXPECT_TRUE(std::filesystem::exists(identity_.data_dir / "unattended-totp.sealed"));
  EXPECT_TRUE(held.enabled && held.require_2fa && held.notify);
  EXPECT_EQ(held.idle_lock, std::chrono::seconds(900));
  EXPECT_EQ(held.allowed_addresses.size(), 1u);
  EXPECT_FALSE(held.allow_list_blank);

  // Again, and after the requirement was turned off and on: the same secret,
  // never shown again.
  send(prefs);
  send(HostCommand::SetUnattendedPrefs{.ip_whitelist = " ", .require_2fa = false});
  EXPECT_TRUE(sync().empty());
  EXPECT_TRUE(shared_.unattended->get().totp_secret == held.totp_secret);
  EXPECT_TRUE(shared_.unattended->get().allow_list_blank);
  send(prefs);
  EXPECT_TRUE(sync().empty());
  EXPECT_TRUE(shared_.unattended->get().totp_secret == held.totp_secret);
}

TEST_F(HostLoopTest, StoredCodeSecretIsLoadedWithoutEnrolment) {
  auto stored = qk_crypto::load_or_create_unattended_secret(identity_.data_dir);
  ASSERT_TRUE(stored) << qk_crypto::to_string(stored.error());
  start();
  send(HostCommand::SetUnattendedPrefs{.ip_whitelist = "", .require_2fa = true});
  EXPECT_TRUE(sync().empty());
  const auto held = shared_.unattended->get();
  ASSERT_TRUE(held.totp_secret);
  EXPECT_TRUE(*held.totp_secret == stored->secret);
}

// ---- after a session -----------------------------------------------------------------------

// A refresh the streaming noted during the session: the session's own ending
// rotates once, or, when it did not rotate, the loop does.
struct RefreshCase {
  SessionOutcome outcome;
  const char* reason;
};

class HostLoopRefreshTest : public HostLoopTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(HostLoopRefreshTest, RefreshAskedDuringASessionRotatesOnceAfterIt) {
  start();
  script([outcome = GetParam().outcome](AcceptSessionArgs& a) {
    a.shared.pin_refresh_requested->store(true);  // as the streaming does on RequestNewPin
    return Result<SessionOutcome>(outcome);
  });
  offer_session(10, 50);
  EXPECT_EQ(pin_changes(sync()), 1u);
  EXPECT_EQ(rotations(cap_.sink(), GetParam().reason), 1u);
  EXPECT_EQ(cap_->count("PIN rotated"), 1u);
  EXPECT_FALSE(shared_.pin_refresh_requested->load());
}

INSTANTIATE_TEST_SUITE_P(Outcomes, HostLoopRefreshTest,
                         ::testing::Values(RefreshCase{SessionOutcome::Streamed, "session end"},
                                           RefreshCase{SessionOutcome::Refused, "manual refresh (mid-session)"}),
                         [](const ::testing::TestParamInfo<RefreshCase>& info) {
                           return info.param.outcome == SessionOutcome::Streamed ? std::string("Streamed")
                                                                                 : std::string("Refused");
                         });

// A session that streamed until its connection was lost, as the streaming marks it.
Result<SessionOutcome> lost_session(AcceptSessionArgs& a) {
  a.shared.session_lost->store(true);
  return Result<SessionOutcome>(SessionOutcome::Streamed);
}

TEST_F(HostLoopTest, ALostSessionKeepsThePinSoItsViewerReconnectsWithIt) {
  start();
  script(lost_session);
  offer_session(30, 70);
  EXPECT_EQ(pin_changes(sync()), 0u);
  EXPECT_FALSE(shared_.session_lost->load()) << "taken by the loop";
  // The viewer is back within the window, with the PIN it typed; that session ends normally.
  script(ends(SessionOutcome::Streamed));
  offer_session(31, 70);
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].pin, initial_pin_);
  EXPECT_EQ(pin_changes(sync()), 1u);
  EXPECT_EQ(rotations(cap_.sink(), "session end"), 1u);
  // The window ending later changes nothing more: the PIN was rotated since.
  clock_.advance(RECONNECT_WINDOW);
  EXPECT_EQ(pin_changes(sync()), 0u);
}

TEST_F(HostLoopTest, APinKeptForAReconnectThatNeverCameIsRotatedWhenTheWindowEnds) {
  start();
  script(lost_session);
  offer_session(32, 71);
  EXPECT_EQ(pin_changes(sync()), 0u);
  clock_.advance(RECONNECT_WINDOW - 1ms);
  EXPECT_EQ(pin_changes(sync()), 0u);
  // No command or push is needed: the loop wakes for it.
  clock_.advance(1ms);
  auto changed = next_event();
  ASSERT_TRUE(changed);
  ASSERT_TRUE(changed->is<ClientEvent::PinChanged>());
  EXPECT_NE(changed->get_if<ClientEvent::PinChanged>()->pin, initial_pin_);
  EXPECT_EQ(rotations(cap_.sink(), "session end"), 1u);
}

TEST_F(HostLoopTest, AViewerThatAnnouncedItselfDuringItsLostSessionIsServedAfterIt) {
  start();
  // While the lost session still streamed, its viewer's new announcement was
  // taken in (as the session beacon does); only the offer comes to the loop.
  script([](AcceptSessionArgs& a) {
    a.shared.returning_viewer->set(ReturningViewer{session_id(41), qk_proto::ReriId{72}, "back again"});
    return lost_session(a);
  });
  offer_session(40, 72);
  EXPECT_EQ(push(rendezvous_ready(41, 72)), ACK);
  std::unique_lock lock(m_);
  ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return calls_.size() >= 2; })) << "the returning viewer was not served";
  EXPECT_EQ(calls_[1].session_id, session_id(41));
  EXPECT_EQ(calls_[1].viewer_name, "back again");
  EXPECT_EQ(calls_[1].pin, initial_pin_);
  lock.unlock();
  EXPECT_FALSE(shared_.returning_viewer->get().has_value());
}

TEST_F(HostLoopTest, FailedSessionIsLoggedAndNotCounted) {
  start();
  script([](AcceptSessionArgs&) {
    return Result<SessionOutcome>(ErrorChain::msg("punch failed").context("accept session"));
  });
  offer_session(20, 60);
  EXPECT_EQ(pin_changes(sync()), 0u);
  const auto warn = cap_->find("session error", TARGET);
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, Level::Warn);
  EXPECT_EQ(warn->field("error"), ErrorChain::msg("punch failed").context("accept session").plain());
  EXPECT_EQ(pake_reports(), 0u);
  ASSERT_TRUE(stop());
  EXPECT_EQ(final_failed_attempts_, 0u);
}

TEST_F(HostLoopTest, ThirdFailureLocksOutAndHoldsPushesUntilItEnds) {
  start();
  script(ends(SessionOutcome::PinFailed));
  script(ends(SessionOutcome::UnattendedFailed));
  script(ends(SessionOutcome::PinFailed));
  offer_session(30, 70);
  offer_session(31, 70);
  EXPECT_EQ(pin_changes(sync()), 0u);
  EXPECT_EQ(pake_reports(), 1u);

  offer_session(32, 70);
  // The third failure rotates the PIN and announces the lock-out, then waits.
  auto changed = next_event();
  ASSERT_TRUE(changed && changed->is<ClientEvent::PinChanged>());
  auto lockout = next_event();
  ASSERT_TRUE(lockout);
  EXPECT_EQ(*lockout, ClientEvent(ClientEvent::PinLockout{3, 5}));
  EXPECT_EQ(rotations(cap_.sink(), "3 failed PIN confirmations"), 1u);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(pake_reports(), 2u);

  // A push during the lock-out is answered only once it is over.
  std::promise<qk_test::PushResult> answered;
  auto answer = answered.get_future();
  hb_.post_push(qk_proto::ReriId{HOST_RERI}, incoming_connect(33, 70, "viewer"),
                [&answered](qk_test::PushResult r) { answered.set_value(std::move(r)); });
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  clock_.advance(5s);
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), qk_test::PushResult(ACK));
  EXPECT_EQ(pin_changes(sync()), 0u);
  ASSERT_TRUE(stop());
  EXPECT_EQ(final_failed_attempts_, 0u);
}

// ---- how the loop ends ---------------------------------------------------------------------

TEST_F(HostLoopTest, EndsOkWhenTheCommandChannelCloses) {
  start();
  auto result = stop();
  EXPECT_TRUE(result) << result.error().chain();
}

// While no link is up the loop still serves the host's commands; it ends only once no link
// will come any more, with the reason.
TEST_F(HostLoopTest, ServesCommandsWhileNoLinkIsUpAndEndsWhenNoLinkWillCome) {
  start();
  post_to_loop([this] { link_.drop(ErrorChain::msg("lost")); });
  send(HostCommand::SetHostOption{3});
  EXPECT_TRUE(sync().empty());
  EXPECT_EQ(shared_.control_allowed->load(), 3u);
  post_to_loop([this] { link_.end(ErrorChain::msg("homebase refused GetSalt: not authorized")); });
  loop_thread_.join();
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().chain(), "homebase refused GetSalt: not authorized");
}

// A refused registration of a new PIN drops the link (the next one registers the PIN and
// shows it); nothing is shown for a PIN the homebase does not know, and the loop goes on.
TEST_F(HostLoopTest, ARefusedRotationDropsTheLinkAndTheLoopGoesOn) {
  hb_.reply_with<Msg::RegisterPinLookup>(REJECTED);
  start();
  send(HostCommand::RequestNewPin{});
  EXPECT_EQ(pin_changes(sync()), 0u);
  EXPECT_EQ(cap_->count("PIN rotated"), 0u);
  EXPECT_TRUE(cap_->contains(Level::Warn, TARGET, "new PIN not registered; it is shown once the homebase takes it"));
  EXPECT_FALSE(link_up());
  // The dropped link's connection is closed: no push is taken from a link nobody serves.
  EXPECT_TRUE(hb_.wait_for_connections(1));
  ASSERT_TRUE(eventually_on_loop([&] { return hb_.live_connection_count() == 0; }));
  ASSERT_TRUE(stop());
}

// ---- which attempts get an exchange, and which count ----------------------------------

// Every exchange that runs is counted and reported, whatever date the offer
// carries: the date is the homebase's, and the lock-out is there for exactly
// the case where the homebase routes guesses.
TEST_F(HostLoopTest, EveryFailedExchangeIsCountedWhateverTheOffersDate) {
  start();
  const auto before_us = static_cast<std::uint64_t>(clock_.unix_micros());
  clock_.advance(10s);
  send(HostCommand::RequestNewPin{});
  EXPECT_EQ(pin_changes(sync()), 1u);
  for (std::uint8_t sid = 40; sid < 42; ++sid) {
    script(ends(SessionOutcome::PinFailed));
    offer_session(sid, 70, "viewer", before_us - 1'000'000);  // dated before the PIN
  }
  sync();
  EXPECT_EQ(pake_reports(), 2u);
  ASSERT_TRUE(stop());
  EXPECT_EQ(final_failed_attempts_, 2u);
}

// Offers that came while a session ran wait their turn; those announced under
// a PIN that has been replaced meanwhile (here by the lock-out the session
// ended in) cannot know the new one: each is refused at once, with no exchange
// and nothing counted against the new PIN.
TEST_F(HostLoopTest, OffersQueuedUnderAnEarlierPinAreRefusedWithoutAnExchange) {
  start();
  script(ends(SessionOutcome::PinFailed));
  script(ends(SessionOutcome::PinFailed));
  offer_session(1, 70);
  offer_session(2, 70);
  auto release = script_held(ends(SessionOutcome::PinFailed));
  offer_session(3, 70);
  for (std::uint8_t sid = 10; sid < 22; ++sid) announce(sid, 100 + sid, "guess");
  release->set();
  std::optional<ClientEvent> lockout;
  while ((lockout = next_event()) && !lockout->is<ClientEvent::PinLockout>()) {
  }
  ASSERT_TRUE(lockout) << "no lock-out";
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(5s);
  sync();
  EXPECT_EQ(calls().size(), 3u) << "a queued offer ran an exchange against the new PIN";
  EXPECT_EQ(cap_->count("offer announced under an earlier PIN; refusing it"), 12u);
  EXPECT_EQ(pake_reports(), 3u);

  // An offer announced under the new PIN runs, and its failure counts.
  script(ends(SessionOutcome::PinFailed));
  offer_session(30, 71);
  sync();
  EXPECT_EQ(pake_reports(), 4u);
  ASSERT_TRUE(stop());
  EXPECT_EQ(final_failed_attempts_, 1u);
}

// A viewer runs one attempt at a time: when it announces a newer one (it never
// got the homebase's answer and pressed Connect again, say), the attempt being
// served is told at once and ends, and an older offer of it still waiting is
// dropped. Only the newest attempt reaches its PIN exchange.
TEST_F(HostLoopTest, ANewerAnnouncementOfAViewerEndsItsOlderAttempts) {
  start();
  (void)script_held(ends(SessionOutcome::Refused));
  offer_session(1, 70);
  EXPECT_EQ(push(incoming_connect(2, 70, "viewer")), ACK);
  ASSERT_TRUE(sessions_started(1));
  script(ends(SessionOutcome::Streamed));
  EXPECT_EQ(push(rendezvous_ready(2, 70)), ACK);
  ASSERT_TRUE(sessions_started(2));
  sync();
  auto seen = calls();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].viewer_gone) << "the older attempt was not told";
  EXPECT_EQ(seen[1].session_id, session_id(2));

  // While another viewer's session runs, viewer 70 makes two attempts; only
  // the second is served after it.
  auto other = script_held(ends(SessionOutcome::Refused));
  offer_session(3, 80);
  announce(4, 70);
  announce(5, 70);
  other->set();
  ASSERT_TRUE(sessions_started(4));
  sync();
  seen = calls();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[2].viewer_gone) << "another viewer's announcement ended the session";
  EXPECT_EQ(seen[3].session_id, session_id(5));
  EXPECT_TRUE(cap_->contains(Level::Info, TARGET, "offer dropped: its viewer announced a newer attempt"));
}

// What the homebase announces and offers is held in bounded tables: the oldest
// entry gives way to a new one.
TEST_F(HostLoopTest, AnnouncementsAndWaitingOffersAreBounded) {
  start();
  for (std::uint16_t i = 0; i <= 64; ++i) {
    EXPECT_EQ(push(incoming_connect(static_cast<std::uint8_t>(i), 1000 + i, "viewer")), ACK);
  }
  EXPECT_EQ(push(rendezvous_ready(0, 1000)), ACK);
  sync();
  EXPECT_TRUE(cap_->contains(Level::Warn, TARGET, "offer for an unannounced session; ignoring"));
  EXPECT_TRUE(calls().empty());

  auto held = script_held(ends(SessionOutcome::Refused));
  offer_session(64, 1064);
  for (std::uint8_t sid = 1; sid <= 17; ++sid) EXPECT_EQ(push(rendezvous_ready(sid, 1000 + sid)), ACK);
  held->set();
  ASSERT_TRUE(sessions_started(17));
  sync();
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 17u);
  EXPECT_EQ(seen[1].session_id, session_id(2)) << "the oldest waiting offer did not give way";
  EXPECT_EQ(seen[16].session_id, session_id(17));
  EXPECT_EQ(cap_->count("too many offers waiting; the oldest is dropped"), 1u);
}

// Attempts that connect and then fail (a stalled or wrong exchange, an error
// after the start) count in a row; from the third on, the host's user is told
// each time, so that NEW PIN is at hand. A viewer that never arrived changes
// nothing; a streamed session and a new PIN start the count again.
TEST_F(HostLoopTest, TheUserIsToldWhenConnectionAttemptsKeepFailing) {
  enum class Attempt { Stall, ErrorAfterStart, NeverArrived, Streamed };
  const auto run_attempt = [](Attempt a) -> SessionScript {
    return [a](AcceptSessionArgs& args) -> Result<SessionOutcome> {
      args.signals->started = a != Attempt::NeverArrived;
      if (a == Attempt::Streamed) {
        args.signals->pin_verified = true;
        return SessionOutcome::Streamed;
      }
      if (a == Attempt::ErrorAfterStart) return ErrorChain::msg("read frame: connection lost");
      return SessionOutcome::Refused;
    };
  };
  struct Step {
    Attempt attempt;
    std::uint32_t failed_before;  // as the attempt is told
    std::optional<std::uint32_t> notice;
  };
  const std::vector<Step> first = {
      {Attempt::Stall, 0, std::nullopt},
      {Attempt::ErrorAfterStart, 1, std::nullopt},
      {Attempt::NeverArrived, 2, std::nullopt},
      {Attempt::Stall, 2, 3},
      {Attempt::Stall, 3, 4},
      {Attempt::Streamed, 4, std::nullopt},
      {Attempt::Stall, 0, std::nullopt},
      {Attempt::Stall, 1, std::nullopt},
  };
  start();
  std::uint8_t sid = 1;
  const auto play = [&](const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(int{sid});
      script(run_attempt(step.attempt));
      offer_session(sid, 70);
      std::vector<std::string> notices;
      for (const auto& e : sync())
        if (const auto* n = e.get_if<ClientEvent::ServiceError>()) notices.push_back(n->msg);
      EXPECT_EQ(calls().back().failed_before, step.failed_before);
      if (step.notice) {
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], std::to_string(*step.notice) +
                                  " connection attempts to this reri have failed in a row. If you are not expecting "
                                  "anyone, press NEW PIN.");
        EXPECT_FALSE(failed_attempts_notice(*step.notice).get_if<ClientEvent::ServiceError>()->fatal);
      } else {
        EXPECT_TRUE(notices.empty());
      }
      ++sid;
    }
  };
  play(first);
  send(HostCommand::RequestNewPin{});
  EXPECT_EQ(pin_changes(sync()), 1u);
  play({{Attempt::Stall, 0, std::nullopt}, {Attempt::Stall, 1, std::nullopt}, {Attempt::Stall, 2, 3}});
  const auto warned = cap_->find("connection attempts keep failing", TARGET);
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->level, Level::Warn);
  EXPECT_EQ(warned->raw_field("attempts"), "3");
}

// The failure that locks the PIN out was one under the PIN the lock-out
// replaced: the attempts under the new PIN count from nothing, and the user,
// who has just been told to read out that PIN, is told again only at its third
// failed attempt.
TEST_F(HostLoopTest, AttemptsUnderTheNewPinOfALockOutCountFromNothing) {
  start();
  for (std::uint8_t sid = 1; sid <= 3; ++sid) {
    script(ends(SessionOutcome::PinFailed));
    offer_session(sid, 70);
  }
  std::optional<ClientEvent> lockout;
  while ((lockout = next_event()) && !lockout->is<ClientEvent::PinLockout>()) {
  }
  ASSERT_TRUE(lockout) << "no lock-out";
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(5s);
  sync();

  const SessionScript stall = [](AcceptSessionArgs& args) -> Result<SessionOutcome> {
    args.signals->started = true;
    return SessionOutcome::Refused;
  };
  for (std::uint8_t sid = 4; sid <= 6; ++sid) {
    SCOPED_TRACE(int{sid});
    script(stall);
    offer_session(sid, 71);
    std::size_t notices = 0;
    for (const auto& e : sync()) notices += e.is<ClientEvent::ServiceError>() ? 1 : 0;
    EXPECT_EQ(calls().back().failed_before, sid - 4u);
    EXPECT_EQ(notices, sid == 6 ? 1u : 0u);
  }
  const auto warned = cap_->find("connection attempts keep failing", TARGET);
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->raw_field("attempts"), "3");
}

TEST_F(HostLoopTest, EndingWithoutAnErrorLeavesTheLinkToItsOwner) {
  start();
  ASSERT_TRUE(stop());
  EXPECT_FALSE(link_closed_by_loop_);
}

// A homebase that takes the PakeFailed report and never answers holds the loop
// for the link's request limit at most, and loses its link for it; then the
// loop serves commands again.
TEST_F(HostLoopTest, ASilentHomebaseHoldsTheFailureReportForTheRequestLimitAtMost) {
  start();
  script(ends(SessionOutcome::PinFailed));
  hb_.misbehave_next(qk_test::Misbehaviour::Silence);
  offer_session(1, 0x10);
  ASSERT_TRUE(hb_.wait_for_requests(1));
  ASSERT_TRUE(clock_.wait_for_sleepers(1)) << "the report waits without a limit";
  clock_.advance(link_.timings().request_limit - 1ms);
  EXPECT_FALSE(cap_->find("failed to report PAKE failure"));
  clock_.advance(1ms);
  sync();
  auto failed = cap_->find("failed to report PAKE failure");
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->raw_field("error").value_or("").find("PakeFailed: timed out"), std::string::npos)
      << failed->raw_field("error").value_or("");
  EXPECT_EQ(pake_reports(), 1u);
  EXPECT_FALSE(link_up());
  ASSERT_TRUE(stop());
  EXPECT_EQ(final_failed_attempts_, 1u);
}

// A pushed request whose stream never ends holds up no other push: an announcement and its
// offer behind it start their session at once, and the unfinished push is given up (no
// answer) at the request limit, the link kept.
TEST_F(HostLoopTest, APushThatNeverEndsHoldsUpNoOtherAndIsGivenUpAtTheLimit) {
  start();
  std::promise<qk_test::RawPushResult> stuck_result;
  auto stuck = stuck_result.get_future();
  std::thread pusher([this, &stuck_result] {
    stuck_result.set_value(hb_.push_raw(qk_proto::ReriId{HOST_RERI}, qk_test::Bytes{1, 2}, 10s, false));
  });
  ASSERT_TRUE(clock_.wait_for_sleepers(1)) << "the read waits without a limit";
  offer_session(5, 6);
  EXPECT_EQ(calls().size(), 1u);
  clock_.advance(link_.timings().request_limit);
  ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
  pusher.join();
  EXPECT_FALSE(stuck.get()) << "an unfinished push was answered";
  EXPECT_TRUE(link_up());
  offer_session(7, 8);
  EXPECT_EQ(calls().size(), 2u);
  ASSERT_TRUE(stop());
}

// A push longer than a homebase message may be cannot be read: the link is dropped with
// "read server rpc", and the loop goes on.
TEST_F(HostLoopTest, AnOverlongPushDropsTheLink) {
  start();
  std::uint64_t first = 0;
  post_to_loop([&] { first = link_.number(); });
  const qk_test::Bytes overlong(qk_proto::MAX_HOMEBASE_MESSAGE + 1, 0);
  (void)hb_.push_raw(qk_proto::ReriId{HOST_RERI}, overlong, 10s);
  ASSERT_TRUE(eventually_on_loop([&] { return !link_.up(); }));
  std::optional<ErrorChain> why;
  post_to_loop([&] { why = link_.drop_reason(first); });
  ASSERT_TRUE(why);
  const auto contexts = why->contexts();
  ASSERT_FALSE(contexts.empty());
  EXPECT_EQ(contexts.front(), "read server rpc");
  EXPECT_TRUE(sync().empty());
  ASSERT_TRUE(stop());
}

// ---- a stop ------------------------------------------------------------------------------

// The service stops the host (the command channel closed) while the loop waits for something
// else: the loop gives that up and ends at once, none of its waits running out (the clock never
// moves). A lock-out used to hold it for its length (up to two minutes, the link kept and
// retried all that while), an unanswered exchange for the request limit, a viewer being
// admitted for the admission's waits.
TEST_F(HostLoopTest, AStopEndsTheLoopWhateverItWaitsFor) {
  struct Case {
    const char* name;
    // Brings the loop into its wait; false when it did not get there.
    std::function<bool()> reach;
  };
  const std::vector<Case> cases = {
      {"a new PIN's registration unanswered",
       [this] {
         hb_.set_misbehaviour(qk_test::Misbehaviour::Silence);
         const std::size_t asked = hb_.request_count();
         send(HostCommand::RequestNewPin{});
         return hb_.wait_for_requests(asked + 1) && clock_.wait_for_sleepers(1);
       }},
      {"the report of a failed PIN exchange unanswered",
       [this] {
         hb_.set_misbehaviour(qk_test::Misbehaviour::Silence);
         const std::size_t asked = hb_.request_count();
         script(ends(SessionOutcome::PinFailed));
         offer_session(1, 70);
         return hb_.wait_for_requests(asked + 1) && clock_.wait_for_sleepers(1);
       }},
      {"a lock-out",
       [this] {
         for (std::uint8_t sid = 1; sid <= 3; ++sid) {
           script(ends(SessionOutcome::UnattendedFailed));
           offer_session(sid, 70);
         }
         for (auto e = next_event(); e; e = next_event())
           if (e->is<ClientEvent::PinLockout>()) return clock_.wait_for_sleepers(1);
         return false;
       }},
      {"a viewer being admitted",
       [this] {
         script_waiting([](AcceptSessionArgs& a) -> asio::awaitable<Result<SessionOutcome>> {
           co_await qk_runtime::sleep_for(a.clock, 30s);  // as for a viewer's next message
           co_return SessionOutcome::PinFailed;
         });
         offer_session(1, 70);
         return clock_.wait_for_sleepers(1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)stop();
    hb_.set_misbehaviour(qk_test::Misbehaviour::None);
    auto [tx, rx] = host_command_channel();
    commands_tx_ = std::move(tx);
    commands_rx_ = std::move(rx);
    loop_ended_ = false;
    start();
    ASSERT_TRUE(c.reach());
    const std::size_t asked = hb_.request_count();
    commands_tx_.reset();
    EXPECT_TRUE(qk_test::eventually_blocking([&] { return loop_ended_.load(); })) << "the loop waits on";
    // One that waits on is let run out on its clock, so that the test ends either way.
    while (!loop_ended_) {
      clock_.advance(1min);
      (void)qk_test::eventually_blocking([&] { return loop_ended_.load(); }, 100ms);
    }
    ASSERT_TRUE(stop()) << result_.error().chain();
    EXPECT_EQ(hb_.request_count(), asked) << "a stopped loop asked the homebase";
  }
}

// A session that streams when the host is stopped is not given up: the closed command channel
// ends it in its own order (it tells its viewer), and the loop ends after it.
TEST_F(HostLoopTest, AStopEndsAStreamingSessionInItsOrder) {
  start();
  script_waiting([this](AcceptSessionArgs& a) { return streams(a); });
  offer_session(1, 70);
  ASSERT_TRUE(qk_test::eventually_blocking([&] { return streams_.load() == 1; }));
  EXPECT_TRUE(stop());
  EXPECT_EQ(streams_ended_.load(), 1);
  EXPECT_EQ(cap_->count("PIN rotated"), 0u) << "a stopped host rotated its PIN";
}

}  // namespace
}  // namespace qk_client_core::host
