// Floods and misbehaviour from the network, before and after the handshake: what the
// endpoint holds stays bounded (resident memory measured around each flood), and genuine
// peers still get through.

#include "quic_fixture.h"

#include "quic/connection_impl.h"
#include "quic/endpoint_impl.h"
#include "support/memory_probe.h"

#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <deque>
#include <limits>

#include <gnutls/gnutls.h>

namespace qk_transport::quic::testing {
namespace {

using qk_transport::testing::heap_bytes;
using qk_transport::testing::KiB;
using qk_transport::testing::MiB;
using qk_transport::testing::resident_bytes;

// One dial whose outcome does not matter (its arguments live in the coroutine frame).
asio::awaitable<void> dial(Endpoint* from, asio::ip::udp::endpoint to, ClientConfig config) {
  (void)co_await from->connect(to, config);
}

class HostileInputTest : public ::testing::Test {
 protected:
  void serve(ServerLimits limits = {}) { serve_on(server, limits); }
  void serve_on(Endpoint& ep, ServerLimits limits) {
    auto cfg = *peer_server_tls_config(root_der(), std::nullopt, device_identity(1));
    cfg.limits = limits;
    ep.set_server_config(cfg);
    config = *peer_client_tls_config(root_der(), qk_proto::ReriId{1}, device_identity(2));
  }

  // First flights of `n` dials, caught on a socket that never answers: each a valid client
  // Initial with connection ids of its own, ready to be replayed at the server.
  std::vector<std::vector<std::uint8_t>> capture_initials(std::size_t n) {
    asio::ip::udp::socket sink(io, loopback());
    sink.non_blocking(true);
    Endpoint* dialer = &dialers.emplace_back(bind_or_die(io));
    const auto to = sink.local_endpoint();
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> buf(2048);
    while (out.size() < n) {
      const std::size_t batch = std::min<std::size_t>(32, n - out.size());
      for (std::size_t i = 0; i < batch; ++i) asio::co_spawn(io, dial(dialer, to, config), asio::detached);
      io.poll();
      asio::error_code ec;
      for (;;) {
        asio::ip::udp::endpoint from;
        const std::size_t got = sink.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
      }
    }
    dialer->close();
    io.poll();
    return out;
  }

  // Sends every packet to `target` (the server) from one socket, letting it read as it goes.
  void flood(const std::vector<std::vector<std::uint8_t>>& packets, Endpoint* target = nullptr) {
    asio::ip::udp::socket from(io, loopback());
    const auto to = (target != nullptr ? *target : server).local_address();
    std::size_t i = 0;
    for (const auto& p : packets) {
      asio::error_code ec;
      from.send_to(asio::buffer(p), to, 0, ec);
      if (++i % 16 == 0) io.poll();
    }
    io.poll();
  }

