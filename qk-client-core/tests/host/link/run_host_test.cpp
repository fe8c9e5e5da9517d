// run_host and the host thread against the test homebase, with a scripted host
// loop in place of the real one: the first link and its events, the failures
// that end the host, the loss of a link with its back-off on a manual clock,
// and the host's first shared settings.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include <qk_crypto/pin.h>
#include <qk_crypto/unattended_secret.h>
#include <qk_runtime/log.h>

#include "host/link/host_link_env.h"
#include "host/link/host_loop.h"
#include "host/link/run_host.h"
#include "host/link/run_host_internal.h"
#include "qk_runtime/channel_await.h"
#include "test_homebase.h"

namespace qk_client_core::host {
namespace {

using namespace std::chrono_literals;
using qk_proto::HomebaseMessage;
using qk_proto::RejectReason;
using qk_runtime::log::Level;
using testing_env::HostLinkTest;
using testing_env::Runner;

constexpr std::uint64_t HOST_ID = 5150;
const char* const HOST_TARGET = "qk_client_core::host";

// What one call of the scripted loop saw.
struct LoopCall {
  std::array<std::uint8_t, 16> salt{};
  std::string pin;  // digits
  bool slot_filled = false;
  std::uint16_t endpoint_port = 0;
  UnattendedSettings unattended;
  VideoPrefs video;
};

HomebaseMessage salt_message(std::uint8_t fill) {
  return HomebaseMessage::Salt{*qk_proto::Bounded<16>::create(qk_proto::Bytes(16, fill))};
}

class RunHostTest : public HostLinkTest {
 protected:
  void SetUp() override {
    HostLinkTest::SetUp();
    identity_ = testing_env::test_identity(HOST_ID, data_dir_);
    auto [ev_tx, ev_rx] = client_event_channel();
    events_tx_ = std::move(ev_tx);
    events_ = std::move(ev_rx);
    auto [c_tx, c_rx] = consent_reply_channel();
    consent_tx_ = std::move(c_tx);
    consent_ = std::move(c_rx);
    auto [h_tx, h_rx] = host_command_channel();
    commands_tx_ = std::move(h_tx);
    commands_ = std::move(h_rx);
    auto [end_tx, end_rx] = qk_runtime::make_channel<bool>(16);
    loop_end_tx_ = std::move(end_tx);
    loop_end_ = std::make_shared<qk_runtime::Receiver<bool>>(std::move(end_rx));
  }

  // The loop stand-in: records what it was lent, then ends as the test says
  // (true: ok, false: "link lost").
  HostOptions options() {
    HostOptions o;
    o.env.clock = clock_;
    o.hooks.run_host_loop = [this, end = loop_end_](HostLoopArgs a) -> asio::awaitable<Result<void>> {
      LoopCall call;
      call.salt = a.salt;
      call.pin = std::string(a.pin.pin.digits());
      call.slot_filled = slot_->has_connection();
      call.endpoint_port = a.endpoint.local_address().port();
      call.unattended = a.shared.unattended->get();
      call.video = a.shared.video_prefs->get();
      {
        std::lock_guard lock(m_);
        calls_.push_back(std::move(call));
      }
      auto ok = co_await end->recv();
      if (ok && *ok) co_return Result<void>{};
      co_return ErrorChain::msg("link lost");
    };
    return o;
  }

  void start(std::string spki = {}, std::optional<asio::ip::udp::endpoint> to = std::nullopt) {
    if (spki.empty()) spki = homebase_.spki_pin_hex();
    result_ = runner_.start(run_host(identity_,
                                     DeploymentConfig{to ? *to : homebase_.address(), spki, identity_.data_dir, false},
                                     events_tx_, consent_, commands_, slot_, options()));
  }
  Result<void> finish() { return runner_.wait(result_); }

  std::size_t loop_calls() {
    std::lock_guard lock(m_);
    return calls_.size();
  }
  LoopCall loop_call(std::size_t i) {
    std::lock_guard lock(m_);
    return calls_.at(i);
  }
  bool wait_loop_calls(std::size_t n) {
    return runner_.drive_until([&] { return loop_calls() >= n; });
  }
  void end_loop(bool ok) { ASSERT_TRUE(loop_end_tx_.try_send(ok)); }

