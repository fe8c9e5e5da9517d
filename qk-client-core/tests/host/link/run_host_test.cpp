// run_host and the host thread against the test homebase (behind a proxy where
// its path is cut), with a scripted host loop in place of the real one: the
// first link and its events, the failures that are retried and those that end
// the host, an unreachable and a silent homebase, the loss of a link with its
// back-off on a manual clock, the PIN shown only once registered, and the
// host's first shared settings; and the host thread with the real loop, stopped by
// its service whatever its link is doing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <variant>
#include <vector>

#include <qk_crypto/pin.h>
#include <qk_crypto/unattended_secret.h>
#include <qk_runtime/log.h>
#include <qk_runtime/sleep.h>

#include <eventually.h>
#include "host/link/host_link_env.h"
#include "host/link/host_loop.h"
#include "host/link/run_host.h"
#include "host/link/run_host_internal.h"
#include "qk_runtime/channel_await.h"
#include "test_homebase.h"
#include "udp_proxy.h"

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
  std::string pin;  // digits
  std::uint16_t endpoint_port = 0;
  UnattendedSettings unattended;
  VideoPrefs video;
};

// What the scripted loop is told to do next.
enum class LoopOrder { End, Rotate };

HomebaseMessage salt_message(std::uint8_t fill) {
  return HomebaseMessage::Salt{*qk_proto::Bounded<16>::create(qk_proto::Bytes(16, fill))};
}