  asio::io_context io;
  Endpoint server = bind_or_die(io);
  Endpoint client = bind_or_die(io);
  std::deque<Endpoint> dialers;
  ClientConfig config;
};

TEST_F(HostileInputTest, InitialFloodHoldsLittleAndAGenuineReriStillConnects) {
  serve();
  // Warm up: one genuine connection, so that what the libraries set up once is counted
  // before the first reading.
  run_test(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server, config);
    EXPECT_TRUE(pair) << (pair ? "" : to_debug_string(pair.error()));
  }());
  const auto first = capture_initials(1'000);
  const auto second = capture_initials(1'000);
  ASSERT_GE(first.size(), 1'000u);
  const ServerLimits limits;

  const std::size_t before = resident_bytes();
  const std::size_t heap_before = heap_bytes();
  flood(first);
  const std::size_t after_first = resident_bytes();
  // One source address: only the handshakes below the Retry threshold hold state.
  EXPECT_LE(server.incoming_stats().handshakes, limits.retry_above_handshakes);

  // Beyond the threshold a genuine reri is asked for a Retry token and gets through.
  run_test(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server, config);
    EXPECT_TRUE(pair) << (pair ? "" : to_debug_string(pair.error()));
  }());
  flood(second);
  const std::size_t after_second = resident_bytes();
  const std::size_t heap_after = heap_bytes();
  EXPECT_LE(server.incoming_stats().handshakes, limits.retry_above_handshakes);

  // Each of the 2,000 would hold a connection (tens of KiB each) without the caps.
  EXPECT_LT(after_first - std::min(after_first, before), 24 * MiB);
  EXPECT_LT(after_second - std::min(after_second, before), 32 * MiB);
  EXPECT_LE(heap_after - std::min(heap_after, heap_before), 32 * MiB);
}

TEST_F(HostileInputTest, CompletedHandshakesNobodyAcceptsHoldLittle) {
  // 2,000 clients complete their handshakes, 32 at a time, and hang up; nobody accepts on
  // the server, whose queue keeps the newest few and closes the rest. Hundreds of
  // connections are in their closing or draining period at any time, on both sides.
  serve();
  constexpr int STARTS = 2'000;
  constexpr int AT_ONCE = 32;
  run_test(
      io,
      [&]() -> asio::awaitable<void> {
        {
          auto warm = co_await connect_pair(client, server, config);
          EXPECT_TRUE(warm);
        }
        const std::size_t before = heap_bytes();
        std::size_t peak = before;
        int connected = 0;
        for (int started = 0; started < STARTS; started += AT_ONCE) {
          int finished = 0;
          for (int i = 0; i < AT_ONCE; ++i) {
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                  auto c = co_await client.connect(server.local_address(), config);
                  if (c) ++connected;
                  ++finished;
                },
                asio::detached);
          }
          while (finished < AT_ONCE) co_await sleep_for(1ms);
          peak = std::max(peak, heap_bytes());
        }
        EXPECT_GT(connected, STARTS / 2);
        EXPECT_LE(server.incoming_stats().queued, ServerLimits{}.max_accept_queue);
        EXPECT_LE(peak - before, 32 * MiB);
      }(),
      300'000ms);
}

TEST_F(HostileInputTest, ClosingConnectionsKeepNoLibraryState) {
  // What a connection does in its closing or draining period (answer with its closing
  // packet, wait the period out) needs none of the QUIC library's state: each kept it
  // whole (about 90 KiB), so a peer that opens and drops connections fast held hundreds.
  serve();
  run_test(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server, config);
    EXPECT_TRUE(pair);
    if (!pair) co_return;
    pair->client.close(0, "bye");
    (void)co_await pair->server.closed();
    auto in_period = [](Endpoint& ep) {
      std::size_t n = 0;
      for (const auto& c : detail::EndpointAccess::impl(ep)->connections()) {
        const auto st = c->state();
        if (st == detail::ConnectionImpl::State::Closing || st == detail::ConnectionImpl::State::Draining) {
          ++n;
          EXPECT_EQ(c->ngtcp2(), nullptr) << "a connection in its closing period kept the library's state";
        }
      }
      return n;
    };
    // The release is posted as the closing begins: it runs before what is posted after it.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_EQ(in_period(client), 1u);
    EXPECT_EQ(in_period(server), 1u);
    // Both still see the period out and are forgotten.
    EXPECT_TRUE(co_await eventually(
        [&] {
          return detail::EndpointAccess::impl(client)->connections().empty() &&
                 detail::EndpointAccess::impl(server)->connections().empty();
        },
        8000ms, 10ms));
    EXPECT_EQ(pair->client.close_reason(), ConnectionError::locally_closed(0, "bye"));
  }());
}

TEST_F(HostileInputTest, APeersCloseReasonArrivesAsOneLineOfText) {
  // The reason is the peer's own text: it reaches error texts, log lines and banners.
  struct Case {
    std::string sent, seen;
  };
  const std::vector<Case> cases = {
      {"wrong peer", "wrong peer"},
      {"bye\n2026-01-01T00:00:00.000000Z ERROR ThreadId(01) quelmark: forged",
       "bye\\n2026-01-01T00:00:00.000000Z ERROR ThreadId(01) quelmark: forged"},
      {"\x1b[2J\x1b]0;title\x07\r\xc2\x9b"
       "31m",
       "\\u{1b}[2J\\u{1b}]0;title\\u{7}\\r\\u{9b}31m"},
      {"bad \xff\xfe utf-8", "bad \xef\xbf\xbd\xef\xbf\xbd utf-8"},
  };
  serve();
  run_test(io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto pair = co_await connect_pair(client, server, config);
      EXPECT_TRUE(pair);
      if (!pair) co_return;
      pair->server.close(0, c.sent);
      const auto seen = co_await pair->client.closed();
      EXPECT_EQ(seen, ConnectionError::closed_by_peer(0, c.seen));
      EXPECT_EQ(to_string(seen), "closed by peer (code 0): " + c.seen);
    }
  }());
}

