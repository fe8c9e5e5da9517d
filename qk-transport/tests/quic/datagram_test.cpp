#include "quic_fixture.h"

#include "quic/connection_impl.h"

#include <asio/detached.hpp>

#include <array>
#include <cstring>
#include <optional>

namespace qk_transport::quic::testing {
namespace {

class DatagramTest : public ::testing::Test {
 protected:
  void serve(std::shared_ptr<const TransportSettings> transport = nullptr) {
    auto cfg = *peer_server_tls_config(root_der(), std::nullopt, device_identity(1));
    if (transport) cfg.transport = transport;
    server.set_server_config(cfg);
    config = *peer_client_tls_config(root_der(), qk_proto::ReriId{1}, device_identity(2));
    if (transport) config.transport = transport;
  }
  asio::io_context io;
  Endpoint server = bind_or_die(io);
  Endpoint client = bind_or_die(io);
  ClientConfig config;
};

TEST_F(DatagramTest, PassBothWaysAndTooLargeIsRefused) {
  serve();
  run_test(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server, config);
    if (!pair) co_return;
    const std::size_t max = pair->client.max_datagram_size();
    EXPECT_GE(max, 1100u);
    EXPECT_LE(max, 1452u);
    EXPECT_EQ(pair->client.datagram_send_buffer_space(), 262'144u);

    EXPECT_TRUE(pair->client.send_datagram(bytes("to host")));
    auto got = co_await pair->server.recv_datagram();
    EXPECT_EQ(*got, bytes("to host"));
    EXPECT_TRUE(pair->server.send_datagram(bytes("to viewer")));
    got = co_await pair->client.recv_datagram();
    EXPECT_EQ(*got, bytes("to viewer"));

    std::vector<std::uint8_t> full(max, 0xab);
    EXPECT_TRUE(pair->client.send_datagram(full));
    got = co_await pair->server.recv_datagram();
    EXPECT_EQ(got->size(), max);

    const std::size_t now_max = pair->client.max_datagram_size();  // path MTU may have grown
    std::vector<std::uint8_t> big(now_max + 1, 0xcd);
    auto refused = pair->client.send_datagram(big);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error(), DatagramError::too_large(now_max + 1, now_max));
    }
    std::vector<std::uint8_t> huge(1500, 0);
    EXPECT_EQ(pair->client.send_datagram(huge).error().kind, DatagramError::Kind::TooLarge);
  }());
}

