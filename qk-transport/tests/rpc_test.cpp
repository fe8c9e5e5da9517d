#include "qk_transport/rpc.h"

#include "quic/quic_fixture.h"

#include <test_homebase.h>

#include <qk_runtime/select.h>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace qk_transport::quic::testing {
namespace {

using qk_proto::HomebaseMessage;
using qk_test::Misbehaviour;
using qk_test::TestHomebase;

HomebaseMessage salt_reply(std::string_view text) {
  return HomebaseMessage::Salt{*qk_proto::Bounded<16>::create(text)};
}

std::vector<std::uint8_t> default_salt_bytes() {
  const auto s = TestHomebase::default_salt();
  return {s.begin(), s.end()};
}

bool is_default_salt(const HomebaseMessage& m) {
  const auto* salt = m.get_if<HomebaseMessage::Salt>();
  return salt &&
         std::vector<std::uint8_t>(salt->salt.bytes().begin(), salt->salt.bytes().end()) == default_salt_bytes();
}

class RpcTest : public ::testing::Test {
 protected:
  ClientConfig config(std::optional<TlsIdentity> identity = std::nullopt) {
    auto c = homebase_client_tls_config(homebase.spki_pin(), identity);
    EXPECT_TRUE(c) << to_string(c.error());
    return *c;
  }
  asio::awaitable<Connection> dial(std::optional<TlsIdentity> identity = std::nullopt) {
    auto conn = co_await client.connect(homebase.address(), config(std::move(identity)));
    if (!conn) throw std::runtime_error("connect: " + to_string(conn.error()));
    co_return std::move(*conn);
  }

  // The homebase's thread completes pushes into `io`: it stops before `io` goes.
  asio::io_context io;
  TestHomebase homebase;
  Endpoint client = bind_or_die(io);
};

std::string error_text(const tl::expected<HomebaseMessage, TransportError>& r) {
  return r ? std::string("ok: ") + qk_proto::to_debug_string(*r) : to_string(r.error());
}

TEST_F(RpcTest, GetSaltPutsExactlyItsBytesThenTheEndOfTheStream) {
  run_test(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial();
    auto reply = co_await send_rpc(conn, HomebaseMessage::GetSalt{});
    EXPECT_TRUE(reply && is_default_salt(*reply)) << error_text(reply);
  }());
  auto requests = homebase.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The homebase read its side to the end and found the two bytes alone: no length
  // prefix, no trailer, and the request's end marked by the end of the stream.
  EXPECT_EQ(requests[0].raw, (std::vector<std::uint8_t>{0x02, 0x09}));
  ASSERT_TRUE(requests[0].message);
  EXPECT_TRUE(requests[0].message->is<HomebaseMessage::GetSalt>());
}

TEST_F(RpcTest, ReplyOfExactlyTheLimitDecodesAndOneByteMoreFailsAtTheRead) {
  homebase.misbehave_next(Misbehaviour::ReplyAtLimit);
  homebase.misbehave_next(Misbehaviour::ReplyOverLimit);
  run_test(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await dial();
        auto at_limit = co_await send_rpc(conn, HomebaseMessage::GetSalt{});
        EXPECT_TRUE(at_limit && is_default_salt(*at_limit)) << error_text(at_limit);

        auto over = co_await send_rpc(conn, HomebaseMessage::GetSalt{});
        EXPECT_FALSE(over);
        if (!over) {
          EXPECT_EQ(over.error().kind(), TransportError::Kind::Connection);
          EXPECT_EQ(to_string(over.error()), "connection: read reply: stream too long");
        }

        auto next = co_await send_rpc(conn, HomebaseMessage::GetSalt{});
        EXPECT_TRUE(next && is_default_salt(*next)) << error_text(next);
      }(),
      15000ms);
}