  // Every event queued so far, as text.
  std::vector<std::string> take_events() {
    std::vector<std::string> out;
    while (auto e = events_.try_recv()) {
      if (auto* p = e->get_if<ClientEvent::PinChanged>())
        out.push_back("PinChanged " + p->pin);
      else if (auto* o = e->get_if<ClientEvent::HomebaseOnline>())
        out.push_back(o->online ? "Online" : "Offline");
      else if (auto* s = e->get_if<ClientEvent::ServiceError>())
        out.push_back("ServiceError " + s->msg + (s->fatal ? " (fatal)" : ""));
      else
        out.push_back("other");
    }
    return out;
  }
  // The `attempt` field of the newest "homebase reconnect failed, retrying".
  std::string last_attempt() {
    std::string out;
    for (const auto& r : capture_->records())
      if (r.message == "homebase reconnect failed, retrying") out = r.raw_field("attempt").value_or("");
    return out;
  }
  std::size_t warn_count(std::string_view message) {
    std::size_t n = 0;
    for (const auto& r : capture_->records())
      if (r.level == Level::Warn && r.message == message) ++n;
    return n;
  }

  Runner runner_;
  qk_test::TestHomebase homebase_;
  std::shared_ptr<qk_runtime::ManualClock> clock_ = std::make_shared<qk_runtime::ManualClock>();
  qk_runtime::log::ScopedCapture capture_;
  DeviceIdentity identity_;
  ClientEventSender events_tx_;
  ClientEventReceiver events_;
  ConsentReplySender consent_tx_;
  ConsentReplyReceiver consent_;
  HostCommandSender commands_tx_;
  HostCommandReceiver commands_;
  std::shared_ptr<HomebaseConnectionSlot> slot_ = std::make_shared<HomebaseConnectionSlot>();
  qk_runtime::Sender<bool> loop_end_tx_;
  std::shared_ptr<qk_runtime::Receiver<bool>> loop_end_;
  std::future<Result<void>> result_;
  std::mutex m_;
  std::vector<LoopCall> calls_;
};

TEST_F(RunHostTest, FirstLinkRegistersTheNewPinAndAnnouncesItOnce) {
  start();
  ASSERT_TRUE(wait_loop_calls(1));
  const LoopCall call = loop_call(0);
  EXPECT_TRUE(call.slot_filled);
  EXPECT_EQ(call.salt, qk_test::TestHomebase::default_salt());

  // PinChanged with the display form of the registered PIN, then online.
  const auto pin = *qk_crypto::Pin::from_digits(call.pin);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"PinChanged " + qk_crypto::format_pin(pin), "Online"}));
  const auto lookup = qk_crypto::derive_pin_lookup(pin, std::span<const std::uint8_t, 16>(call.salt));
  EXPECT_EQ(homebase_.registered_lookup(qk_proto::ReriId{HOST_ID}), qk_proto::Bytes(lookup.begin(), lookup.end()));

  // The four steps in order, device-authenticated, with the endpoint's loopback candidate.
  std::vector<std::string> seen;
  for (const auto& r : homebase_.requests()) {
    seen.push_back(r.message ? qk_proto::to_debug_string(*r.message).substr(0, 8) : "?");
    EXPECT_EQ(r.peer.reri_id, qk_proto::ReriId{HOST_ID});
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"GetSalt", "Candidat", "Register"}));
  const auto candidates = homebase_.reported_candidates(qk_proto::ReriId{HOST_ID});
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].addr.text(), "127.0.0.1:" + std::to_string(call.endpoint_port));
  auto connected = capture_->find("connected to homebase (device-authenticated)", HOST_TARGET);
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->raw_field("homebase"), homebase_.address_text());

  // The loop ending ok ends the host; the slot keeps its handle.
  end_loop(true);
  auto ended = finish();
  EXPECT_TRUE(ended) << ended.error().chain();
  EXPECT_TRUE(slot_->has_connection());
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(warn_count("homebase link lost; reconnecting"), 0u);
}

