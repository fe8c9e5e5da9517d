// The homebase requests of the host link against the test homebase: the
// connection and its failure contexts, the salt, the candidate report, the PIN
// lookup registration, and the homebase's rendezvous between a host and a viewer.
#include "homebase/homebase_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>

#include <qk_crypto/pin.h>
#include <qk_runtime/thread.h>
#include <qk_transport/rpc.h>
#include <qk_transport/tls.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "homebase/homebase_link_internal.h"
#include "host/link/host_link_env.h"
#include "test_homebase.h"

namespace qk_client_core {
namespace {

using qk_proto::HomebaseMessage;
using qk_proto::RejectReason;
using testing_env::HostLinkTest;
using testing_env::Runner;

// The homebase recovers these ids from the certificates the clients present, so the host and the
// viewer need different ones.
constexpr std::uint64_t HOST_ID = 4101;
constexpr std::uint64_t VIEWER_ID = 4202;

// Has to match the context text that connect_homebase attaches, character for character, since it
// is compared as a whole context and as the start of a chain.
const char* const HANDSHAKE_CONTEXT = "QUIC handshake (is the homebase up, and is the SPKI fingerprint right?)";

// Builds a Salt reply of n equal bytes. The result of create() is dereferenced without a check, so
// n must be a length that Bounded<16> accepts; the tests use 0, 15 and 16. SaltAnswers relies on
// the default fill of 7.
HomebaseMessage salt_of(std::size_t n, std::uint8_t fill = 7) {
  return HomebaseMessage::Salt{*qk_proto::Bounded<16>::create(qk_proto::Bytes(n, fill))};
}

// Gives each test a running test homebase, a runner that executes the client's coroutines, and a
// host identity. Tests bind an endpoint, connect it, then run one request at a time through the
// runner.
class HomebaseLinkTest : public HostLinkTest {
 protected:
  void SetUp() override {
    // The base class is set up before its data_dir_ is used for the identity.
    HostLinkTest::SetUp();
    host_ = testing_env::test_identity(HOST_ID, data_dir_);
  }

