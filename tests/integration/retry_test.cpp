// An honest viewer that retries while the host is busy (another viewer's
// consent open, a viewer stalling its PIN exchange, wrong-PIN attempts and the
// lock-out they cause) gets its consent dialog in the end, and none of its
// tries is counted against the PIN: only a key exchange that the viewer itself
// failed is. The host is one whole client core; the honest viewers are whole
// client cores too; the hostile ones are scripted against the test homebase.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <qk_crypto/pin.h>
#include <qk_proto/homebase.h>
#include <qk_runtime/log.h>
#include <qk_transport/quic/endpoint.h>
#include <qk_transport/rpc.h>
#include <qk_transport/tls.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "qk_client_core/settings/settings_deployment.h"
#include "session/peer_wait.h"
#include "support/scripted_viewer.h"
#include "two_reris.h"

namespace qk_test {
namespace {

using cc::ClientEvent;
using cc::UiCommand;
using cc::testing::PinExchangeResult;

constexpr std::uint64_t HOSTILE_RERI = 41004;
// How long a user waits after a failed try before the next: the pace of the tries is the
// scenario (the host stays busy meanwhile), not a wait for something to happen.
constexpr auto RETRY_GAP = 3s;
constexpr const char* VIEWER_DIALLED = "connected to host (mutual TLS verified)";

// The host's consent request for the viewer `id_text` from event `from` on; its request number.
std::optional<std::uint64_t> consent_asked(const Core& host, const std::string& id_text, std::size_t from) {
  const auto events = host.events();
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto* asked = events[i].get_if<ClientEvent::ConsentRequested>();
    if (asked && asked->request.reri_id == id_text) return asked->request.request_number;
  }
  return std::nullopt;
}

// The attempt that `viewer` started at its event `from` has ended (its session ended or the service refused).
bool attempt_ended(const Core& viewer, std::size_t from) {
  const auto events = viewer.events();
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].is<ClientEvent::ServiceError>()) return true;
    if (const auto* ended = events[i].get_if<ClientEvent::SessionEnded>(); ended && ended->role == 0) return true;
  }
  return false;
}

// The viewer connects with the PIN the host shows and, after each failed try,
// tries again RETRY_GAP later, as its user would. `before_each` runs once a
// try has started. The host's consent request, or none when `tries` failed.
std::optional<std::uint64_t> retry_until_consent(Core& viewer, const Core& host, const std::string& id_text, int tries,
                                                 const std::function<void(int)>& before_each = {}) {
  const std::size_t host_from = host.event_count();
  for (int n = 0; n < tries; ++n) {
    const std::size_t from = viewer.event_count();
    viewer.send(UiCommand::Connect{host.shown_pin()});
    if (before_each) before_each(n);
    std::optional<std::uint64_t> asked;
    const bool settled = eventually_blocking(
        [&] {
          asked = consent_asked(host, id_text, host_from);
          return asked || attempt_ended(viewer, from);
        },
        EVENT_WAIT, 20ms);
    if (asked) return asked;
    if (!settled) return std::nullopt;
    std::this_thread::sleep_for(RETRY_GAP);
  }
  return std::nullopt;
}

// A viewer written against the test homebase: it asks for the session with
// the lookup of the right PIN, dials the host and then does what its attempt
// says instead of the honest PIN exchange.
class HostileViewer {
 public:
  enum class Does {
    WrongPin,  // the exchange with another PIN
    Stall,     // one byte of a frame header, then silence until it gives up
  };

  HostileViewer(TestHomebase& homebase, std::uint64_t reri) : homebase_(homebase), desk_(reri) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HostileViewer() {
    work_.reset();
    thread_.join();
  }

  // One attempt; `hold` (when given) is waited for after the first round of
  // the exchange, or by a stalling attempt before it gives up (which it also
  // does once the host closed the connection). What came of it.
  std::future<std::string> attempt(std::string right_pin, Does what, std::function<bool()> hold = {}) {
    return asio::co_spawn(io_, run(std::move(right_pin), what, std::move(hold)), asio::use_future);
  }