std::array<std::uint8_t, 16> salt_of(std::uint8_t fill) {
  std::array<std::uint8_t, 16> salt;
  salt.fill(fill);
  return salt;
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
    auto [order_tx, order_rx] = qk_runtime::make_channel<LoopOrder>(16);
    orders_tx_ = std::move(order_tx);
    orders_ = std::make_shared<qk_runtime::Receiver<LoopOrder>>(std::move(order_rx));
  }

  // The loop stand-in: records what it was lent, then, as the real loop, runs until it is
  // told to end or no link will come any more; told to, it rotates the PIN as the loop does.
  HostOptions options() {
    HostOptions o;
    o.env.clock = clock_;
    o.hooks.run_host_loop = [this, orders = orders_](HostLoopArgs a) -> asio::awaitable<Result<void>> {
      LoopCall call;
      call.pin = std::string(a.pin.pin.digits());
      call.endpoint_port = a.endpoint.local_address().port();
      call.unattended = a.shared.unattended->get();
      call.video = a.shared.video_prefs->get();
      {
        std::lock_guard lock(m_);
        calls_.push_back(std::move(call));
        link_ = a.link;
      }
      std::minstd_rand rng(1);
      for (;;) {
        auto got = co_await qk_runtime::select(rng, *orders, a.link.ended());
        if (got.index() == 1) co_return *a.link.end_reason();
        const std::optional<LoopOrder> order = std::get<0>(got);
        if (!order || *order == LoopOrder::End) co_return Result<void>{};
        PinContext pins{
            .register_lookup = [&](const qk_crypto::Pin& pin) { return a.link.register_pin(pin, nullptr); },
            .send_rpc = [&](HomebaseMessage m) { return a.link.request(std::move(m), "PakeFailed"); },
            .events = a.events,
            .clock = a.clock,
            .generate_pin = a.generate_pin,
        };
        Result<void> rotated = co_await rotate_pin(a.pin, pins, RotationReason::ManualRefresh);
        rotations_.push_back(rotated ? "ok" : rotated.error().chain());
      }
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
  void order(LoopOrder o) { ASSERT_TRUE(orders_tx_.try_send(o)); }
  void end_loop() { order(LoopOrder::End); }

  // Every event queued so far, as text, appended to `seen_`; returns the new ones.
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
    seen_.insert(seen_.end(), out.begin(), out.end());
    return out;
  }
  // Drives the host until its events up to now end with `last`; the events taken meanwhile.
  std::vector<std::string> events_until(const std::string& last) {
    std::vector<std::string> got;
    runner_.drive_until([&] {
      auto more = take_events();
      got.insert(got.end(), more.begin(), more.end());
      return !got.empty() && got.back() == last;
    });
    return got;
  }
  // The PinChanged text of a PIN given in digits.
  static std::string shown(const std::string& digits) {
    return "PinChanged " + qk_crypto::format_pin(*qk_crypto::Pin::from_digits(digits));
  }
  // The lookup value the homebase holds for the host, and the one of `digits` with `salt`.
  std::optional<qk_proto::Bytes> registered() { return homebase_.registered_lookup(qk_proto::ReriId{HOST_ID}); }
  static qk_proto::Bytes lookup_of(const std::string& digits, const std::array<std::uint8_t, 16>& salt) {
    const auto lookup = qk_crypto::derive_pin_lookup(*qk_crypto::Pin::from_digits(digits), salt);
    return qk_proto::Bytes(lookup.begin(), lookup.end());
  }
  HostLink link() {
    std::lock_guard lock(m_);
    return *link_;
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
  // Drives the host until it sleeps between two attempts for the `n`-th time in a row.
  bool wait_retry(std::size_t n) {
    return runner_.drive_until(
        [&] { return warn_count("homebase reconnect failed, retrying") == n && clock_->sleepers() == 1; });
  }
  // Drives the host until something waits on the manual clock, then moves it on by `by`.
  bool advance(std::chrono::nanoseconds by) {
    if (!runner_.drive_until([&] { return clock_->sleepers() >= 1; })) return false;
    clock_->advance(by);
    return true;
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
  qk_runtime::Sender<LoopOrder> orders_tx_;
  std::shared_ptr<qk_runtime::Receiver<LoopOrder>> orders_;
  std::future<Result<void>> result_;
  std::mutex m_;
  std::vector<LoopCall> calls_;
  std::optional<HostLink> link_;
  std::vector<std::string> rotations_;  // the outcome of each rotation the stand-in made
  std::vector<std::string> seen_;       // every event taken, in order
};

TEST_F(RunHostTest, FirstLinkRegistersTheNewPinAndAnnouncesItOnce) {
  start();
  ASSERT_TRUE(wait_loop_calls(1));
  const LoopCall call = loop_call(0);

  // PinChanged with the display form of the registered PIN, then online.
  EXPECT_EQ(events_until("Online"), (std::vector<std::string>{shown(call.pin), "Online"}));
  EXPECT_TRUE(slot_->has_connection());
  EXPECT_TRUE(link().up());
  EXPECT_EQ(link().salt(), qk_test::TestHomebase::default_salt());
  EXPECT_EQ(registered(), lookup_of(call.pin, qk_test::TestHomebase::default_salt()));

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
  end_loop();
  auto ended = finish();
  EXPECT_TRUE(ended) << ended.error().chain();
  EXPECT_TRUE(slot_->has_connection());
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(warn_count("homebase link lost; reconnecting"), 0u);
  EXPECT_EQ(loop_calls(), 1u);
}

// The first link is tried again like a lost one, offline shown meanwhile, unless the failure
// is one that no retry mends: then the host ends with it and nothing is shown.
TEST_F(RunHostTest, AFailedFirstLinkIsRetriedUnlessNoRetryMendsIt) {
  struct Case {
    const char* name;
    std::function<void(qk_test::TestHomebase&)> script;
    std::string error;  // the failure's text; empty: checked by its start "homebase connection lost"
    bool retried;
  };
  const std::vector<Case> cases = {
      {"salt of 15 bytes",
       [](auto& hb) {
         hb.template reply_with<HomebaseMessage::GetSalt>(
             HomebaseMessage::Salt{*qk_proto::Bounded<16>::create(qk_proto::Bytes(15, 1))});
       },
       "homebase sent a malformed salt", true},
      {"salt unavailable",
       [](auto& hb) {
         hb.template reply_with<HomebaseMessage::GetSalt>(HomebaseMessage::Rejected{RejectReason::Unavailable});
       },
       "homebase refused GetSalt: unavailable", true},
      {"candidates refused",
       [](auto& hb) {
         hb.template reply_with<HomebaseMessage::CandidateReport>(HomebaseMessage::Rejected{RejectReason::Unavailable});
       },
       "unexpected reply to CandidateReport: Rejected { reason: Unavailable }", true},
      {"registration rate limited",
       [](auto& hb) {
         hb.template reply_with<HomebaseMessage::RegisterPinLookup>(
             HomebaseMessage::Rejected{RejectReason::RateLimited});
       },
       "homebase refused PIN registration: rate limited \u2014 try again later", true},
      {"link dropped at the salt", [](auto& hb) { hb.misbehave_next(qk_test::Misbehaviour::DropLink); }, "", true},
      {"salt refused: not authorised",
       [](auto& hb) {
         hb.template reply_with<HomebaseMessage::GetSalt>(HomebaseMessage::Rejected{RejectReason::NotAuthorized});
       },
       "homebase refused GetSalt: not authorized (device revoked or unknown)", false},
      {"registration refused: another version",
       [](auto& hb) {
         hb.template reply_with<HomebaseMessage::RegisterPinLookup>(
             HomebaseMessage::Rejected{RejectReason::VersionMismatch});
       },
       "homebase refused PIN registration: protocol version mismatch \u2014 update this client", false},
      {"candidates refused: not authorised",
       [](auto& hb) {
         hb.template reply_with<HomebaseMessage::CandidateReport>(
             HomebaseMessage::Rejected{RejectReason::NotAuthorized});
       },
       "unexpected reply to CandidateReport: Rejected { reason: NotAuthorized }", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t i = 0; i < std::variant_size_v<HomebaseMessage::Value>; ++i) homebase_.set_handler(i, nullptr);
    capture_->clear();
    c.script(homebase_);
    start();
    if (!c.retried) {
      auto ended = finish();
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.error().chain(), c.error);
      EXPECT_FALSE(slot_->has_connection());
      // Nothing is shown: the thread reports the end.
      EXPECT_TRUE(take_events().empty());
      EXPECT_EQ(warn_count("homebase reconnect failed, retrying"), 0u);
      continue;
    }
    ASSERT_TRUE(wait_retry(1));
    EXPECT_EQ(last_attempt(), "0");
    const auto warned = capture_->find("homebase reconnect failed, retrying", HOST_TARGET);
    if (!c.error.empty()) {
      EXPECT_EQ(warned->raw_field("error"), c.error);
    }
    EXPECT_EQ(take_events(), (std::vector<std::string>{"Offline"}));
    EXPECT_FALSE(slot_->has_connection());

    // The homebase answers as it should from now on: the retry links, the PIN shown then.
    for (std::size_t i = 0; i < std::variant_size_v<HomebaseMessage::Value>; ++i) homebase_.set_handler(i, nullptr);
    clock_->advance(1s);
    const auto after = events_until("Online");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], shown(loop_call(loop_calls() - 1).pin));
    EXPECT_TRUE(slot_->has_connection());
    end_loop();
    EXPECT_TRUE(finish());
    slot_->clear();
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
  EXPECT_EQ(warn_count("homebase reconnect failed, retrying"), 0u);
}