  // An endpoint bound like the host's (0.0.0.0, any port) on the runner's context.
  qk_transport::quic::Endpoint bind_endpoint() {
    // Port 0 lets the system choose a free port, so several endpoints can exist side by side.
    // Tests read the chosen port back through local_address().
    auto ep = qk_transport::bind_quic_endpoint(runner_.ctx().get_executor(),
                                               asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    EXPECT_TRUE(ep);
    return std::move(*ep);
  }

  // Connects `endpoint` to the homebase as `identity` (none: no certificate).
  Result<qk_transport::quic::Connection> connect(qk_transport::quic::Endpoint& endpoint, const DeviceIdentity* identity,
                                                 std::optional<asio::ip::udp::endpoint> to = std::nullopt,
                                                 std::optional<qk_transport::SpkiFingerprint> pin = std::nullopt) {
    // Both overrides default to the homebase's real values, so a failure test can falsify the
    // address or the key pin alone and know which one caused the error.
    const auto address = to ? *to : homebase_.address();
    const auto key = pin ? *pin : homebase_.spki_pin();
    return runner_.run(connect_homebase(endpoint, address, key, identity));
  }

  // Members are destroyed in reverse order, so the homebase outlives the runner whose coroutines
  // talk to it.
  qk_test::TestHomebase homebase_;
  Runner runner_;
  DeviceIdentity host_;
};

TEST_F(HomebaseLinkTest, ConnectPresentsTheIdentityOnlyWhenGiven) {
  auto endpoint = bind_endpoint();
  auto with = connect(endpoint, &host_);
  ASSERT_TRUE(with) << with.error().chain();
  auto without = connect(endpoint, nullptr);
  ASSERT_TRUE(without) << without.error().chain();
  // The homebase keeps its own list of connections, and both must be in it before indexes 0 and 1
  // are read. The connects ran one after the other, so entry 0 is the one with the certificate.
  ASSERT_TRUE(homebase_.wait_for_connections(2));
  const auto peers = homebase_.connections();
  EXPECT_TRUE(peers[0].presented_certificate);
  EXPECT_EQ(peers[0].reri_id, qk_proto::ReriId{HOST_ID});
  EXPECT_FALSE(peers[1].presented_certificate);
  EXPECT_EQ(with->alpn(), "qk/1");
}

TEST_F(HomebaseLinkTest, ConnectFailuresNameTheStepThatFailed) {
  auto endpoint = bind_endpoint();
  // The wrong key pin: the handshake fails.
  qk_transport::SpkiFingerprint wrong = homebase_.spki_pin();
  // Flipping all bits of one byte guarantees a pin that differs from the real one, whatever its
  // value.
  wrong[0] ^= 0xff;
  auto bad_pin = connect(endpoint, &host_, std::nullopt, wrong);
  ASSERT_FALSE(bad_pin);
  EXPECT_EQ(bad_pin.error().contexts(), std::vector<std::string>{HANDSHAKE_CONTEXT}) << bad_pin.error().chain();
  // Only the start is compared, because the cause after the context is the transport's own
  // wording.
  EXPECT_EQ(bad_pin.error().chain().rfind(std::string(HANDSHAKE_CONTEXT) + ": ", 0), 0u) << bad_pin.error().chain();

  // The endpoint is IPv4 only: an IPv6 homebase is refused before anything is sent.
  auto v6 =
      connect(endpoint, &host_, asio::ip::udp::endpoint(asio::ip::make_address("::1"), homebase_.address().port()));
  ASSERT_FALSE(v6);
  // The context is "connect" and not the handshake text, which shows that the attempt failed
  // before a handshake began.
  EXPECT_EQ(v6.error().contexts(), std::vector<std::string>{"connect"}) << v6.error().chain();
  // Covers both attempts above: neither got as far as a homebase request.
  EXPECT_EQ(homebase_.request_count(), 0u);
}

// Runs every case over one connection, so a malformed, refused or unexpected answer must also
// leave that connection usable for the next request.
TEST_F(HomebaseLinkTest, SaltAnswers) {
  auto endpoint = bind_endpoint();
  auto conn = connect(endpoint, &host_);
  ASSERT_TRUE(conn) << conn.error().chain();

  struct Case {
    const char* name;
    HomebaseMessage reply;
    std::string error;  // empty: the salt is returned
  };
  // Three kinds of answer are told apart. A Salt is accepted at exactly 16 bytes, so 15 and 0 are
  // both malformed. A Rejected becomes a sentence chosen by its reason. Any other message, such as
  // Ack, is reported as unexpected by name.
  const std::vector<Case> cases = {
      {"16 bytes", salt_of(16), ""},
      {"15 bytes", salt_of(15), "homebase sent a malformed salt"},
      {"empty", salt_of(0), "homebase sent a malformed salt"},
      {"unavailable", HomebaseMessage::Rejected{RejectReason::Unavailable}, "homebase refused GetSalt: unavailable"},
      {"not authorized", HomebaseMessage::Rejected{RejectReason::NotAuthorized},
       "homebase refused GetSalt: not authorized (device revoked or unknown)"},
      {"rate limited", HomebaseMessage::Rejected{RejectReason::RateLimited},
       "homebase refused GetSalt: rate limited \u2014 try again later"},
      {"version", HomebaseMessage::Rejected{RejectReason::VersionMismatch},
       "homebase refused GetSalt: protocol version mismatch \u2014 update this client"},
      {"limit", HomebaseMessage::Rejected{RejectReason::LimitReached},
       "homebase refused GetSalt: instance limit reached"},
      {"ack", HomebaseMessage::Ack{}, "unexpected reply to GetSalt: Ack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted reply has to be in place before get_salt sends its request.
    homebase_.reply_with<HomebaseMessage::GetSalt>(c.reply);
    auto salt = runner_.run(get_salt(*conn));
    if (c.error.empty()) {
      ASSERT_TRUE(salt) << salt.error().chain();
      std::array<std::uint8_t, 16> expected;
      // 7 is the default fill of salt_of, so this checks that the bytes arrive unchanged, not
      // merely that there are 16 of them.
      expected.fill(7);
      EXPECT_EQ(*salt, expected);
    } else {
      ASSERT_FALSE(salt);
      EXPECT_EQ(salt.error().chain(), c.error);
    }
  }

  // A transport failure comes back as the transport's error.
  homebase_.misbehave_next(qk_test::Misbehaviour::ResetStream);
  auto reset = runner_.run(get_salt(*conn));
  ASSERT_FALSE(reset);
  // The root keeps its type, so a caller can tell a broken stream from a refusal, which is only a
  // message.
  EXPECT_TRUE(reset.error().root_is<qk_transport::TransportError>()) << reset.error().chain();
}

TEST_F(HomebaseLinkTest, TheCandidateIsLoopbackWithTheEndpointsPort) {
  auto endpoint = bind_endpoint();
  auto conn = connect(endpoint, &host_);
  ASSERT_TRUE(conn) << conn.error().chain();
  auto reported = runner_.run(report_candidates(endpoint, *conn));
  ASSERT_TRUE(reported) << reported.error().chain();

  const auto candidates = homebase_.reported_candidates(qk_proto::ReriId{HOST_ID});
  // Checked with ASSERT because the lines below index the first entry.
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].kind.text(), "host");
  EXPECT_EQ(candidates[0].addr.text(), "127.0.0.1:" + std::to_string(endpoint.local_address().port()));