TEST_F(RunHostTest, FailuresOfTheFirstLinkEndTheHost) {
  struct Case {
    const char* name;
    std::function<void(qk_test::TestHomebase&)> script;
    std::string error;
    bool by_prefix = false;
  };
  const std::vector<Case> cases = {
      {"salt of 15 bytes",
       [](auto& hb) {
         hb.template reply_with<HomebaseMessage::GetSalt>(
             HomebaseMessage::Salt{*qk_proto::Bounded<16>::create(qk_proto::Bytes(15, 1))});
       },
       "homebase sent a malformed salt"},
      {"salt refused",
       [](auto& hb) {
         hb.template reply_with<HomebaseMessage::GetSalt>(HomebaseMessage::Rejected{RejectReason::NotAuthorized});
       },
       "homebase refused GetSalt: not authorized (device revoked or unknown)"},
      {"candidates refused",
       [](auto& hb) {
         hb.template reply_with<HomebaseMessage::CandidateReport>(HomebaseMessage::Rejected{RejectReason::Unavailable});
       },
       "unexpected reply to CandidateReport: Rejected { reason: Unavailable }"},
      {"registration refused",
       [](auto& hb) {
         hb.template reply_with<HomebaseMessage::RegisterPinLookup>(
             HomebaseMessage::Rejected{RejectReason::RateLimited});
       },
       "homebase refused PIN registration: rate limited \u2014 try again later"},
      {"link dropped at the salt", [](auto& hb) { hb.misbehave_next(qk_test::Misbehaviour::DropLink); }, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < std::variant_size_v<HomebaseMessage::Value>; ++i) homebase_.set_handler(i, nullptr);
    c.script(homebase_);
    start();
    auto ended = finish();
    ASSERT_FALSE(ended);
    if (!c.by_prefix) {
      EXPECT_EQ(ended.error().chain(), c.error);
    }
    EXPECT_EQ(loop_calls(), 0u);
    EXPECT_FALSE(slot_->has_connection());
    // Nothing is shown: the thread reports the end.
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(warn_count("homebase reconnect failed, retrying"), 0u);
  }
}

TEST_F(RunHostTest, StartFailuresSendNothing) {
  // A key pin that is not one.
  start("not-a-pin");
  auto bad_pin = finish();
  ASSERT_FALSE(bad_pin);
  EXPECT_TRUE(bad_pin.error().root_is<qk_transport::TransportError>()) << bad_pin.error().chain();

  // An IPv6 homebase cannot be reached from the IPv4 endpoint.
  start({}, asio::ip::udp::endpoint(asio::ip::make_address("::1"), homebase_.address().port()));
  auto v6 = finish();
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().contexts(), (std::vector<std::string>{"homebase connection", "connect"})) << v6.error().chain();

  // The wrong homebase key: the handshake fails.
  std::string wrong = homebase_.spki_pin_hex();
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  start(wrong);
  auto handshake = finish();
  ASSERT_FALSE(handshake);
  EXPECT_EQ(handshake.error().contexts(),
            (std::vector<std::string>{"homebase connection",
                                      "QUIC handshake (is the homebase up, and is the SPKI fingerprint right?)"}));
  EXPECT_EQ(homebase_.request_count(), 0u);
  EXPECT_TRUE(take_events().empty());
}