TEST_F(DatagramTest, FullSendBufferDiscardsOldestFirst) {
  serve();
  run_test(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server, config);
    if (!pair) co_return;
    // Queue without yielding: nothing leaves before the loop ends.
    constexpr std::uint32_t COUNT = 300;
    constexpr std::size_t SIZE = 1000;
    for (std::uint32_t i = 0; i < COUNT; ++i) {
      std::vector<std::uint8_t> d(SIZE, 0);
      std::memcpy(d.data(), &i, sizeof i);
      EXPECT_TRUE(pair->client.send_datagram(d));
    }
    const std::uint32_t kept = 262'144 / SIZE;
    EXPECT_EQ(pair->client.datagrams_discarded(), COUNT - kept);
    EXPECT_EQ(pair->client.datagram_send_buffer_space(), 262'144 - kept * SIZE);

    auto first = co_await pair->server.recv_datagram();
    std::uint32_t index = 0;
    std::memcpy(&index, first->data(), sizeof index);
    EXPECT_EQ(index, COUNT - kept);  // the oldest ones went
    // The queue drains as congestion control lets it.
    (void)co_await eventually([&] { return pair->client.datagram_send_buffer_space() >= 262'144; }, 5000ms);
    EXPECT_EQ(pair->client.datagram_send_buffer_space(), 262'144u);
  }());
}

// A UDP hop between a client and a server on 127.0.0.1 that can drop everything the client
// sends (its acknowledgements among it) while the server's packets still pass.
class OneWayDrop {
 public:
  OneWayDrop(asio::io_context& io, asio::ip::udp::endpoint server)
      : socket_(io, loopback()), server_(std::move(server)) {
    receive();
  }
  asio::ip::udp::endpoint address() const { return socket_.local_endpoint(); }
  bool drop_from_client = false;
  std::size_t dropped = 0;

 private:
  void receive() {
    socket_.async_receive_from(asio::buffer(buf_), from_, [this](std::error_code ec, std::size_t n) {
      if (ec) return;
      std::error_code ignored;
      if (from_ == server_) {
        if (client_) socket_.send_to(asio::buffer(buf_.data(), n), *client_, 0, ignored);
      } else if (client_ = from_; drop_from_client) {
        ++dropped;
      } else {
        socket_.send_to(asio::buffer(buf_.data(), n), server_, 0, ignored);
      }
      receive();
    });
  }
  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint server_;
  std::optional<asio::ip::udp::endpoint> client_;
  asio::ip::udp::endpoint from_;
  std::array<std::uint8_t, 65536> buf_{};
};

// Packets of datagrams alone arm no probe timer. Were they let fill the congestion window
// and their acknowledgements were lost, nothing could be sent after them, stream data
// included, and the connection would stall until it timed out.
TEST_F(DatagramTest, DatagramsWhoseAcknowledgementsAreLostLeaveRoomForStreamData) {
  serve();
  OneWayDrop hop(io, server.local_address());
  run_test(io, [&]() -> asio::awaitable<void> {
    auto c = co_await client.connect(hop.address(), config);
    if (!c) co_return;
    auto s = co_await server.accept();
    if (!s) co_return;
    Pair pair{*c, *s};
    // A stream the client has seen, and everything before it acknowledged.
    auto stream = co_await pair.server.open_uni();
    if (!stream) co_return ADD_FAILURE() << "open stream";
    if (!co_await stream->write(bytes("hello"))) co_return ADD_FAILURE() << "write";
    auto incoming = co_await pair.client.accept_uni();
    if (!incoming) co_return ADD_FAILURE() << "accept stream";
    if (!co_await stream->flushed()) co_return ADD_FAILURE() << "flushed";

    // From here on no acknowledgement reaches the server, while it has far more datagrams
    // to send than its window holds.
    hop.drop_from_client = true;
    const std::size_t size = pair.server.max_datagram_size();
    for (int i = 0; i < 150; ++i) EXPECT_TRUE(pair.server.send_datagram(std::vector<std::uint8_t>(size, 0x5a)));
    // The server sends what its window lets through, then stops.
    auto received = std::make_shared<std::size_t>(0);
    asio::co_spawn(
        io,
        [](Connection conn, std::shared_ptr<std::size_t> count) -> asio::awaitable<void> {
          while (co_await conn.recv_datagram()) ++*count;
        }(pair.client, received),
        asio::detached);
    // Stopped: nothing arrives in 300 ms on end. Nothing announces it, so these are bounded
    // times on purpose.
    for (int quiet = 0; quiet < 6;) {
      const std::size_t before = *received;
      co_await sleep_for(50ms);
      quiet = *received == before && before > 0 ? quiet + 1 : 0;
    }
    EXPECT_LT(*received, 150u) << "the window never filled";
    EXPECT_GT(hop.dropped, 0u);

    // Stream data still goes out, and its probe brings the acknowledgements back.
    if (!co_await stream->write(bytes(" again"))) co_return ADD_FAILURE() << "write again";
    std::string got;
    while (got.size() < std::string("hello again").size()) {
      auto piece = co_await incoming->read_some(64);
      if (!piece || !*piece) co_return ADD_FAILURE() << "stream ended";
      got.append((*piece)->begin(), (*piece)->end());
    }
    EXPECT_EQ(got, "hello again");
    pair.client.close(0, "done");
  }());
}

TEST_F(DatagramTest, IdleConnectionTimesOut) {
  serve(short_timers(400ms, 0ms));
  run_test(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server, config);
    if (!pair) co_return;
    const auto start = std::chrono::steady_clock::now();
    auto why = co_await pair->client.closed();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(why.kind, ConnectionError::Kind::TimedOut) << to_debug_string(why);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 3000ms);
    EXPECT_EQ((co_await pair->server.closed()).kind, ConnectionError::Kind::TimedOut);
  }());
}

TEST_F(DatagramTest, HandshakeIsBoundedByTheIdleTimeout) {
  serve(short_timers(300ms, 0ms));
  server.set_server_config(std::nullopt);  // nobody answers
  run_test(io, [&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    auto c = co_await client.connect(server.local_address(), config);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error().kind, ConnectError::Kind::Connection);
      EXPECT_EQ(c.error().connection, ConnectionError::timed_out());
    }
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3000ms);
  }());
}