// Each misbehaviour gives its error (or, where the reply is still a message, that
// message), and the same connection carries the next exchange.
TEST_F(RpcTest, EveryMisbehaviourHasItsTextAndLeavesTheConnectionUsable) {
  struct Case {
    Misbehaviour m;
    std::string expected;  // the error text, or "ok: " and the reply's diagnostic form
  };
  const std::vector<Case> cases = {
      {Misbehaviour::WrongVariant,
       "ok: TerminateSession { session_id: SessionId([0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0]) }"},
      {Misbehaviour::WrongVersion, "protocol version mismatch: peer=3, ours=2"},
      {Misbehaviour::EmptyReply, "deserialize error: Hit the end of buffer, expected more data"},
      {Misbehaviour::TrailingBytes, "ok: Salt { salt: Bounded<16>(16 bytes) }"},
      {Misbehaviour::ResetStream, "connection: read reply: stream reset by peer (code 7)"},
  };
  run_test(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await dial();
        for (const auto& c : cases) {
          homebase.misbehave_next(c.m);
          auto reply = co_await send_rpc(conn, HomebaseMessage::GetSalt{});
          EXPECT_EQ(error_text(reply), c.expected) << "misbehaviour " << static_cast<int>(c.m);
          if (!reply && c.m == Misbehaviour::WrongVersion) {
            EXPECT_EQ(reply.error().kind(), TransportError::Kind::Proto);
            if (const auto* proto = reply.error().proto()) {
              EXPECT_EQ(*proto, qk_proto::ProtoError::version_mismatch(3, 2));
            }
          }
          auto next = co_await send_rpc(conn, HomebaseMessage::GetSalt{});
          EXPECT_TRUE(next && is_default_salt(*next)) << "after " << static_cast<int>(c.m) << ": " << error_text(next);
        }
      }(),
      15000ms);
}

TEST_F(RpcTest, SilenceLastsUntilTheCallerGivesUpAndTheConnectionStaysUsable) {
  using namespace asio::experimental::awaitable_operators;
  homebase.misbehave_next(Misbehaviour::Silence);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial();
    // The exchange must NOT end while the homebase is silent: a bounded time on purpose.
    auto raced = co_await (send_rpc(conn, HomebaseMessage::GetSalt{}) || sleep_for(300ms));
    EXPECT_EQ(raced.index(), 1u) << "send_rpc returned although the homebase never answered";
    auto next = co_await send_rpc(conn, HomebaseMessage::GetSalt{});
    EXPECT_TRUE(next && is_default_salt(*next)) << error_text(next);
  }());
  EXPECT_EQ(homebase.request_count(), 2u);
}

// With a limit, a silent homebase fails the exchange when the limit passes, not
// before; the exchange is cancelled (the call only returns once it has ended)
// and the connection stays usable.
TEST_F(RpcTest, ALimitedExchangeWithASilentHomebaseTimesOutAtItsLimit) {
  qk_runtime::ManualClock clock;
  homebase.misbehave_next(Misbehaviour::Silence);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial();
    auto ex = co_await asio::this_coro::executor;
    HomebaseMessage request = HomebaseMessage::GetSalt{};
    auto pending = qk_runtime::spawn_future(ex, send_rpc_within(conn, std::move(request), clock, RPC_LIMIT, "GetSalt"));
    EXPECT_TRUE(co_await eventually([&] { return homebase.request_count() >= 1 && clock.sleepers() >= 1; }));
    clock.advance(RPC_LIMIT - std::chrono::milliseconds(1));
    co_await sleep_for(50ms);  // it must NOT give up yet: a bounded time on purpose
    EXPECT_FALSE(pending.is_done()) << "gave up before the limit";
    clock.advance(std::chrono::milliseconds(1));
    auto timed_out = co_await pending.get();
    EXPECT_EQ(error_text(timed_out), "connection: GetSalt: timed out");
    EXPECT_EQ(clock.sleepers(), 0u);

    HomebaseMessage again = HomebaseMessage::GetSalt{};
    auto next = co_await send_rpc_within(conn, std::move(again), clock, RPC_LIMIT, "GetSalt");
    EXPECT_TRUE(next && is_default_salt(*next)) << error_text(next);
  }());
  EXPECT_EQ(homebase.request_count(), 2u);
}

TEST_F(RpcTest, DroppedLinkFailsTheExchangeAndTheNextOpenUntilRedialled) {
  homebase.misbehave_next(Misbehaviour::DropLink);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial();
    auto dropped = co_await send_rpc(conn, HomebaseMessage::GetSalt{});
    EXPECT_EQ(error_text(dropped), "connection: read reply: connection lost: closed by peer (code 0): dropped");

    auto after = co_await send_rpc(conn, HomebaseMessage::GetSalt{});
    EXPECT_EQ(error_text(after).rfind("connection: open stream: ", 0), 0u) << error_text(after);

    auto redialled = co_await dial();
    auto next = co_await send_rpc(redialled, HomebaseMessage::GetSalt{});
    EXPECT_TRUE(next && is_default_salt(*next)) << error_text(next);
  }());
  EXPECT_EQ(homebase.connections().size(), 2u);
}