// A homebase nobody can reach at the start (every datagram to it lost): the handshake is given
// the request limit, and the link is tried again and again until the path is back.
TEST_F(RunHostTest, AHomebaseUnreachableAtTheStartIsTriedUntilItAnswers) {
  qk_test::UdpProxy path(homebase_.address());
  path.cut();
  start({}, path.address());
  ASSERT_TRUE(advance(HostLinkTimings{}.request_limit));
  ASSERT_TRUE(wait_retry(1));
  const auto warned = capture_->find("homebase reconnect failed, retrying", HOST_TARGET);
  EXPECT_EQ(warned->raw_field("error"),
            "homebase connection: the homebase did not answer the QUIC handshake within 15 s");
  EXPECT_EQ(take_events(), (std::vector<std::string>{"Offline"}));

  // A second attempt into the cut path, then the path is back.
  clock_->advance(1s);
  ASSERT_TRUE(advance(HostLinkTimings{}.request_limit));
  ASSERT_TRUE(wait_retry(2));
  EXPECT_EQ(last_attempt(), "1");
  path.mend();
  clock_->advance(2s);
  const auto after = events_until("Online");
  ASSERT_EQ(after.size(), 2u);
  const std::string pin = loop_call(0).pin;
  EXPECT_EQ(after[0], shown(pin));
  EXPECT_EQ(registered(), lookup_of(pin, qk_test::TestHomebase::default_salt()));
  EXPECT_EQ(homebase_.connections().size(), 1u);  // nothing came through the cut path
  end_loop();
  EXPECT_TRUE(finish());
}