TEST_F(RunHostTest, ALostLinkIsReestablishedWithGrowingDelays) {
  std::atomic<std::uint8_t> salt_fill{1};
  homebase_.on<HomebaseMessage::GetSalt>([&](const HomebaseMessage&, const qk_test::PeerInfo&) {
    return std::optional<HomebaseMessage>(salt_message(salt_fill.load()));
  });
  start();
  ASSERT_TRUE(wait_loop_calls(1));
  const std::string pin = loop_call(0).pin;
  EXPECT_EQ(take_events().size(), 2u);  // PinChanged, Online

  // The homebase stays away: every re-establishment is refused at the salt.
  homebase_.reply_with<HomebaseMessage::GetSalt>(HomebaseMessage::Rejected{RejectReason::Unavailable});
  end_loop(false);
  ASSERT_TRUE(runner_.drive_until([&] { return warn_count("homebase reconnect failed, retrying") >= 1; }));
  // One loss: the slot was emptied before the offline event; the first retry is immediate.
  EXPECT_EQ(warn_count("homebase link lost; reconnecting"), 1u);
  EXPECT_EQ(capture_->find("homebase link lost; reconnecting", HOST_TARGET)->raw_field("error"), "link lost");
  EXPECT_FALSE(slot_->has_connection());
  EXPECT_EQ(take_events(), (std::vector<std::string>{"Offline"}));

  const std::vector<std::chrono::seconds> delays = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (std::size_t k = 0; k < delays.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(runner_.drive_until(
        [&] { return warn_count("homebase reconnect failed, retrying") == k + 1 && clock_->sleepers() == 1; }));
    EXPECT_EQ(last_attempt(), std::to_string(k));
    EXPECT_EQ(*clock_->next_deadline() - clock_->now(), delays[k]);
    if (k + 1 < delays.size()) clock_->advance(delays[k]);
  }
  auto warn = capture_->find("homebase reconnect failed, retrying", HOST_TARGET);
  EXPECT_EQ(warn->raw_field("error"), "homebase refused GetSalt: unavailable");
  EXPECT_TRUE(take_events().empty());  // failed attempts raise nothing

  // The homebase is back with a new salt: the same PIN is registered for it, no new PinChanged.
  salt_fill = 2;
  homebase_.on<HomebaseMessage::GetSalt>([&](const HomebaseMessage&, const qk_test::PeerInfo&) {
    return std::optional<HomebaseMessage>(salt_message(salt_fill.load()));
  });
  clock_->advance(delays.back());
  ASSERT_TRUE(wait_loop_calls(2));
  const LoopCall second = loop_call(1);
  EXPECT_EQ(second.pin, pin);
  EXPECT_TRUE(second.slot_filled);
  std::array<std::uint8_t, 16> salt2;
  salt2.fill(2);
  EXPECT_EQ(second.salt, salt2);
  const auto lookup = qk_crypto::derive_pin_lookup(*qk_crypto::Pin::from_digits(pin), salt2);
  EXPECT_EQ(homebase_.registered_lookup(qk_proto::ReriId{HOST_ID}), qk_proto::Bytes(lookup.begin(), lookup.end()));
  EXPECT_EQ(take_events(), (std::vector<std::string>{"Online"}));

  // The loop ending ok now ends the host.
  end_loop(true);
  EXPECT_TRUE(finish());
  EXPECT_EQ(warn_count("homebase link lost; reconnecting"), 1u);
}

TEST_F(RunHostTest, ARefusedRegistrationEndsTheHostEvenOnARelink) {
  start();
  ASSERT_TRUE(wait_loop_calls(1));
  EXPECT_EQ(take_events().size(), 2u);  // PinChanged, Online

  homebase_.reply_with<HomebaseMessage::GetSalt>(HomebaseMessage::Rejected{RejectReason::Unavailable});
  end_loop(false);
  for (std::size_t k = 0; k < 2; ++k) {
    ASSERT_TRUE(runner_.drive_until(
        [&] { return warn_count("homebase reconnect failed, retrying") == k + 1 && clock_->sleepers() == 1; }));
    EXPECT_EQ(last_attempt(), std::to_string(k));
    if (k == 0) clock_->advance(1s);
  }
  // The homebase answers again but refuses the registration: no further retry.
  homebase_.set_handler(qk_test::TestHomebase::variant_index_of<HomebaseMessage::GetSalt>(), nullptr);
  homebase_.reply_with<HomebaseMessage::RegisterPinLookup>(HomebaseMessage::Rejected{RejectReason::NotAuthorized});
  clock_->advance(2s);
  auto ended = finish();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().chain(), "homebase refused PIN registration: not authorized (device revoked or unknown)");
  EXPECT_EQ(loop_calls(), 1u);
  EXPECT_EQ(warn_count("homebase reconnect failed, retrying"), 2u);
  EXPECT_EQ(take_events(), (std::vector<std::string>{"Offline"}));
  EXPECT_FALSE(slot_->has_connection());
}