  // A refusal is not read for its reason.
  homebase_.reply_with<HomebaseMessage::CandidateReport>(HomebaseMessage::Rejected{RejectReason::RateLimited});
  auto refused = runner_.run(report_candidates(endpoint, *conn));
  ASSERT_FALSE(refused);
  // The whole reply appears in its debug form here, unlike the salt request, which turns the same
  // reason into "rate limited" with advice to try later.
  EXPECT_EQ(refused.error().chain(), "unexpected reply to CandidateReport: Rejected { reason: RateLimited }");
}

TEST(CandidateAddressTest, UnspecifiedAddressesBecomeLoopback) {
  const std::vector<std::pair<asio::ip::udp::endpoint, std::string>> cases = {
      {{asio::ip::address_v4::any(), 5000}, "127.0.0.1:5000"},
      {{asio::ip::address_v6::any(), 5001}, "127.0.0.1:5001"},
      {{asio::ip::make_address("192.168.1.20"), 5002}, "192.168.1.20:5002"},
      {{asio::ip::make_address("fe80::1"), 5003}, "[fe80::1]:5003"},
  };
  for (const auto& [address, text] : cases) EXPECT_EQ(reported_candidate_address(address), text);
}

// Goes through an acknowledged, a refused and an unexpected answer in that order, because the last
// check needs an earlier successful registration to compare with.
TEST_F(HomebaseLinkTest, PinRegistration) {
  auto endpoint = bind_endpoint();
  auto conn = connect(endpoint, &host_);
  ASSERT_TRUE(conn) << conn.error().chain();
  const auto pin = *qk_crypto::Pin::from_digits("01234567");
  std::array<std::uint8_t, 16> salt{};
  salt.fill(0x42);

  auto registered = runner_.run(register_pin_lookup(*conn, pin, salt));
  ASSERT_TRUE(registered) << registered.error().chain();
  // The same PIN and salt give the same lookup, so deriving it again here yields the exact bytes
  // the homebase should have stored.
  const auto expected = qk_crypto::derive_pin_lookup(pin, std::span<const std::uint8_t, 16>(salt));
  EXPECT_EQ(homebase_.registered_lookup(qk_proto::ReriId{HOST_ID}), qk_proto::Bytes(expected.begin(), expected.end()));

  homebase_.reply_with<HomebaseMessage::RegisterPinLookup>(HomebaseMessage::Rejected{RejectReason::NotAuthorized});
  auto refused = runner_.run(register_pin_lookup(*conn, pin, salt));
  ASSERT_FALSE(refused);
  // The refusal speaks of "PIN registration" while the unexpected reply below uses the message
  // name RegisterPinLookup, so the two texts cannot share one label.
  EXPECT_EQ(refused.error().chain(), "homebase refused PIN registration: not authorized (device revoked or unknown)");

  homebase_.reply_with<HomebaseMessage::RegisterPinLookup>(salt_of(16));
  auto odd = runner_.run(register_pin_lookup(*conn, pin, salt));
  ASSERT_FALSE(odd);
  // After the name comes a rendering of the Salt's contents, so only the start of the text is
  // compared.
  EXPECT_EQ(odd.error().chain().rfind("unexpected reply to RegisterPinLookup: Salt", 0), 0u) << odd.error().chain();
  // The refused registrations did not replace the acknowledged one.
  EXPECT_EQ(homebase_.registered_lookup(qk_proto::ReriId{HOST_ID}), qk_proto::Bytes(expected.begin(), expected.end()));
}

// With a pool the lookup is derived there: the runtime that registers it keeps serving its
// other tasks meanwhile. Derived on the runtime's own thread, the longest gap between two
// of a 1 ms ticker's wake-ups would be a whole derivation.
TEST_F(HomebaseLinkTest, PinRegistrationWithAPoolKeepsItsRuntimeServing) {
  using clock = std::chrono::steady_clock;
  auto endpoint = bind_endpoint();
  auto conn = connect(endpoint, &host_);
  ASSERT_TRUE(conn) << conn.error().chain();
  const auto pin = *qk_crypto::Pin::from_digits("76543210");
  std::array<std::uint8_t, 16> salt{};
  salt.fill(0x24);
  // One derivation is timed on this machine, before the ticker starts, so that the limit at the
  // end scales with the speed of the hardware instead of being a fixed number of milliseconds.
  const auto t0 = clock::now();
  const auto expected = qk_crypto::derive_pin_lookup(pin, std::span<const std::uint8_t, 16>(salt));
  const auto one_derivation = clock::now() - t0;

  // Shared between the test body and the ticker coroutine: the body sets stop, and the ticker
  // records the longest gap.
  struct Ticks {
    bool stop = false;
    clock::duration longest_gap{};
  };
  // The ticker is detached and looks at stop only after its next wake-up, so it may still be
  // suspended when the test body ends. Shared ownership keeps this state alive for it.
  auto ticks = std::make_shared<Ticks>();
  asio::co_spawn(
      runner_.ctx(),
      [ticks]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Each gap runs from one wake-up to the next, so it includes any time in which the
        // runtime's thread was busy with something else and could not resume the timer.
        for (auto last = clock::now(); !ticks->stop;) {
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
          const auto now = clock::now();
          ticks->longest_gap = std::max(ticks->longest_gap, now - last);
          last = now;
        }
      },
      asio::detached);
  // One worker is enough for the single derivation. The pool is passed by pointer and must live
  // until the registration has finished.
  qk_runtime::BlockingPool pool(1);
  auto registered = runner_.run(register_pin_lookup(*conn, pin, salt, *qk_runtime::real_clock(), &pool));
  // Set once the registration is complete, so the ticker has been measuring for the whole of it.
  ticks->stop = true;
  ASSERT_TRUE(registered) << registered.error().chain();
  EXPECT_EQ(homebase_.registered_lookup(qk_proto::ReriId{HOST_ID}), qk_proto::Bytes(expected.begin(), expected.end()));
  using ms = std::chrono::duration<double, std::milli>;
  // If one derivation takes 400 ms, the longest gap must stay below 200 ms. Deriving on the
  // runtime's thread would leave a gap of about 400 ms, while ordinary scheduling delays fit well
  // under half.
  EXPECT_LT(ticks->longest_gap, one_derivation / 2) << "longest gap " << ms(ticks->longest_gap).count()
                                                    << " ms, one derivation " << ms(one_derivation).count() << " ms";
}

// A host that answers the homebase's pushes with Ack and keeps what it got.
asio::awaitable<std::vector<HomebaseMessage>> answer_pushes(qk_transport::quic::Connection conn, std::size_t n) {
  // Holds what arrived so far. Any failure below ends the loop and returns a shorter list instead
  // of an error, so callers must check its size before indexing. The connection is taken by value,
  // which gives the coroutine its own handle while it is suspended.
  std::vector<HomebaseMessage> got;
  // The fixed count makes the coroutine finish by itself; a caller that asks for more pushes than
  // are sent would wait until the connection fails.
  for (std::size_t i = 0; i < n; ++i) {
    auto stream = co_await conn.accept_bi();
    if (!stream) break;
    auto raw = co_await qk_transport::read_rpc_message(std::move(stream->recv));
    if (!raw) break;
    auto decoded = qk_proto::decode_homebase_message(*raw);
    if (!decoded) break;
    // Stored before the Ack is sent, and the result of sending is ignored, so the list shows what
    // was received and not what was acknowledged.
    got.push_back(std::move(*decoded));
    HomebaseMessage ack = HomebaseMessage::Ack{};
    // The Ack goes back on the send half of the same stream the push came in on, which is how the
    // homebase matches it to its push.
    co_await qk_transport::host_rpc(std::move(stream->send), std::move(ack));
  }
  co_return got;
}

// Plays both sides against one homebase. The host first reports its candidates and registers a
// lookup, then waits for pushes; the viewer reports its own candidates and asks for that lookup.
// The answers on both sides are then compared, and the session is followed until the homebase ends
// it.
TEST_F(HomebaseLinkTest, TheHomebaseSetsUpARendezvousForAViewersRequest) {
  const auto viewer_identity = testing_env::test_identity(VIEWER_ID, data_dir_);
  // Each side is told the other's name: the viewer should see "front-desk" and the host "laptop".
  homebase_.set_reri_name(qk_proto::ReriId{HOST_ID}, "front-desk");
  homebase_.set_reri_name(qk_proto::ReriId{VIEWER_ID}, "laptop");
  qk_test::RendezvousOptions options;
  options.relay_addr = "127.0.0.1:7777";
  options.relay_token = {1, 2, 3};
  homebase_.set_rendezvous_options(options);

  auto host_endpoint = bind_endpoint();
  auto host = connect(host_endpoint, &host_);
  ASSERT_TRUE(host) << host.error().chain();
  // Reported before any request, because the offer sent to the viewer carries the host's
  // candidates.
  ASSERT_TRUE(runner_.run(report_candidates(host_endpoint, *host)));
  // Any lookup value will do: the homebase matches bytes.
  const qk_proto::Bytes lookup(32, 0x5a);
  HomebaseMessage registration = HomebaseMessage::RegisterPinLookup{*qk_proto::Bounded<64>::create(lookup)};
  auto registered = runner_.run(qk_transport::send_rpc(*host, std::move(registration)));
  ASSERT_TRUE(registered && registered->is<HomebaseMessage::Ack>());
  // Started without waiting, since the pushes come only once the viewer asks. The count of 2
  // stands for IncomingConnect followed by RendezvousReady.
  auto pushes = runner_.start(answer_pushes(*host, 2));

  auto viewer_endpoint = bind_endpoint();
  auto viewer = connect(viewer_endpoint, &viewer_identity);
  ASSERT_TRUE(viewer) << viewer.error().chain();
  ASSERT_TRUE(runner_.run(report_candidates(viewer_endpoint, *viewer)));

  // An unknown lookup finds nobody; a viewer without a certificate is not served.
  HomebaseMessage unknown = HomebaseMessage::ConnectRequest{*qk_proto::Bounded<64>::create(qk_proto::Bytes(32, 1))};
  auto nobody = runner_.run(qk_transport::send_rpc(*viewer, std::move(unknown)));
  ASSERT_TRUE(nobody);
  EXPECT_EQ(*nobody, HomebaseMessage(HomebaseMessage::Rejected{RejectReason::Unavailable}));
  auto anonymous = connect(viewer_endpoint, nullptr);
  ASSERT_TRUE(anonymous);
  // Uses the registered lookup, so the missing certificate is the only reason left for the
  // refusal.
  HomebaseMessage unsigned_request = HomebaseMessage::ConnectRequest{*qk_proto::Bounded<64>::create(lookup)};
  auto refused = runner_.run(qk_transport::send_rpc(*anonymous, std::move(unsigned_request)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, HomebaseMessage(HomebaseMessage::Rejected{RejectReason::NotAuthorized}));
  // Neither refused request left a record, which is why exactly one is expected later.
  EXPECT_TRUE(homebase_.rendezvous().empty());

  HomebaseMessage request = HomebaseMessage::ConnectRequest{*qk_proto::Bounded<64>::create(lookup)};
  auto answer = runner_.run(qk_transport::send_rpc(*viewer, std::move(request)));
  ASSERT_TRUE(answer);
  const auto* ready = answer->get_if<HomebaseMessage::RendezvousReady>();
  ASSERT_NE(ready, nullptr) << qk_proto::to_debug_string(*answer);
  EXPECT_EQ(ready->value.peer_reri_id, qk_proto::ReriId{HOST_ID});
  EXPECT_EQ(ready->value.peer_name.text(), "front-desk");
  ASSERT_EQ(ready->value.offer.peer_candidates.size(), 1u);
  // The port is that of the host's endpoint, which proves the viewer was given the host's
  // candidate and not its own.
  EXPECT_EQ(ready->value.offer.peer_candidates[0].addr.text(),
            "127.0.0.1:" + std::to_string(host_endpoint.local_address().port()));
  EXPECT_EQ(ready->value.offer.relay_addr.text(), "127.0.0.1:7777");
  EXPECT_EQ(ready->value.offer.relay_token.bytes(), (qk_proto::Bytes{1, 2, 3}));

  // Waits for the coroutine to return, which it does after both pushes or at the first failure;
  // the size check tells the two apart.
  const auto got = runner_.wait(pushes);
  ASSERT_EQ(got.size(), 2u);
  const auto* incoming = got[0].get_if<HomebaseMessage::IncomingConnect>();
  ASSERT_NE(incoming, nullptr);
  EXPECT_EQ(incoming->peer_reri_id, qk_proto::ReriId{VIEWER_ID});
  EXPECT_EQ(incoming->peer_name.text(), "laptop");
  const auto* to_host = got[1].get_if<HomebaseMessage::RendezvousReady>();
  ASSERT_NE(to_host, nullptr);
  EXPECT_EQ(to_host->value.offer.session_id, incoming->session_id);
  // The viewer's answer and both pushes to the host carry one session id, so the two sides can
  // refer to the same session.
  EXPECT_EQ(to_host->value.offer.session_id, ready->value.offer.session_id);
  // Both sides must be given the same punch time, or they would not start together.
  EXPECT_EQ(to_host->value.offer.punch_at_unix_us, ready->value.offer.punch_at_unix_us);
  EXPECT_EQ(to_host->value.peer_reri_id, qk_proto::ReriId{VIEWER_ID});
  ASSERT_EQ(to_host->value.offer.peer_candidates.size(), 1u);
  EXPECT_EQ(to_host->value.offer.peer_candidates[0].addr.text(),
            "127.0.0.1:" + std::to_string(viewer_endpoint.local_address().port()));

  // The host's Acks may still be on their way. A zero timeout makes each check return at once, so
  // the runner can keep working between checks.
  ASSERT_TRUE(
      runner_.drive_until([&] { return homebase_.wait_for_rendezvous_answers(1, std::chrono::milliseconds(0)); }));
  const auto records = homebase_.rendezvous();
  ASSERT_EQ(records.size(), 1u);
  // The outer optional says whether an answer was recorded at all; the value_or below covers an
  // answer that turned out to be an error.
  ASSERT_TRUE(records[0].incoming_answer && records[0].ready_answer);
  EXPECT_EQ(records[0].incoming_answer->value_or("failed"), "Ack");
  EXPECT_EQ(records[0].ready_answer->value_or("failed"), "Ack");
  EXPECT_EQ(records[0].host, qk_proto::ReriId{HOST_ID});

  // The session's later requests are remembered, and the homebase can end it.
  const auto session = incoming->session_id;
  HomebaseMessage failed = HomebaseMessage::PakeFailed{session};
  ASSERT_TRUE(runner_.run(qk_transport::send_rpc(*host, std::move(failed))));
  HomebaseMessage beat =
      HomebaseMessage::SessionHeartbeat{session, qk_proto::ReriId{VIEWER_ID}, qk_proto::ReriId{HOST_ID}, 1700000000};
  ASSERT_TRUE(runner_.run(qk_transport::send_rpc(*host, std::move(beat))));
  ASSERT_EQ(homebase_.pake_failures().size(), 1u);
  EXPECT_EQ(homebase_.pake_failures()[0].session_id, session);
  // The message carried only the session id, so the sender must have been taken from the
  // connection it arrived on.
  EXPECT_EQ(homebase_.pake_failures()[0].from, qk_proto::ReriId{HOST_ID});
  ASSERT_EQ(homebase_.heartbeats().size(), 1u);
  EXPECT_EQ(homebase_.heartbeats()[0].heartbeat.started_at, 1700000000u);

  // Started before the termination is sent, so that someone is there to acknowledge the push.
  auto terminate = runner_.start(answer_pushes(*host, 1));
  // terminate_session returns the host's answer, and that answer is produced by a coroutine on the
  // runner. Calling it directly from here would block the runner's driver, so it gets its own
  // thread. It captures locals by reference, so it has to finish before the test returns, which
  // the wait below ensures.
  auto pushed =
      std::async(std::launch::async, [&] { return homebase_.terminate_session(qk_proto::ReriId{HOST_ID}, session); });
  const auto ended = runner_.wait(terminate);
  const auto push_answer = runner_.wait(pushed);
  ASSERT_TRUE(push_answer) << push_answer.error();
  EXPECT_TRUE(push_answer->is<HomebaseMessage::Ack>());
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_TRUE(ended[0].is<HomebaseMessage::TerminateSession>());
  EXPECT_EQ(ended[0].get_if<HomebaseMessage::TerminateSession>()->session_id, session);
}

}  // namespace
}  // namespace qk_client_core