TEST_F(RunHostTest, ALostLinkIsReestablishedWithGrowingDelays) {
  std::atomic<std::uint8_t> salt_fill{1};
  homebase_.on<HomebaseMessage::GetSalt>([&](const HomebaseMessage&, const qk_test::PeerInfo&) {
    return std::optional<HomebaseMessage>(salt_message(salt_fill.load()));
  });
  start();
  ASSERT_TRUE(wait_loop_calls(1));
  const std::string pin = loop_call(0).pin;
  EXPECT_EQ(events_until("Online").size(), 2u);  // PinChanged, Online

  // The homebase stays away: every re-establishment is refused at the salt.
  homebase_.reply_with<HomebaseMessage::GetSalt>(HomebaseMessage::Rejected{RejectReason::Unavailable});
  homebase_.drop_connections();
  ASSERT_TRUE(runner_.drive_until([&] { return warn_count("homebase reconnect failed, retrying") >= 1; }));
  // One loss: the slot was emptied before the offline event; the first retry is immediate.
  EXPECT_EQ(warn_count("homebase link lost; reconnecting"), 1u);
  const auto lost = capture_->find("homebase link lost; reconnecting", HOST_TARGET)->raw_field("error");
  EXPECT_TRUE(lost && lost->starts_with("homebase connection lost: ")) << lost.value_or("");
  EXPECT_FALSE(slot_->has_connection());
  EXPECT_EQ(take_events(), (std::vector<std::string>{"Offline"}));

  const std::vector<std::chrono::seconds> delays = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (std::size_t k = 0; k < delays.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(wait_retry(k + 1));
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
  EXPECT_EQ(events_until("Online"), (std::vector<std::string>{"Online"}));
  EXPECT_EQ(link().salt(), salt_of(2));
  EXPECT_EQ(registered(), lookup_of(pin, salt_of(2)));
  EXPECT_TRUE(slot_->has_connection());
  EXPECT_EQ(loop_calls(), 1u) << "the loop runs on through the loss";

  // The loop ending ok now ends the host.
  end_loop();
  EXPECT_TRUE(finish());
  EXPECT_EQ(warn_count("homebase link lost; reconnecting"), 1u);
}

// A homebase that keeps the connection and answers nothing: at the first link (the handshake
// done, then silence) and after the link is up, when the probe goes unanswered. Offline is
// shown, and once it answers again the host is online with the PIN registered.
TEST_F(RunHostTest, ASilentHomebaseIsNoticedAndTheLinkEstablishedOnceItAnswers) {
  const HostLinkTimings timings;
  for (const bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "silent from the start" : "silent once linked");
    capture_->clear();
    if (at_start) homebase_.set_misbehaviour(qk_test::Misbehaviour::Silence);
    const std::size_t calls = loop_calls();
    start();
    ASSERT_TRUE(wait_loop_calls(calls + 1));
    const std::string pin = loop_call(calls).pin;
    std::size_t asked = homebase_.request_count();
    if (!at_start) {
      EXPECT_EQ(events_until("Online"), (std::vector<std::string>{shown(pin), "Online"}));
      homebase_.set_misbehaviour(qk_test::Misbehaviour::Silence);
      asked = homebase_.request_count();
      clock_->advance(timings.probe_period);
      ASSERT_TRUE(runner_.drive_until([&] { return homebase_.request_count() > asked; })) << "no probe";
      ASSERT_TRUE(advance(timings.request_limit));
      ASSERT_TRUE(runner_.drive_until([&] { return warn_count("homebase link lost; reconnecting") == 1; }));
      EXPECT_EQ(capture_->find("homebase link lost; reconnecting", HOST_TARGET)->raw_field("error"),
                "connection: GetSalt: timed out");
      EXPECT_EQ(events_until("Offline"), (std::vector<std::string>{"Offline"}));
      EXPECT_FALSE(slot_->has_connection());
      asked = homebase_.request_count();
    }
    // Each attempt's GetSalt waits for the request limit, then the host tries again.
    ASSERT_TRUE(runner_.drive_until([&] { return homebase_.request_count() > asked && clock_->sleepers() >= 1; }));
    ASSERT_TRUE(advance(timings.request_limit));
    ASSERT_TRUE(wait_retry(1));
    EXPECT_EQ(capture_->find("homebase reconnect failed, retrying", HOST_TARGET)->raw_field("error"),
              "connection: GetSalt: timed out");
    if (at_start) {
      EXPECT_EQ(take_events(), (std::vector<std::string>{"Offline"}));
    }
    EXPECT_TRUE(take_events().empty());

    homebase_.set_misbehaviour(qk_test::Misbehaviour::None);
    clock_->advance(1s);
    const auto back = events_until("Online");
    EXPECT_EQ(back, at_start ? (std::vector<std::string>{shown(pin), "Online"}) : std::vector<std::string>{"Online"});
    EXPECT_EQ(registered(), lookup_of(pin, qk_test::TestHomebase::default_salt()));
    end_loop();
    EXPECT_TRUE(finish());
  }
}