TEST_F(RunHostTest, TheFirstSharedSettingsComeFromTheSettingsFile) {
  write_settings(R"({"resolution_index": 2, "fps_cap_index": 2, "perf_preset_index": 3,
                     "unattended_enabled": true, "unattended_password_phc": "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA",
                     "unattended_require_2fa": true, "unattended_idle_lock_index": 1,
                     "unattended_notify_enabled": false, "unattended_ip_whitelist": "10.0.0.0/8"})");
  start();
  ASSERT_TRUE(wait_loop_calls(1));
  const LoopCall call = loop_call(0);
  EXPECT_EQ(call.video, (VideoPrefs{720, 15, 3}));
  EXPECT_EQ(call.unattended.password_phc, std::optional<std::string>("$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"));
  EXPECT_TRUE(call.unattended.enabled);
  EXPECT_TRUE(call.unattended.require_2fa);
  EXPECT_FALSE(call.unattended.notify);
  EXPECT_EQ(call.unattended.idle_lock, std::optional<std::chrono::seconds>(900s));
  EXPECT_EQ(call.unattended.allowed_addresses.size(), 1u);
  EXPECT_FALSE(call.unattended.allow_list_blank);
  // A code is required but none is stored: none is made at start, and nothing is shown.
  EXPECT_FALSE(call.unattended.totp_secret);
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "unattended-totp.sealed"));
  EXPECT_EQ(take_events().size(), 2u);  // PinChanged, Online only
  end_loop(true);
  EXPECT_TRUE(finish());
}

TEST_F(RunHostTest, TheFirstSettingsDerivations) {
  // The allow-list: blank text opens to every address; a text without one valid entry to none.
  const std::vector<std::tuple<std::string, bool, std::size_t>> lists = {
      {"", true, 0}, {" \t\n ", true, 0}, {"not an address", false, 0}, {"10.0.0.0/8, 192.168.1.5", false, 2}};
  for (const auto& [text, is_blank, entries] : lists) {
    SettingsSnapshot s;
    s.unattended_ip_whitelist = text;
    const auto u = initial_unattended_settings(s, SettingsFile{}, data_dir_);
    EXPECT_EQ(u.allow_list_blank, is_blank) << text;
    EXPECT_EQ(u.allowed_addresses.size(), entries) << text;
    EXPECT_FALSE(u.password_phc);
  }

  // With a code required, a stored secret is taken as it is; without, it is not read.
  auto stored = qk_crypto::load_or_create_unattended_secret(data_dir_);
  ASSERT_TRUE(stored);
  SettingsSnapshot required;
  required.unattended_require_2fa = true;
  const auto with = initial_unattended_settings(required, SettingsFile{}, data_dir_);
  ASSERT_TRUE(with.totp_secret);
  EXPECT_TRUE(std::equal(with.totp_secret->span().begin(), with.totp_secret->span().end(),
                         stored->secret.span().begin(), stored->secret.span().end()));
  const auto without = initial_unattended_settings(SettingsSnapshot{}, SettingsFile{}, data_dir_);
  EXPECT_FALSE(without.totp_secret);
  // A stored file that does not unseal leaves the secret empty, untouched.
  std::ofstream(data_dir_ / "unattended-totp.sealed", std::ios::binary | std::ios::trunc) << "garbage";
  EXPECT_FALSE(initial_unattended_settings(required, SettingsFile{}, data_dir_).totp_secret);
}

TEST(ReconnectDelayTest, DoublesUpToThirtySeconds) {
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> cases = {
      {0, 1s}, {1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 30s}, {6, 30s}, {31, 30s}, {32, 30s}, {4000000000u, 30s}};
  for (const auto& [attempt, delay] : cases) EXPECT_EQ(reconnect_delay(attempt), delay) << attempt;
}

// ---- the thread --------------------------------------------------------------------

