// How packets reach and leave the socket: grouped per system call in each way of sending,
// coalesced input split back into its packets, and the connection's timer moved only when
// its deadline comes earlier.

#include "quic_fixture.h"

#include "quic/connection_impl.h"
#include "quic/endpoint_impl.h"
#include "quic/udp_io.h"

#include <ngtcp2/ngtcp2.h>

#include <asio/detached.hpp>

#include <cstring>
#include <map>
#include <thread>

namespace qk_transport::quic::testing {
namespace {

using detail::EndpointAccess;
using detail::EndpointImpl;
using detail::UdpCapabilities;
using detail::UdpReceiver;
using detail::UdpSender;
using detail::UdpSendMode;
using detail::UdpStats;

constexpr UdpSendMode ALL_MODES[] = {UdpSendMode::Segmented, UdpSendMode::Batched, UdpSendMode::Single};

// Forces a mode for the endpoints built in its lifetime, then restores what the run chose.
class ForcedMode {
 public:
  explicit ForcedMode(UdpSendMode m) {
    const char* env = std::getenv("QK_TEST_UDP_MODE");
    for (UdpSendMode k : ALL_MODES)
      if (env != nullptr && detail::to_string(k) == env) previous_ = k;
    detail::force_udp_mode(m);
  }
  ~ForcedMode() { detail::force_udp_mode(previous_); }
  ForcedMode(const ForcedMode&) = delete;
  ForcedMode& operator=(const ForcedMode&) = delete;