// A PIN made while no link is up (a rotation whose registration could not be sent) is
// registered by the next link and shown then: the PIN shown is always the one registered.
TEST_F(RunHostTest, APinMadeWhileTheLinkIsDownIsShownWhenTheNextLinkTakesIt) {
  start();
  ASSERT_TRUE(wait_loop_calls(1));
  const std::string first = loop_call(0).pin;
  EXPECT_EQ(events_until("Online"), (std::vector<std::string>{shown(first), "Online"}));

  homebase_.reply_with<HomebaseMessage::GetSalt>(HomebaseMessage::Rejected{RejectReason::Unavailable});
  homebase_.drop_connections();
  ASSERT_TRUE(wait_retry(1));
  order(LoopOrder::Rotate);
  ASSERT_TRUE(runner_.drive_until([&] { return !rotations_.empty(); }));
  EXPECT_EQ(rotations_[0], "no homebase link");
  EXPECT_EQ(take_events(), (std::vector<std::string>{"Offline"}));  // the new PIN is not shown yet

  homebase_.set_handler(qk_test::TestHomebase::variant_index_of<HomebaseMessage::GetSalt>(), nullptr);
  clock_->advance(1s);
  const auto back = events_until("Online");
  ASSERT_EQ(back.size(), 2u);
  ASSERT_TRUE(back[0].starts_with("PinChanged "));
  EXPECT_NE(back[0], shown(first));
  const auto digits = qk_crypto::normalize_pin(back[0].substr(std::string("PinChanged ").size()));
  ASSERT_TRUE(digits);
  EXPECT_EQ(registered(), lookup_of(std::string(digits->digits()), qk_test::TestHomebase::default_salt()));
  end_loop();
  EXPECT_TRUE(finish());
}