 private:
  asio::awaitable<std::string> run(std::string right_pin, Does what, std::function<bool()> hold) {
    auto ex = co_await asio::this_coro::executor;
    // One socket for the homebase and the dial, as a viewer's attempt has.
    cc::testing::ScriptedViewer viewer(ex, desk_);
    auto spki = qk_transport::parse_spki_pin(homebase_.spki_pin_hex());
    if (!spki) co_return std::string("set-up");
    auto link = co_await cc::connect_homebase(viewer.endpoint(), homebase_.address(), *spki, &desk_.identity);
    if (!link) co_return "homebase: " + link.error().chain();
    auto salt = co_await cc::get_salt(*link);
    if (!salt) co_return std::string("salt");
    if (!co_await cc::report_candidates(viewer.endpoint(), *link)) co_return std::string("candidates");
    const auto lookup = qk_crypto::derive_pin_lookup(right_pin, std::span<const std::uint8_t, 16>(*salt));
    HomebaseMessage request = HomebaseMessage::ConnectRequest{
        *qk_proto::Bounded<64>::create(qk_proto::ByteView(lookup.data(), lookup.size()))};
    auto reply = co_await qk_transport::send_rpc(*link, std::move(request));
    const auto* ready = reply ? reply->get_if<HomebaseMessage::RendezvousReady>() : nullptr;
    if (!ready) co_return std::string("no rendezvous");
    const qk_proto::RendezvousReady offer = ready->value;
    co_await cc::sleep_until_unix_us(offer.offer.punch_at_unix_us, *qk_runtime::real_clock());

    auto host = cc::parse_homebase_address(offer.offer.peer_candidates.items().at(0).addr.text());
    if (!host) co_return std::string("candidate");
    if (!co_await viewer.dial(*host, offer.peer_reri_id)) co_return "dial: " + viewer.last_error();
    if (!co_await viewer.open_control()) co_return std::string("control");
    if (what == Does::Stall) {
      std::vector<std::uint8_t> header_byte{0x00};
      if (!co_await viewer.send_raw(std::move(header_byte))) co_return std::string("stall");
      (void)co_await eventually([&] { return (hold && hold()) || viewer.connection().close_reason(); }, EVENT_WAIT,
                                50ms);
      viewer.connection().close(0, "gone");
      co_return std::string("gave up");
    }
    const std::string wrong_pin = right_pin == "00000000" ? "11111111" : "00000000";
    auto first = co_await viewer.pin_first_round(wrong_pin);
    if (first.step != PinExchangeResult::Step::Verified && !first.got_host_message)
      co_return std::string("first round");
    if (hold) (void)co_await eventually(hold, EVENT_WAIT, 50ms);
    if (!co_await viewer.send_own_confirm(offer.offer.session_id)) co_return std::string("confirm");
    auto answer = co_await viewer.read();
    co_return std::string(answer.is<qk_proto::ControlMessage::SessionDenied>() ? "denied" : "not denied");
  }