TEST_F(HostileInputTest, HandshakesInProgressAreCapped) {
  struct Case {
    std::size_t max_handshakes;
    std::size_t max_pending;  // handshakes plus completed connections not yet accepted
    std::size_t held;
  };
  for (const Case& cs : {Case{8, 65'536, 8}, Case{128, 5, 5}}) {
    ServerLimits limits;
    limits.max_handshakes = cs.max_handshakes;
    limits.max_pending_incoming = cs.max_pending;
    limits.retry_above_handshakes = 1'000;  // no Retry: only the caps hold them back
    Endpoint target = bind_or_die(io);
    serve_on(target, limits);
    const auto packets = capture_initials(64);
    flood(packets, &target);
    EXPECT_EQ(target.incoming_stats().handshakes, cs.held);
    target.close();
  }
}

TEST_F(HostileInputTest, EachHandshakeInProgressHoldsOnlyTheLibrariesState) {
  // With the caps and the Retry lifted every first Initial holds a connection. What each
  // holds is the TLS and QUIC libraries' handshake state (about 110 KiB here), not a send
  // buffer of its own (64 KiB more each when every connection had one).
  ServerLimits limits;
  limits.max_handshakes = 100'000;
  limits.retry_above_handshakes = 100'000;
  serve(limits);
  flood(capture_initials(16));  // what the libraries set up once
  const auto packets = capture_initials(256);
  const std::size_t held0 = server.incoming_stats().handshakes;
  const std::size_t before = heap_bytes();
  flood(packets);
  const std::size_t after = heap_bytes();
  const std::size_t started = server.incoming_stats().handshakes - held0;
  ASSERT_GE(started, 128u);
  EXPECT_LT((after - std::min(after, before)) / started, 144 * KiB);
}

TEST_F(HostileInputTest, ClientsThatAnswerARetryConnect) {
  ServerLimits limits;
  limits.retry_above_handshakes = 0;  // every client proves its address first
  serve(limits);
  run_test(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto pair = co_await connect_pair(client, server, config);
      EXPECT_TRUE(pair) << (pair ? "" : to_debug_string(pair.error()));
      if (!pair) co_return;
      EXPECT_TRUE(pair->client.send_datagram(bytes("after retry")));
      auto got = co_await pair->server.recv_datagram();
      EXPECT_EQ(*got, bytes("after retry"));
    }
  }());
}

TEST_F(HostileInputTest, UnacceptedConnectionsAreBoundedAndClosedAfterTheGrace) {
  // A full queue closes its oldest entry at once, long before any grace runs out.
  ServerLimits bounded;
  bounded.max_accept_queue = 2;
  bounded.accept_grace = 600'000ms;
  serve(bounded);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto a = co_await client.connect(server.local_address(), config);
    auto b = co_await client.connect(server.local_address(), config);
    auto c = co_await client.connect(server.local_address(), config);
    EXPECT_TRUE(a && b && c);
    if (!a || !b || !c) co_return;
    EXPECT_EQ(server.incoming_stats().queued, 2u);
    auto why = co_await a->closed();
    EXPECT_EQ(why, ConnectionError::closed_by_peer(0, "busy")) << to_debug_string(why);
    // The two that arrived last are the ones a session gets.
    for (int i = 0; i < 2; ++i) {
      auto taken = co_await server.accept();
      EXPECT_TRUE(taken);
    }
    EXPECT_EQ(server.incoming_stats().queued, 0u);
  }());

  // Nobody accepts: closed after the grace, with the same reason.
  Endpoint other = bind_or_die(io);
  ServerLimits graced;
  graced.accept_grace = 400ms;
  serve_on(other, graced);
  run_test(
      io,
      [&]() -> asio::awaitable<void> {
        auto b = co_await client.connect(other.local_address(), config);
        auto c = co_await client.connect(other.local_address(), config);
        EXPECT_TRUE(b && c);
        if (!b || !c) co_return;
        for (auto* conn : {&*b, &*c}) {
          auto w = co_await conn->closed();
          EXPECT_EQ(w, ConnectionError::closed_by_peer(0, "busy")) << to_debug_string(w);
        }
        EXPECT_EQ(other.incoming_stats().queued, 0u);
        // A session that waits still gets the next one.
        auto pair = co_await connect_pair(client, other, config);
        EXPECT_TRUE(pair);
      }(),
      15'000ms);
}