// A rotation while the next link is being established (its registration found no link) is
// not lost: the link registers the newest PIN before it is used, and shows that one.
TEST_F(RunHostTest, APinMadeWhileTheLinkRegistersTheOldOneIsRegisteredInItsPlace) {
  std::mutex gate_m;
  std::condition_variable gate_cv;
  bool hold = true;
  std::atomic<std::size_t> registrations{0};
  homebase_.on<HomebaseMessage::RegisterPinLookup>([&](const HomebaseMessage&, const qk_test::PeerInfo&) {
    registrations += 1;
    std::unique_lock lock(gate_m);
    gate_cv.wait(lock, [&] { return !hold; });
    return std::optional<HomebaseMessage>();
  });
  start();
  ASSERT_TRUE(wait_loop_calls(1));
  const std::string first = loop_call(0).pin;
  ASSERT_TRUE(runner_.drive_until([&] { return registrations.load() == 1; }));
  order(LoopOrder::Rotate);
  ASSERT_TRUE(runner_.drive_until([&] { return !rotations_.empty(); }));
  EXPECT_EQ(rotations_[0], "no homebase link");
  {
    std::lock_guard lock(gate_m);
    hold = false;
  }
  gate_cv.notify_all();
  const auto shown_events = events_until("Online");
  ASSERT_EQ(shown_events.size(), 2u);
  EXPECT_NE(shown_events[0], shown(first));
  EXPECT_EQ(registrations.load(), 2u);
  const auto digits = qk_crypto::normalize_pin(shown_events[0].substr(std::string("PinChanged ").size()));
  ASSERT_TRUE(digits);
  EXPECT_EQ(registered(), lookup_of(std::string(digits->digits()), qk_test::TestHomebase::default_salt()));
  end_loop();
  EXPECT_TRUE(finish());
}