  TestHomebase& homebase_;
  cc::testing::TestDesk desk_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// Nothing the honest viewers did was reported or counted as a wrong PIN.
void expect_pin_failures(TwoReris& reris, std::size_t wrong_pins, std::size_t lockouts) {
  EXPECT_EQ(reris.homebase().pake_failures().size(), wrong_pins);
  EXPECT_EQ(reris.host().count<ClientEvent::PinLockout>(), lockouts);
}

// Viewer B retries while the host's user leaves viewer A's consent dialog
// open: B's connection waits at the host, unaccepted, until the host drops it.
// Once the host is free again it comes to B's earlier offers first; they must
// not take B's current connection, whose PIN exchange belongs to its own offer.
TEST(RetryEndToEnd, ViewerRetryingWhileAnotherViewersConsentIsOpenGetsItsOwnConsent) {
  qk_runtime::log::ScopedCapture log;
  TwoReris reris;
  reris.start_host();
  reris.start_viewer();
  reris.start_other_viewer();
  const std::string pin = reris.host().wait_pin();
  reris.viewer().send(UiCommand::Connect{pin});
  auto asked_a = reris.host().wait_for<ClientEvent::ConsentRequested>();
  ASSERT_TRUE(asked_a);

  // The second try is the one under way when the host's user answers A.
  auto asked_b = retry_until_consent(reris.other_viewer(), reris.host(), OTHER_VIEWER_ID_TEXT, 6, [&](int n) {
    if (n != 1) return;
    ASSERT_TRUE(eventually_blocking([&] { return log->count(VIEWER_DIALLED) >= 3; }, EVENT_WAIT, 20ms))
        << "B's second try never dialled";
    reris.host().send(UiCommand::AnswerConsent{false, false, asked_a->second.request.request_number});
  });
  ASSERT_TRUE(asked_b) << "viewer B never got the consent dialog";
  expect_pin_failures(reris, 0, 0);
}

// A viewer stalls its PIN exchange while an honest one retries every few
// seconds; once the stalling viewer is gone, the honest one gets in.
TEST(RetryEndToEnd, HonestViewerRetryingDuringAndAfterAStallingViewerGetsItsConsent) {
  qk_runtime::log::ScopedCapture log;
  TwoReris reris;
  reris.start_host();
  reris.start_viewer();
  const std::string pin = reris.host().wait_pin();
  HostileViewer staller(reris.homebase(), HOSTILE_RERI);
  // It gives up once the honest viewer's second try waits at the host.
  auto stalled = staller.attempt(pin, HostileViewer::Does::Stall, [&] { return log->count(VIEWER_DIALLED) >= 2; });
  ASSERT_TRUE(
      eventually_blocking([&] { return log->count("peer connected (mutual TLS verified)") >= 1; }, EVENT_WAIT, 20ms));

  auto asked = retry_until_consent(reris.viewer(), reris.host(), VIEWER_ID_TEXT, 6);
  ASSERT_TRUE(asked) << "the honest viewer never got the consent dialog";
  EXPECT_EQ(stalled.get(), "gave up");
  expect_pin_failures(reris, 0, 0);
}

// The homebase's answer to the viewer's request is lost: the host was
// announced and waits for a dial that never comes. The user presses Connect
// again after a moment; the host must not take that try's dial for the lost
// one's offer, whose exchange would fail and count the right PIN as wrong.
TEST(RetryEndToEnd, ATryAfterALostReplyGetsItsConsentWithNoFailureCounted) {
  for (const auto gap : {1s, 2s, 3s}) {
    SCOPED_TRACE(std::to_string(gap.count()) + " s later");
    qk_runtime::log::ScopedCapture log;
    TwoReris reris;
    reris.start_host();
    reris.start_viewer();
    const std::string pin = reris.host().wait_pin();
    reris.homebase().misbehave_next_of<HomebaseMessage::ConnectRequest>(Misbehaviour::ResetStream);
    const std::size_t from = reris.viewer().event_count();
    reris.viewer().send(UiCommand::Connect{pin});
    ASSERT_TRUE(eventually_blocking([&] { return attempt_ended(reris.viewer(), from); }, EVENT_WAIT, 20ms))
        << "the lost reply ended nothing";
    ASSERT_TRUE(eventually_blocking([&] { return log->count("incoming connect") >= 1; }, EVENT_WAIT, 20ms))
        << "the host was never announced";
    std::this_thread::sleep_for(gap);  // the user's pause before trying again
    auto asked = retry_until_consent(reris.viewer(), reris.host(), VIEWER_ID_TEXT, 1);
    ASSERT_TRUE(asked) << "the try after the lost reply got no consent dialog";
    expect_pin_failures(reris, 0, 0);
  }
}

// Two who know the PIN stall the exchange in turn, each starting again as soon
// as the host has closed its last try. Each stalled dial holds the host for a
// bounded time, so an honest viewer still gets in; the host's user is told
// that attempts keep failing, with NEW PIN to press.
TEST(RetryEndToEnd, TwoStallingInTurnKeepNoHonestViewerOutAndTheHostsUserIsTold) {
  qk_runtime::log::ScopedCapture log;
  TwoReris reris;
  reris.start_host();
  reris.start_viewer();
  const std::string pin = reris.host().wait_pin();
  HostileViewer first(reris.homebase(), HOSTILE_RERI);
  HostileViewer second(reris.homebase(), HOSTILE_RERI + 1);
  // Each stalls try after try until the test is done (and then gives up at once).
  struct InTurn {
    std::atomic<bool> done = false;
    std::vector<std::thread> threads;
    ~InTurn() {
      done = true;
      for (auto& t : threads) t.join();
    }
  } stallers;
  const auto stall_in_turn = [&](HostileViewer& staller) {
    while (!stallers.done) {
      (void)staller.attempt(pin, HostileViewer::Does::Stall, [&] { return stallers.done.load(); }).get();
    }
  };
  stallers.threads.emplace_back(stall_in_turn, std::ref(first));
  ASSERT_TRUE(
      eventually_blocking([&] { return log->count("peer connected (mutual TLS verified)") >= 1; }, EVENT_WAIT, 20ms));
  stallers.threads.emplace_back(stall_in_turn, std::ref(second));

  const std::size_t host_from = reris.host().event_count();
  auto asked = retry_until_consent(reris.viewer(), reris.host(), VIEWER_ID_TEXT, 6);
  EXPECT_TRUE(asked) << "the honest viewer never got the consent dialog";
  if (asked) reris.host().send(UiCommand::AnswerConsent{false, false, *asked});
  auto told = reris.host().wait_for<ClientEvent::ServiceError>(
      [](const ClientEvent::ServiceError& e) {
        return e.msg.find("connection attempts to this reri have failed in a row") != std::string::npos;
      },
      host_from);
  EXPECT_TRUE(told) << "the host's user was never told";
  if (told) {
    EXPECT_FALSE(told->second.fatal);
  }
  expect_pin_failures(reris, 0, 0);
}

// Three wrong-PIN attempts lock the host out and rotate its PIN. An honest
// viewer that asked with the PIN shown before the rotation meets the new PIN
// once the lock-out is over: that failure is not its own and is not counted;
// its next try, with the PIN shown now, gets in.
TEST(RetryEndToEnd, HonestViewerAfterWrongPinAttemptsIsNotCountedForTheirLockout) {
  qk_runtime::log::ScopedCapture log;
  TwoReris reris;
  reris.start_host();
  reris.start_viewer();
  const std::string pin = reris.host().wait_pin();
  HostileViewer attacker(reris.homebase(), HOSTILE_RERI);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(attacker.attempt(pin, HostileViewer::Does::WrongPin).get(), "denied");
  // The third holds the host until the honest viewer's first try waits there.
  auto third = attacker.attempt(pin, HostileViewer::Does::WrongPin, [&] { return log->count(VIEWER_DIALLED) >= 1; });
  ASSERT_TRUE(
      eventually_blocking([&] { return log->count("peer connected (mutual TLS verified)") >= 3; }, EVENT_WAIT, 20ms));

  auto asked = retry_until_consent(reris.viewer(), reris.host(), VIEWER_ID_TEXT, 4);
  ASSERT_TRUE(asked) << "the honest viewer never got the consent dialog";
  EXPECT_EQ(third.get(), "denied");
  expect_pin_failures(reris, 3, 1);
}

}  // namespace
}  // namespace qk_test