// A session takes only the connection its filter names; the others stay queued for
// the accept of their own session, and one whose peer left while it waited is never
// handed out.
TEST_F(HostileInputTest, AcceptMatchingLeavesTheOthersQueuedAndDropsEndedOnes) {
  serve();
  Endpoint other_client = bind_or_die(io);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto early = co_await client.connect(server.local_address(), config);
    const auto after_early = std::chrono::steady_clock::now();
    auto gone = co_await client.connect(server.local_address(), config);
    auto late = co_await other_client.connect(server.local_address(), config);
    EXPECT_TRUE(early && gone && late);
    if (!early || !gone || !late) co_return;
    EXPECT_LE(early->started_at(), after_early);
    gone->close(0, "gave up");
    const auto none = [](const Endpoint::Incoming&) { return false; };
    (void)co_await eventually(
        [&] {
          EXPECT_FALSE(server.take_matching(none));
          return server.incoming_stats().queued != 3;
        },
        5000ms, 5ms);
    EXPECT_EQ(server.incoming_stats().queued, 2u) << "the connection whose peer left is still queued";

    const auto from_other = other_client.local_address();
    auto by_address = server.take_matching([&](const Endpoint::Incoming& in) { return in.remote == from_other; });
    EXPECT_TRUE(by_address);
    if (by_address) {
      EXPECT_EQ(by_address->remote_address(), from_other);
    }
    EXPECT_FALSE(server.take_matching([&](const Endpoint::Incoming& in) { return in.started_at > after_early; }))
        << "the connection that began later was handed out twice, or the ended one was";
    auto rest =
        co_await server.accept_matching([&](const Endpoint::Incoming& in) { return in.started_at <= after_early; });
    EXPECT_TRUE(rest);
    if (rest) {
      EXPECT_EQ(rest->remote_address(), client.local_address());
    }
    EXPECT_EQ(server.incoming_stats().queued, 0u);
  }());
}