// One exchange of the concurrency test, a plain function so that its frame owns what it uses.
asio::awaitable<void> register_and_check(Connection conn, int i, int& answered) {
  const std::string tag = "lookup-" + std::to_string(i);
  HomebaseMessage request = HomebaseMessage::RegisterPinLookup{*qk_proto::Bounded<64>::create(tag)};
  auto reply = co_await send_rpc(conn, std::move(request));
  EXPECT_EQ(error_text(reply), error_text(salt_reply(tag)));
  ++answered;
}

TEST_F(RpcTest, ConcurrentExchangesOnOneConnectionEachGetTheirOwnReply) {
  // The salt echoes the lookup, so a reply that reached the wrong exchange shows.
  homebase.on<HomebaseMessage::RegisterPinLookup>([](const HomebaseMessage& m, const qk_test::PeerInfo&) {
    const auto& lookup = m.get_if<HomebaseMessage::RegisterPinLookup>()->pin_lookup.bytes();
    return std::optional<HomebaseMessage>(HomebaseMessage::Salt{
        *qk_proto::Bounded<16>::create(qk_proto::ByteView(lookup.data(), std::min<std::size_t>(lookup.size(), 16)))});
  });
  homebase.set_reply_delay(50ms);
  constexpr int N = 8;
  int answered = 0;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial();
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < N; ++i) {
      asio::co_spawn(ex, register_and_check(conn, i, answered), asio::detached);
    }
    while (answered < N) co_await sleep_for(10ms);
  }());
  EXPECT_EQ(answered, N);
}

TEST_F(RpcTest, HomebaseRecordsTheReriIdOfADeviceCertificateAndNoneWithout) {
  std::atomic<std::uint64_t> seen_by_handler{0};  // the reri id the handler was given, 0 for none
  homebase.on<HomebaseMessage::GetSalt>([&](const HomebaseMessage&, const qk_test::PeerInfo& peer) {
    seen_by_handler = peer.reri_id ? peer.reri_id->value : 0;
    return std::optional<HomebaseMessage>();
  });
  run_test(io, [&]() -> asio::awaitable<void> {
    auto with_cert = co_await dial(device_identity(42));
    auto r1 = co_await send_rpc(with_cert, HomebaseMessage::GetSalt{});
    EXPECT_TRUE(r1 && is_default_salt(*r1)) << error_text(r1);
    auto without = co_await dial();
    auto r2 = co_await send_rpc(without, HomebaseMessage::GetSalt{});
    EXPECT_TRUE(r2) << error_text(r2);
  }());
  auto peers = homebase.connections();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_TRUE(peers[0].presented_certificate);
  EXPECT_EQ(peers[0].reri_id, qk_proto::ReriId{42});
  EXPECT_EQ(peers[0].certificate_error, "");
  EXPECT_FALSE(peers[1].presented_certificate);
  EXPECT_EQ(peers[1].reri_id, std::nullopt);
  auto requests = homebase.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].peer.reri_id, qk_proto::ReriId{42});
  EXPECT_EQ(requests[1].peer.reri_id, std::nullopt);
  EXPECT_EQ(seen_by_handler.load(), 0u);  // the last call came from the client without one
}

TEST_F(RpcTest, ChainFromAnotherCaIsServedWithoutAReriId) {
  const auto other = qk_test::TestCa::create();
  auto cert = other.make_device(7);
  TlsIdentity stranger;
  stranger.private_key_pkcs8 = qk_crypto::SecretBytes(cert.key->pkcs8_v2_der());
  stranger.device_cert_der = cert.der;
  stranger.intermediate_der = other.intermediate().der;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial(stranger);
    auto r = co_await send_rpc(conn, HomebaseMessage::GetSalt{});
    EXPECT_TRUE(r) << error_text(r);
  }());
  auto peers = homebase.connections();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0].presented_certificate);
  EXPECT_EQ(peers[0].reri_id, std::nullopt);
  EXPECT_EQ(peers[0].certificate_error, "certificate verification: peer chain does not reach the homebase CA root");
}

// The reri's side of the push tests, as plain functions so that their frames own what they use.
asio::awaitable<void> answer_two_pushes(Connection conn, std::vector<HomebaseMessage>& pushed) {
  for (int i = 0; i < 2; ++i) {
    auto stream = co_await conn.accept_bi();
    if (!stream) co_return;
    auto bytes = co_await read_rpc_message(stream->recv);
    EXPECT_TRUE(bytes);
    if (!bytes) co_return;
    auto request = qk_proto::decode_homebase_message(*bytes);
    EXPECT_TRUE(request);
    if (!request) co_return;
    pushed.push_back(*request);
    HomebaseMessage answer = HomebaseMessage::Ack{};
    if (i == 1) answer = HomebaseMessage::Rejected{qk_proto::RejectReason::Unavailable};
    co_await host_rpc(stream->send, std::move(answer));
  }
}