TEST_F(DatagramTest, KeepAliveHoldsAnIdleConnectionOpen) {
  // An idle timeout long enough that a test process starved for a few hundred milliseconds
  // on a loaded machine does not time out between two keep-alives.
  serve(short_timers(1000ms, 100ms));
  run_test(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server, config);
    if (!pair) co_return;
    // Three idle timeouts in which the connection must NOT close: what is asserted is that
    // nothing happens, so this waits a bounded time on purpose.
    co_await sleep_for(3000ms);
    EXPECT_FALSE(pair->client.close_reason().has_value());
    EXPECT_FALSE(pair->server.close_reason().has_value());
    EXPECT_TRUE(pair->client.send_datagram(bytes("still here")));
    EXPECT_EQ(*co_await pair->server.recv_datagram(), bytes("still here"));
    auto rtt = pair->client.rtt();
    EXPECT_GT(rtt.smoothed.count(), 0);
    EXPECT_LT(rtt.smoothed, 300ms);  // sampled: below the 333 ms initial estimate
  }());
}

// A peer that drops a connection after 3 quiet seconds and sends no keep-alive of its own,
// dialling us and dialled by us: our keep-alive comes often enough for both connections.
TEST_F(DatagramTest, KeepAliveHoldsAConnectionToAPeerWithAShortIdleTimeout) {
  const auto peer_settings = short_timers(3000ms, 0ms);
  auto ours = *peer_server_tls_config(root_der(), std::nullopt, device_identity(1));
  server.set_server_config(ours);
  auto peer_dials = *peer_client_tls_config(root_der(), qk_proto::ReriId{1}, device_identity(2));
  peer_dials.transport = peer_settings;
  Endpoint peer_server = bind_or_die(io);
  auto theirs = *peer_server_tls_config(root_der(), std::nullopt, device_identity(3));
  theirs.transport = peer_settings;
  peer_server.set_server_config(theirs);
  auto we_dial = *peer_client_tls_config(root_der(), qk_proto::ReriId{3}, device_identity(1));
  ASSERT_EQ(we_dial.transport->idle_timeout, 60'000ms);  // our own endpoints' settings

  run_test(
      io,
      [&]() -> asio::awaitable<void> {
        auto dialled_by_peer = co_await connect_pair(client, server, peer_dials);
        auto dialled_by_us = co_await connect_pair(server, peer_server, we_dial);
        if (!dialled_by_peer || !dialled_by_us) co_return ADD_FAILURE() << "no connection";
        // More than two of the peer's idle timeouts in which nothing may close: what is
        // asserted is that nothing happens, so this waits a bounded time on purpose.
        co_await sleep_for(6500ms);
        for (const Pair* p : {&*dialled_by_peer, &*dialled_by_us}) {
          EXPECT_FALSE(p->client.close_reason().has_value()) << to_debug_string(*p->client.close_reason());
          EXPECT_FALSE(p->server.close_reason().has_value()) << to_debug_string(*p->server.close_reason());
        }
      }(),
      15'000ms);
}

TEST(KeepAliveInterval, AtMostHalfTheSmallerIdleTimeout) {
  using std::chrono::nanoseconds;
  struct Case {
    std::chrono::milliseconds configured;
    std::chrono::milliseconds own_idle;
    nanoseconds peer_idle;
    nanoseconds expected;
  };
  const Case cases[] = {
      {10'000ms, 60'000ms, 60'000ms, 10'000ms},  // our own endpoints on both ends
      {10'000ms, 60'000ms, 3'000ms, 1'500ms},    // a peer that times out sooner
      {10'000ms, 60'000ms, 4'000ms, 2'000ms},
      {10'000ms, 3'000ms, 60'000ms, 1'500ms},  // this side times out sooner
      {10'000ms, 60'000ms, 0ms, 10'000ms},     // the peer sets no idle timeout
      {10'000ms, 0ms, 4'000ms, 2'000ms},       // only the peer sets one
      {10'000ms, 0ms, 0ms, 10'000ms},          // neither does
      {100ms, 60'000ms, 3'000ms, 100ms},       // already often enough
      {0ms, 60'000ms, 3'000ms, 0ms},           // no keep-alive stays none
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::keep_alive_interval(c.configured, c.own_idle, c.peer_idle), c.expected)
        << c.configured.count() << " ms, idle " << c.own_idle.count() << " ms / " << c.peer_idle.count() << " ns";
  }
}

TEST_F(DatagramTest, EndpointCloseEndsItsConnections) {
  serve();
  run_test(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server, config);
    if (!pair) co_return;
    server.close(0, "bye");
    EXPECT_EQ((co_await pair->server.closed()).kind, ConnectionError::Kind::EndpointClosed);
    auto why = co_await pair->client.closed();
    EXPECT_EQ(why, ConnectionError::closed_by_peer(0, "bye")) << to_debug_string(why);
    auto a = co_await server.accept();
    EXPECT_FALSE(a);
    auto c = co_await server.connect(client.local_address(), config);
    EXPECT_FALSE(c);
  }());
}

}  // namespace
}  // namespace qk_transport::quic::testing