TEST_F(HostileInputTest, UnreadDataBeforeAcceptIsCapped) {
  struct Case {
    std::size_t per_connection;
    std::size_t total;
    int connections;  // how many send 60,000 bytes each before anyone accepts
  };
  config = *peer_client_tls_config(root_der(), qk_proto::ReriId{1}, device_identity(2));
  for (const Case& cs : {Case{50'000, 100 * MiB, 1}, Case{10 * MiB, 100'000, 2}}) {
    asio::io_context ctx;
    Endpoint srv = bind_or_die(ctx);
    Endpoint cli = bind_or_die(ctx);
    auto cfg = *peer_server_tls_config(root_der(), std::nullopt, device_identity(1));
    cfg.limits.incoming_buffer_per_connection = cs.per_connection;
    cfg.limits.incoming_buffer_total = cs.total;
    srv.set_server_config(cfg);
    run_test(ctx, [&]() -> asio::awaitable<void> {
      std::vector<Connection> conns;
      for (int i = 0; i < cs.connections; ++i) {
        auto c = co_await cli.connect(srv.local_address(), config);
        EXPECT_TRUE(c);
        if (!c) co_return;
        auto s = co_await c->open_uni();
        EXPECT_TRUE(s);
        if (!s) co_return;
        const std::vector<std::uint8_t> payload(60'000, 0x5a);
        (void)co_await s->write(payload);
        conns.push_back(*c);
      }
      // The connection that passed the cap is refused by the server.
      auto why = co_await conns.back().closed();
      EXPECT_EQ(why.kind, ConnectionError::Kind::Transport) << to_debug_string(why);
      EXPECT_EQ(why.code, NGTCP2_CONNECTION_REFUSED);
      EXPECT_TRUE(why.remote);
    }());
  }
}

// Opens `streams` two-way streams to the peer one after another, each carrying `each`
// bytes that the peer acknowledges, then reset and stopped from this side: the pattern of a
// peer that tries to free its stream slots while its data stays queued at the other end.
// Counts the streams it got to open; stops at the first failure.
asio::awaitable<void> reset_after_delivery(Connection conn, int streams, std::size_t each, int& opened) {
  const std::vector<std::uint8_t> payload(each, 0x5a);
  for (int i = 0; i < streams; ++i) {
    auto s = co_await conn.open_bi();
    if (!s) co_return;
    ++opened;
    if (!co_await s->send.write(payload) || !co_await s->send.flushed()) co_return;
    s->send.reset(1);
    s->recv.stop(1);
  }
}

TEST_F(HostileInputTest, StreamsResetAfterDeliveryKeepTheirSlotsUntilAccepted) {
  // 600 streams of 64 KiB each, reset after delivery and never accepted: 38 MiB queued at
  // the server when each reset gave the peer a fresh slot. Each keeps its slot (and its
  // data) until it is accepted, so the flood stops at the stream limit.
  serve();
  const TransportSettings defaults;
  run_test(
      io,
      [&]() -> asio::awaitable<void> {
        auto pair = co_await connect_pair(client, server, config);
        EXPECT_TRUE(pair);
        if (!pair) co_return;
        int opened = 0;
        const std::size_t before = heap_bytes();
        asio::co_spawn(io, reset_after_delivery(pair->client, 600, 64 * KiB, opened), asio::detached);
        const int limit = static_cast<int>(defaults.max_concurrent_bidi_streams);
        while (opened < limit) co_await sleep_for(5ms);
        // A round trip after the last reset (on one-way streams, which have slots of their
        // own): a slot given back for a reset stream would have come with the answer.
        auto ping = co_await pair->client.open_uni();
        EXPECT_TRUE(ping && co_await ping->write(bytes("ping")));
        auto ping_in = co_await pair->server.accept_uni();
        EXPECT_TRUE(ping_in && co_await ping_in->read_exact(4));
        auto pong = co_await pair->server.open_uni();
        EXPECT_TRUE(pong && co_await pong->write(bytes("pong")));
        auto pong_in = co_await pair->client.accept_uni();
        EXPECT_TRUE(pong_in && co_await pong_in->read_exact(4));
        co_await sleep_for(10ms);  // no further stream may open: a bounded time on purpose
        EXPECT_EQ(opened, limit) << "the peer was given slots of streams nobody accepted";
        const std::size_t after = heap_bytes();
        EXPECT_LT(after - std::min(after, before), 16 * MiB);

        // Accepting one gives its data, then the reset, and the peer one slot back.
        auto first = co_await pair->server.accept_bi();
        EXPECT_TRUE(first);
        if (!first) co_return;
        auto data = co_await first->recv.read_exact(64 * KiB);
        EXPECT_TRUE(data);
        auto rest = co_await first->recv.read_some();
        EXPECT_FALSE(rest);
        if (!rest) {
          EXPECT_EQ(rest.error(), StreamError::reset(1));
        }
        while (opened < limit + 1) co_await sleep_for(5ms);
        pair->client.close(0, "done");
      }(),
      30'000ms);
}

TEST_F(HostileInputTest, DataOnUnacceptedStreamsIsCapped) {
  // Streams finished or reset after delivery and never accepted, 1 MiB each: the peer is
  // refused once the connection's unaccepted data passes its cap, long before the stream
  // limit (100 such streams held 100 MiB).
  serve();
  const TransportSettings defaults;
  run_test(
      io,
      [&]() -> asio::awaitable<void> {
        auto pair = co_await connect_pair(client, server, config);
        EXPECT_TRUE(pair);
        if (!pair) co_return;
        int opened = 0;
        const std::size_t before = heap_bytes();
        asio::co_spawn(io, reset_after_delivery(pair->client, 100, MiB, opened), asio::detached);
        auto why = co_await pair->client.closed();
        EXPECT_EQ(why.kind, ConnectionError::Kind::Transport) << to_debug_string(why);
        EXPECT_EQ(why.code, NGTCP2_CONNECTION_REFUSED);
        EXPECT_TRUE(why.remote);
        const std::size_t after = heap_bytes();
        EXPECT_LE(opened, static_cast<int>(defaults.unaccepted_stream_buffer / MiB) + 2);
        EXPECT_LT(after - std::min(after, before), defaults.unaccepted_stream_buffer + 8 * MiB);
      }(),
      30'000ms);
}

TEST_F(HostileInputTest, RefusedCertificateClosesWithAccessDenied) {
  // The server expects reri 8; reri 9's certificate is valid but declined.
  server.set_server_config(*peer_server_tls_config(root_der(), qk_proto::ReriId{8}, device_identity(7)));
  auto intruder = *peer_client_tls_config(root_der(), qk_proto::ReriId{7}, device_identity(9));
  // The client expects host 5 and declines host 7.
  Endpoint other = bind_or_die(io);
  other.set_server_config(*peer_server_tls_config(root_der(), std::nullopt, device_identity(7)));
  auto picky = *peer_client_tls_config(root_der(), qk_proto::ReriId{5}, device_identity(8));
  run_test(io, [&]() -> asio::awaitable<void> {
    auto refused = co_await client.connect(server.local_address(), intruder);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(!refused && refused.error().connection) << "refused without a connection error";
    if (!refused && refused.error().connection) {
      EXPECT_EQ(*refused.error().connection, ConnectionError::tls_alert(GNUTLS_A_ACCESS_DENIED, true))
          << to_debug_string(refused.error());
    }
    auto declined = co_await client.connect(other.local_address(), picky);
    EXPECT_FALSE(declined);
    EXPECT_TRUE(!declined && declined.error().connection) << "declined without a connection error";
    if (!declined && declined.error().connection) {
      EXPECT_EQ(*declined.error().connection, ConnectionError::tls_alert(GNUTLS_A_ACCESS_DENIED, false))
          << to_debug_string(declined.error());
    }
  }());
}

TEST_F(HostileInputTest, EmptyDatagramIsRefused) {
  serve();
  run_test(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server, config);
    if (!pair) co_return;
    auto r = pair->client.send_datagram({});
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error(), DatagramError::empty());
      EXPECT_EQ(to_string(r.error()), "empty datagram");
    }
    EXPECT_TRUE(pair->client.send_datagram(bytes("x")));
    auto got = co_await pair->server.recv_datagram();
    EXPECT_EQ(*got, bytes("x"));
  }());
}