asio::awaitable<void> answer_reset_then_over_limit(Connection conn, std::string& over_limit_error) {
  // First push: the send side is already reset, so the answer cannot be written.
  auto first = co_await conn.accept_bi();
  if (!first) co_return;
  (void)co_await read_rpc_message(first->recv);
  first->send.reset(0);
  HomebaseMessage ack = HomebaseMessage::Ack{};
  co_await host_rpc(first->send, std::move(ack));
  // Second push: one byte over the limit.
  auto second = co_await conn.accept_bi();
  if (!second) co_return;
  auto bytes = co_await read_rpc_message(second->recv);
  if (!bytes) over_limit_error = to_string(bytes.error());
  HomebaseMessage rejected = HomebaseMessage::Rejected{qk_proto::RejectReason::Unavailable};
  co_await host_rpc(second->send, std::move(rejected));
}

TEST_F(RpcTest, HostRpcAnswersAPushedRequest) {
  qk_proto::SessionId session;
  session.bytes.fill(0x5a);
  std::vector<HomebaseMessage> pushed;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial(device_identity(42));
    EXPECT_TRUE(co_await send_rpc(conn, HomebaseMessage::GetSalt{}));  // the homebase knows us now

    // The reri's side: serve two pushes, answering each with host_rpc.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, answer_two_pushes(conn, pushed), asio::detached);

    HomebaseMessage terminate = HomebaseMessage::TerminateSession{session};
    auto ack = co_await homebase.async_push(qk_proto::ReriId{42}, std::move(terminate));
    EXPECT_TRUE(ack && ack->is<HomebaseMessage::Ack>()) << (ack ? "" : ack.error());
    HomebaseMessage incoming = HomebaseMessage::IncomingConnect{session, {7}, {}};
    auto rejected = co_await homebase.async_push(qk_proto::ReriId{42}, std::move(incoming));
    EXPECT_TRUE(rejected &&
                *rejected == HomebaseMessage(HomebaseMessage::Rejected{qk_proto::RejectReason::Unavailable}));

    auto nobody = co_await homebase.async_push(qk_proto::ReriId{43}, HomebaseMessage::Ack{});
    EXPECT_FALSE(nobody);
    if (!nobody) {
      EXPECT_EQ(nobody.error(), "no connection for reri 43");
    }
  }());
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[0], HomebaseMessage(HomebaseMessage::TerminateSession{session}));
}

TEST_F(RpcTest, HostRpcIgnoresAStreamItCannotWriteAndAPushOverTheLimitIsRefused) {
  run_test(
      io,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await dial(device_identity(9));
        EXPECT_TRUE(co_await send_rpc(conn, HomebaseMessage::GetSalt{}));
        auto ex = co_await asio::this_coro::executor;
        std::string over_limit_error;
        asio::co_spawn(ex, answer_reset_then_over_limit(conn, over_limit_error), asio::detached);

        auto reset = co_await homebase.async_push(qk_proto::ReriId{9}, HomebaseMessage::Ack{});
        EXPECT_FALSE(reset);
        if (!reset) {
          EXPECT_EQ(reset.error(), "read reply: stream reset by peer (code 0)");
        }

        qk_test::Bytes big = qk_proto::encode_homebase_message(HomebaseMessage::Ack{});
        big.resize(MAX_RPC_MESSAGE + 1, 0);
        // The blocking push_raw runs on a thread of its own while this one serves the reri.
        auto pending = std::async(std::launch::async, [&] { return homebase.push_raw(qk_proto::ReriId{9}, big); });
        while (pending.wait_for(0ms) != std::future_status::ready) co_await sleep_for(10ms);
        auto raw = pending.get();
        EXPECT_TRUE(raw);
        if (raw) {
          EXPECT_EQ(*raw, qk_proto::encode_homebase_message(HomebaseMessage::Rejected{}));
        }
        EXPECT_EQ(over_limit_error, "connection: stream too long");

        // The connection still carries requests.
        auto next = co_await send_rpc(conn, HomebaseMessage::GetSalt{});
        EXPECT_TRUE(next && is_default_salt(*next)) << error_text(next);
      }(),
      15000ms);
}

}  // namespace
}  // namespace qk_transport::quic::testing