 private:
  std::optional<UdpSendMode> previous_;
};

struct Received {
  std::size_t len;
  std::uint8_t tag;
  bool operator==(const Received&) const = default;
  friend void PrintTo(const Received& r, std::ostream* os) { *os << r.len << " bytes #" << int(r.tag); }
};

// Reads from `fd` until `want` packets arrived or two seconds passed.
std::vector<Received> read_packets(int fd, UdpReceiver& rx, UdpStats& stats, std::size_t want) {
  std::vector<Received> got;
  (void)eventually_blocking(
      [&] {
        for (int n = 0; got.size() < want && (n = rx.receive(fd, stats)) > 0;)
          for (int i = 0; i < n; ++i)
            rx.for_each_packet(static_cast<std::size_t>(i), stats, [&](const detail::UdpPacket& p) {
              got.push_back(Received{p.len, p.data[0]});
            });
        return got.size() >= want;
      },
      2s, 1ms);
  return got;
}

TEST(UdpIoTest, EachModeGroupsPacketsPerCallAndTheReceiverGetsThemApart) {
  // Runs of one size to one address make a message each (the last segment may be
  // shorter); a larger packet or another address starts the next.
  struct Out {
    std::size_t len;
    int to;  // 0: a, 1: b
  };
  const std::vector<Out> packets = {{1000, 0}, {1000, 0}, {1000, 0}, {500, 0}, {1000, 1},
                                    {800, 0},  {800, 0},  {1200, 0}, {1200, 0}};
  struct Case {
    UdpSendMode mode;
    std::uint64_t send_calls;
  };
  for (const Case& cs :
       {Case{UdpSendMode::Segmented, 1}, Case{UdpSendMode::Batched, 1}, Case{UdpSendMode::Single, packets.size()}}) {
    SCOPED_TRACE(std::string(detail::to_string(cs.mode)));
    ForcedMode forced(cs.mode);
    asio::io_context io;
    asio::ip::udp::socket a(io, loopback()), b(io, loopback()), out(io, loopback());
    const UdpCapabilities caps_a = detail::probe_udp_socket(a.native_handle());
    const UdpCapabilities caps_b = detail::probe_udp_socket(b.native_handle());
    const UdpCapabilities caps_out = detail::probe_udp_socket(out.native_handle());
    ASSERT_EQ(caps_out.send, cs.mode) << "the kernel lacks this mode";
    EXPECT_EQ(caps_a.gro, cs.mode == UdpSendMode::Segmented);

    UdpSender tx(caps_out.send);
    const asio::ip::udp::endpoint to[] = {a.local_endpoint(), b.local_endpoint()};
    std::vector<Received> want_a, want_b;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      std::uint8_t* p = tx.next();
      ASSERT_NE(p, nullptr);
      std::memset(p, static_cast<int>(i), packets[i].len);
      tx.commit(to[packets[i].to], packets[i].len);
      (packets[i].to == 0 ? want_a : want_b).push_back(Received{packets[i].len, static_cast<std::uint8_t>(i)});
    }
    UdpStats sent;
    ASSERT_TRUE(tx.send(out.native_handle(), sent));
    EXPECT_TRUE(tx.empty());
    EXPECT_EQ(sent.packets_sent, packets.size());
    EXPECT_EQ(sent.send_calls, cs.send_calls);

    UdpReceiver rx_a(caps_a), rx_b(caps_b);
    UdpStats got_a, got_b;
    EXPECT_EQ(read_packets(a.native_handle(), rx_a, got_a, want_a.size()), want_a);
    EXPECT_EQ(read_packets(b.native_handle(), rx_b, got_b, want_b.size()), want_b);
    if (cs.mode == UdpSendMode::Segmented) {
      // The three runs to `a` arrive as three buffers, each split again.
      EXPECT_EQ(got_a.coalesced, 3u);
      EXPECT_EQ(got_a.receive_calls, 1u);
    } else {
      EXPECT_EQ(got_a.coalesced, 0u);
      EXPECT_EQ(got_a.receive_calls, cs.mode == UdpSendMode::Batched ? 1u : want_a.size());
    }
  }
}

TEST(UdpIoTest, AFullQueueRefusesMoreUntilSent) {
  asio::io_context io;
  asio::ip::udp::socket sink(io, loopback()), out(io, loopback());
  UdpSender tx(UdpSendMode::Batched);
  for (std::size_t i = 0; i < UdpSender::MAX_PACKETS; ++i) {
    std::uint8_t* p = tx.next();
    ASSERT_NE(p, nullptr);
    p[0] = static_cast<std::uint8_t>(i);
    tx.commit(sink.local_endpoint(), UdpSender::SLOT);
  }
  EXPECT_TRUE(tx.full());
  EXPECT_EQ(tx.next(), nullptr);
  UdpStats stats;
  ASSERT_TRUE(tx.send(out.native_handle(), stats));
  EXPECT_EQ(stats.packets_sent, UdpSender::MAX_PACKETS);
  EXPECT_NE(tx.next(), nullptr);
}

// One dial whose outcome does not matter (its arguments live in the coroutine frame).
asio::awaitable<void> dial_once(Endpoint* from, asio::ip::udp::endpoint to, ClientConfig config) {
  (void)co_await from->connect(to, config);
}

// Client Initials of `n` dials, caught on a socket that never answers.
std::vector<std::vector<std::uint8_t>> capture_initials(asio::io_context& io, const ClientConfig& config,
                                                        std::size_t n) {
  asio::ip::udp::socket sink(io, loopback());
  sink.non_blocking(true);
  Endpoint dialer = bind_or_die(io);
  const auto to = sink.local_endpoint();
  for (std::size_t i = 0; i < n; ++i) asio::co_spawn(io, dial_once(&dialer, to, config), asio::detached);
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> buf(65'536);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    io.poll();
    asio::error_code ec;
    asio::ip::udp::endpoint from;
    const std::size_t got = sink.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
  }
  dialer.close();
  io.poll();
  return out;
}

TEST(UdpIoTest, InitialsCoalescedIntoOneBufferEachStartAHandshake) {
  // Three first packets of three clients from one address, sent as one segmented message.
  // The server reads them as one buffer where it takes coalesced input, and must still
  // see three packets: read whole, only the first would start a handshake.
  for (UdpSendMode mode : ALL_MODES) {
    SCOPED_TRACE(std::string(detail::to_string(mode)));
    ForcedMode forced(mode);
    asio::io_context io;
    Endpoint server = bind_or_die(io);
    server.set_server_config(*peer_server_tls_config(root_der(), std::nullopt, device_identity(1)));
    const auto config = *peer_client_tls_config(root_der(), qk_proto::ReriId{1}, device_identity(2));
    const auto initials = capture_initials(io, config, 3);
    ASSERT_EQ(initials.size(), 3u);
    ASSERT_EQ(initials[0].size(), initials[1].size());
    ASSERT_EQ(initials[0].size(), initials[2].size());

    asio::ip::udp::socket from(io, loopback());
    UdpSender tx(UdpSendMode::Segmented);
    for (const auto& p : initials) {
      std::memcpy(tx.next(), p.data(), p.size());
      tx.commit(server.local_address(), p.size());
    }
    UdpStats sent;
    ASSERT_TRUE(tx.send(from.native_handle(), sent));
    EXPECT_EQ(sent.send_calls, 1u);

    EndpointImpl* impl = EndpointAccess::impl(server);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (impl->udp_stats().packets_received < 3 && std::chrono::steady_clock::now() < deadline) {
      io.run_for(10ms);
    }
    EXPECT_EQ(server.incoming_stats().handshakes, 3u);
    EXPECT_EQ(impl->udp_stats().packets_received, 3u);
    EXPECT_EQ(impl->udp_stats().coalesced, impl->udp_capabilities().gro ? 1u : 0u);
    server.close();
    io.poll();
  }
}

// Endpoints of one mode with a connection between them.
class UdpModeTest : public ::testing::Test {
 protected:
  struct Side {
    std::uint64_t packets_sent, send_calls, packets_received, receive_calls, coalesced;
  };
  static Side side(const Endpoint& e) {
    const auto& s = EndpointAccess::impl(e)->udp_stats();
    return Side{s.packets_sent, s.send_calls, s.packets_received, s.receive_calls, s.coalesced};
  }
  // Whether the endpoint's connections have had every packet they sent acknowledged (those
  // that ask for it), so that nothing more is owed either way.
  static bool nothing_in_flight(const Endpoint& e) {
    for (const auto& c : EndpointAccess::impl(e)->connections()) {
      if (c->ngtcp2() == nullptr) continue;
      ngtcp2_conn_stat stat{};
      ngtcp2_conn_get_conn_stat(c->ngtcp2(), &stat);
      if (stat.bytes_in_flight > 0) return false;
    }
    return true;
  }
};

TEST_F(UdpModeTest, StreamAndDatagramsArriveIntactInEachMode) {
  for (UdpSendMode mode : ALL_MODES) {
    SCOPED_TRACE(std::string(detail::to_string(mode)));
    std::optional<ForcedMode> forced;
    forced.emplace(mode);
    asio::io_context io;
    Endpoint server = bind_or_die(io);
    Endpoint client = bind_or_die(io);
    forced.reset();
    ASSERT_EQ(EndpointAccess::impl(client)->send_mode(), mode);
    ASSERT_EQ(EndpointAccess::impl(server)->send_mode(), mode);
    server.set_server_config(*peer_server_tls_config(root_der(), std::nullopt, device_identity(1)));
    const auto config = *peer_client_tls_config(root_der(), qk_proto::ReriId{1}, device_identity(2));

    std::vector<std::uint8_t> payload(3 * 1024 * 1024);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>((i * 131) >> 3);
    std::uint64_t timer_moves = 0;
    Side c{}, s{};
    run_test(
        io,
        [&]() -> asio::awaitable<void> {
          auto pair = co_await connect_pair(client, server, config);
          EXPECT_TRUE(pair);
          if (!pair) co_return;
          auto out = co_await pair->client.open_uni();
          EXPECT_TRUE(out);
          if (!out) co_return;
          const std::size_t chunk = 50'000;  // not a multiple of any packet size
          for (std::size_t off = 0; off < payload.size(); off += chunk) {
            const std::size_t n = std::min(chunk, payload.size() - off);
            auto w = co_await out->write(std::span<const std::uint8_t>(payload.data() + off, n));
            EXPECT_TRUE(w);
            if (!w) co_return;
          }
          EXPECT_TRUE(out->finish());
          auto in = co_await pair->server.accept_uni();
          EXPECT_TRUE(in);
          if (!in) co_return;
          auto all = co_await in->read_to_end(payload.size() + 1);
          EXPECT_TRUE(all);
          if (!all) co_return;
          EXPECT_TRUE(*all == payload) << "stream bytes differ";

          // Datagrams of every size up to the largest, each one carrying its index; ten
          // at a time, so that a busy receiver's socket buffer never overflows (a lost
          // datagram is no fault, but this test waits for every one).
          const std::size_t max = pair->client.max_datagram_size();
          std::map<std::size_t, std::size_t> sizes;
          for (std::size_t first = 0; first < 100; first += 10) {
            for (std::size_t i = first; i < first + 10; ++i) {
              std::vector<std::uint8_t> d(1 + (i * 37) % max, static_cast<std::uint8_t>(i));
              sizes[i] = d.size();
              EXPECT_TRUE(pair->client.send_datagram(d));
            }
            for (std::size_t seen = 0; seen < 10; ++seen) {
              auto d = co_await pair->server.recv_datagram();
              EXPECT_TRUE(d);
              if (!d) co_return;
              EXPECT_FALSE(d->empty());
              if (!d->empty()) {
                EXPECT_EQ(d->size(), sizes[(*d)[0]]);
              }
            }
          }
          auto flushed = co_await out->flushed();
          EXPECT_TRUE(flushed);
          for (const auto& conn : EndpointAccess::impl(client)->connections()) timer_moves += conn->timer_moves();
          c = side(client);
          s = side(server);
        }(),
        20'000ms);

    EXPECT_GT(c.packets_sent, 2'000u);
    // The sending side's timer follows its deadlines, not its packets.
    EXPECT_LT(timer_moves * 3, c.packets_sent) << timer_moves << " moves for " << c.packets_sent << " packets";
    EXPECT_GT(s.packets_received, 2'000u);
    switch (mode) {
      case UdpSendMode::Segmented:
        EXPECT_LT(c.send_calls * 4, c.packets_sent);
        EXPECT_GT(s.coalesced, 0u);
        EXPECT_LT(s.receive_calls * 4, s.packets_received);
        break;
      case UdpSendMode::Batched:
        EXPECT_LT(c.send_calls * 4, c.packets_sent);
        EXPECT_EQ(s.coalesced, 0u);
        EXPECT_LT(s.receive_calls * 2, s.packets_received);
        break;
      case UdpSendMode::Single:
        EXPECT_EQ(c.send_calls, c.packets_sent);
        EXPECT_EQ(s.coalesced, 0u);
        EXPECT_EQ(s.receive_calls, s.packets_received);
        break;
    }
    client.close();
    server.close();
    io.poll();
  }
}

TEST_F(UdpModeTest, BothEndsClosingAtOnceSendLittle) {
  // Each end answers packets that arrive while it closes with its closing packet. When
  // both close in the same moment, answering every one would bounce closing packets
  // between them until the closing period ends (hundreds on loopback).
  asio::io_context io;
  Endpoint server = bind_or_die(io);
  Endpoint client = bind_or_die(io);
  server.set_server_config(*peer_server_tls_config(root_der(), std::nullopt, device_identity(1)));
  const auto config = *peer_client_tls_config(root_der(), qk_proto::ReriId{1}, device_identity(2));
  std::uint64_t before = 0;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server, config);
    EXPECT_TRUE(pair);
    if (!pair) co_return;
    EXPECT_TRUE(pair->client.send_datagram(bytes("last words")));
    (void)co_await pair->server.recv_datagram();
    // Until each side has had every packet it sent acknowledged: what is counted from here
    // on is the closing.
    EXPECT_TRUE(co_await eventually([&] { return nothing_in_flight(client) && nothing_in_flight(server); }));
    before = side(client).packets_sent + side(server).packets_sent;
    pair->client.close(5, "bye");
    pair->server.close(6, "bye");
    auto why = co_await pair->client.closed();
    EXPECT_EQ(why, ConnectionError::locally_closed(5, "bye")) << to_debug_string(why);
    // Until both closing periods are over (their length follows the measured round trip,
    // long on a busy machine).
    EXPECT_TRUE(co_await eventually(
        [&] {
          return EndpointAccess::impl(client)->connections().empty() &&
                 EndpointAccess::impl(server)->connections().empty();
        },
        8000ms, 10ms));
  }());
  const std::uint64_t after = side(client).packets_sent + side(server).packets_sent;
  EXPECT_LT(after - before, 16u) << after - before << " packets after both closed";
  EXPECT_TRUE(EndpointAccess::impl(client)->connections().empty());
  EXPECT_TRUE(EndpointAccess::impl(server)->connections().empty());
}

}  // namespace
}  // namespace qk_transport::quic::testing
