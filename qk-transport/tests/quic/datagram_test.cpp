#include "quic_fixture.h"

#include <cstring>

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
    for (int i = 0; i < 200 && pair->client.datagram_send_buffer_space() < 262'144; ++i) co_await sleep_for(5ms);
    EXPECT_EQ(pair->client.datagram_send_buffer_space(), 262'144u);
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
  serve(short_timers(400ms, 100ms));
  run_test(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server, config);
    if (!pair) co_return;
    co_await sleep_for(1500ms);
    EXPECT_FALSE(pair->client.close_reason().has_value());
    EXPECT_FALSE(pair->server.close_reason().has_value());
    EXPECT_TRUE(pair->client.send_datagram(bytes("still here")));
    EXPECT_EQ(*co_await pair->server.recv_datagram(), bytes("still here"));
    auto rtt = pair->client.rtt();
    EXPECT_GT(rtt.smoothed.count(), 0);
    EXPECT_LT(rtt.smoothed, 300ms);  // sampled: below the 333 ms initial estimate
  }());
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