class HostThreadTest : public HostLinkTest {
 protected:
  // Runs host_thread_main on a thread of its own until it returns.
  void run_thread(HostThreadArgs args, HostOptions options = {}) {
    std::thread t([&] { host_thread_main(std::move(args), std::move(options)); });
    t.join();
  }
  HostThreadArgs args(std::string spki, asio::ip::udp::endpoint homebase) {
    auto [ev_tx, ev_rx] = client_event_channel();
    events_ = std::move(ev_rx);
    auto [c_tx, c_rx] = consent_reply_channel();
    auto [h_tx, h_rx] = host_command_channel();
    commands_tx_ = std::move(h_tx);
    return HostThreadArgs{.deployment = DeploymentConfig{homebase, std::move(spki), data_dir_, false},
                          .events = std::move(ev_tx),
                          .consent = std::move(c_rx),
                          .commands = std::move(h_rx),
                          .homebase_slot = std::make_shared<HomebaseConnectionSlot>()};
  }
  std::vector<ClientEvent> events() {
    std::vector<ClientEvent> out;
    while (auto e = events_.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  qk_test::TestHomebase homebase_;
  qk_runtime::log::ScopedCapture capture_;
  ClientEventReceiver events_;
  HostCommandSender commands_tx_;
};

TEST_F(HostThreadTest, ReportsWhatKeepsTheHostFromRunning) {
  // No runtime.
  HostThreadArgs no_runtime = args(homebase_.spki_pin_hex(), homebase_.address());
  std::string asked;  // run_thread returns once the thread has ended
  no_runtime.make_runtime = [&asked](std::string pool_thread_name) {
    asked = std::move(pool_thread_name);
    return tl::expected<std::unique_ptr<qk_runtime::Runtime>, std::error_code>(
        tl::unexpected(std::make_error_code(std::errc::too_many_files_open)));
  };
  run_thread(std::move(no_runtime));
  EXPECT_EQ(asked, "qk-host-pool");  // its pool's threads are named as the host's
  auto first = events();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].is<ClientEvent::ServiceError>());
  EXPECT_EQ(first[0].get_if<ClientEvent::ServiceError>()->msg,
            "host runtime: " + std::make_error_code(std::errc::too_many_files_open).message());
  EXPECT_TRUE(first[0].get_if<ClientEvent::ServiceError>()->fatal);

  // No identity in the data folder.
  run_thread(args(homebase_.spki_pin_hex(), homebase_.address()));
  auto second = events();
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(second[0].is<ClientEvent::ServiceError>());
  const auto& msg = second[0].get_if<ClientEvent::ServiceError>()->msg;
  EXPECT_EQ(msg.rfind("host identity: read ", 0), 0u) << msg;
  EXPECT_TRUE(second[0].get_if<ClientEvent::ServiceError>()->fatal);
  EXPECT_EQ(homebase_.connections().size(), 0u);
  EXPECT_FALSE(capture_->find("host loop ended"));
}

TEST_F(HostThreadTest, AnUnreachableHomebaseEndsTheHostForGood) {
  testing_env::store_identity(testing_env::test_identity(HOST_ID, data_dir_));
  std::string wrong = homebase_.spki_pin_hex();
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  run_thread(args(wrong, homebase_.address()));

  auto ended = capture_->find("host loop ended", "qk_client_core");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->level, Level::Warn);
  const auto error = *ended->raw_field("error");
  EXPECT_EQ(
      error.rfind("homebase connection: QUIC handshake (is the homebase up, and is the SPKI fingerprint right?): ", 0),
      0u)
      << error;
  auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], ClientEvent(ClientEvent::HomebaseOnline{false}));
  EXPECT_EQ(homebase_.request_count(), 0u);
  EXPECT_EQ(capture_->count("homebase reconnect failed, retrying"), 0u);
}

TEST_F(HostThreadTest, AHostThatEndsOkLeavesNoConnectionOfItsRuntimeInTheSlot) {
  testing_env::store_identity(testing_env::test_identity(HOST_ID, data_dir_));
  HostOptions options;
  bool slot_filled_in_loop = false;
  auto thread_args = args(homebase_.spki_pin_hex(), homebase_.address());
  auto slot = thread_args.homebase_slot;
  options.hooks.run_host_loop = [&](HostLoopArgs) -> asio::awaitable<Result<void>> {
    slot_filled_in_loop = slot->has_connection();
    co_return Result<void>{};
  };
  run_thread(std::move(thread_args), std::move(options));
  EXPECT_TRUE(slot_filled_in_loop);
  EXPECT_FALSE(slot->has_connection());
  EXPECT_FALSE(capture_->find("host loop ended"));
  auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].is<ClientEvent::PinChanged>());
  EXPECT_EQ(seen[1], ClientEvent(ClientEvent::HomebaseOnline{true}));
}

}  // namespace
}  // namespace qk_client_core::host