TEST_F(RunHostTest, ARefusedRegistrationEndsTheHostEvenOnARelink) {
  start();
  ASSERT_TRUE(wait_loop_calls(1));
  EXPECT_EQ(events_until("Online").size(), 2u);  // PinChanged, Online

  homebase_.reply_with<HomebaseMessage::GetSalt>(HomebaseMessage::Rejected{RejectReason::Unavailable});
  homebase_.drop_connections();
  for (std::size_t k = 0; k < 2; ++k) {
    ASSERT_TRUE(wait_retry(k + 1));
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
  EXPECT_EQ(events_until("Online").size(), 2u);  // PinChanged, Online only
  end_loop();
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

TEST_F(HostThreadTest, AHomebaseWithAnotherKeyEndsTheHostForGood) {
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
  options.hooks.run_host_loop = [&](HostLoopArgs a) -> asio::awaitable<Result<void>> {
    // The link comes up beside the loop.
    while (!a.link.up()) co_await qk_runtime::sleep_for(a.clock, 5ms);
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

// The host thread, with the real host loop and a clock that never moves, stopped by its service
// (the command channel closed) in each state the stop may find the link in: it ends without any
// of its waits running out, and nothing of it is left to try the homebase again.
class HostThreadStopTest : public HostThreadTest {
 protected:
  void start_thread(asio::ip::udp::endpoint homebase) {
    testing_env::store_identity(testing_env::test_identity(HOST_ID, data_dir_));
    HostOptions options;
    options.env.clock = clock_;
    thread_ = std::thread([this, a = args(homebase_.spki_pin_hex(), homebase), options]() mutable {
      host_thread_main(std::move(a), std::move(options));
      ended_ = true;
    });
  }
  void TearDown() override {
    commands_tx_.reset();
    if (thread_.joinable()) thread_.join();
  }
  bool online() {
    for (const auto& e : events())
      if (e == ClientEvent(ClientEvent::HomebaseOnline{true})) seen_online_ = true;
    return seen_online_;
  }

  std::shared_ptr<qk_runtime::ManualClock> clock_ = std::make_shared<qk_runtime::ManualClock>();
  std::thread thread_;
  std::atomic<bool> ended_{false};
  bool seen_online_ = false;
  std::size_t requests_before_ = 0;  // the homebase's count as a case starts
};

TEST_F(HostThreadStopTest, AStoppedServiceEndsTheHostThreadWhateverItsLinkIsDoing) {
  const HostLinkTimings timings;
  struct Case {
    const char* name;
    // Sets the homebase or the path up before the host starts.
    std::function<void(qk_test::UdpProxy&)> before;
    // Whether the host got into the state.
    std::function<bool()> reached;
  };
  const auto nothing = [](qk_test::UdpProxy&) {};
  const auto silent = [this](qk_test::UdpProxy&) { homebase_.set_misbehaviour(qk_test::Misbehaviour::Silence); };
  const std::vector<Case> cases = {
      {"linked and idle", nothing, [this] { return qk_test::eventually_blocking([&] { return online(); }); }},
      {"the first link's salt unanswered", silent,
       [this] {
         // The request came on a connection the homebase holds, so no handshake is under way.
         return qk_test::eventually_blocking(
             [&] { return homebase_.request_count() > requests_before_ && clock_->sleepers() >= 1; });
       }},
      {"the first handshake unanswered", [](qk_test::UdpProxy& path) { path.cut(); },
       [this] { return qk_test::eventually_blocking([&] { return clock_->sleepers() >= 1; }); }},
      {"waiting to try again",
       [this](qk_test::UdpProxy&) {
         homebase_.reply_with<HomebaseMessage::GetSalt>(HomebaseMessage::Rejected{RejectReason::Unavailable});
       },
       [this] {
         return qk_test::eventually_blocking(
             [&] { return capture_->count("homebase reconnect failed, retrying") >= 1 && clock_->sleepers() >= 1; });
       }},
      {"a probe unanswered", nothing,
       [this, timings] {
         // Online is told before the probe's timer waits: the clock moves once it does.
         if (!qk_test::eventually_blocking([&] { return online() && clock_->sleepers() >= 1; })) return false;
         homebase_.set_misbehaviour(qk_test::Misbehaviour::Silence);
         const std::size_t asked = homebase_.request_count();
         clock_->advance(timings.probe_period);
         return qk_test::eventually_blocking([&] { return homebase_.request_count() > asked; });
       }},
      {"a new PIN's registration unanswered", nothing,
       [this] {
         if (!qk_test::eventually_blocking([&] { return online(); })) return false;
         homebase_.set_misbehaviour(qk_test::Misbehaviour::Silence);
         const std::size_t asked = homebase_.request_count();
         EXPECT_TRUE(commands_tx_.try_send(HostCommand::RequestNewPin{}));
         return qk_test::eventually_blocking([&] { return homebase_.request_count() > asked; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    homebase_.set_misbehaviour(qk_test::Misbehaviour::None);
    for (std::size_t i = 0; i < std::variant_size_v<HomebaseMessage::Value>; ++i) homebase_.set_handler(i, nullptr);
    capture_->clear();
    seen_online_ = false;
    ended_ = false;
    qk_test::UdpProxy path(homebase_.address());
    c.before(path);
    requests_before_ = homebase_.request_count();
    start_thread(path.address());
    ASSERT_TRUE(c.reached());
    const auto connections = homebase_.connections().size();
    commands_tx_.reset();
    EXPECT_TRUE(qk_test::eventually_blocking([&] { return ended_.load(); })) << "the host thread goes on";
    // One that went on is let run out on its clock, so that the test ends either way.
    while (!ended_) {
      clock_->advance(1min);
      (void)qk_test::eventually_blocking([&] { return ended_.load(); }, 100ms);
    }
    thread_.join();
    EXPECT_EQ(homebase_.connections().size(), connections) << "a stopped host linked again";
  }
}

}  // namespace
}  // namespace qk_client_core::host