TEST(DatagramReceiveQueue, TinyAndEmptyDatagramsAreBoundedByCount) {
  asio::io_context io;
  auto ep = std::make_shared<detail::EndpointImpl>(asio::ip::udp::socket(io, loopback()));
  auto settings = std::make_shared<TransportSettings>();
  auto conn = std::make_shared<detail::ConnectionImpl>(ep, false, settings);
  const std::uint8_t one = 0x7f;
  conn->on_recv_datagram(&one, 1);  // the first allocations of the queue itself

  const std::size_t before = resident_bytes();
  for (int i = 0; i < 2'000'000; ++i) conn->on_recv_datagram(&one, 1);
  EXPECT_LE(conn->datagrams_queued(), settings->datagram_receive_count);
  for (int i = 0; i < 4'000'000; ++i) conn->on_recv_datagram(nullptr, 0);
  EXPECT_LE(conn->datagrams_queued(), settings->datagram_receive_count);
  const std::size_t after = resident_bytes();
  // Unbounded, the two floods held well over 150 MiB; what remains is the sanitizer's
  // allocator keeping freed blocks, not the queue.
  EXPECT_LT(after - std::min(after, before), 64 * MiB);
}

TEST(DatagramReceiveQueue, EmptyDatagramsCountAgainstTheByteBudget) {
  // With no cap by count, the byte budget alone still bounds empty datagrams: each costs
  // its bookkeeping (64 bytes) besides its payload.
  asio::io_context io;
  auto ep = std::make_shared<detail::EndpointImpl>(asio::ip::udp::socket(io, loopback()));
  auto settings = std::make_shared<TransportSettings>();
  settings->datagram_receive_count = std::numeric_limits<std::size_t>::max();
  auto conn = std::make_shared<detail::ConnectionImpl>(ep, false, settings);
  for (int i = 0; i < 200'000; ++i) conn->on_recv_datagram(nullptr, 0);
  EXPECT_LE(conn->datagrams_queued(), settings->datagram_receive_buffer / 64);
  EXPECT_GT(conn->datagrams_queued(), 0u);
}

}  // namespace
}  // namespace qk_transport::quic::testing
