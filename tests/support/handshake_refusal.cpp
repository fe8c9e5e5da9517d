/*
 * Relays UDP datagrams between a client and a QUIC server and cuts chosen packets out of the
 * server's replies. start() binds the sockets, spawns one coroutine per direction and then starts
 * the thread that runs them. The client direction forwards what it receives and notes the sender
 * and whether it has sent a Handshake packet; the server direction uses those notes to pick what
 * to pass. Both run on that one thread, so they share the notes without a lock, while the cut
 * counter, read from outside, is atomic.
 */
#include "handshake_refusal.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <qk_transport/quic/endpoint.h>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace qk_test {

namespace {

using udp = asio::ip::udp;

enum class PacketType { Initial, ZeroRtt, Handshake, Retry, VersionNegotiation, Short };

struct Packet {
  PacketType type = PacketType::Short;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A QUIC variable-length integer at `at`; none when the datagram ends inside it.
std::optional<std::uint64_t> read_varint(const std::uint8_t* data, std::size_t len, std::size_t& at) {
  if (at >= len) return std::nullopt;
  // The top two bits of the first byte give the size: 0x44 0xD0 has 01 there, so two bytes, and
  // (0x04 << 8) | 0xD0 = 1232.
  const std::size_t size = std::size_t{1} << (data[at] >> 6);
  if (at + size > len) return std::nullopt;
  std::uint64_t v = data[at] & 0x3f;
  for (std::size_t i = 1; i < size; ++i) v = (v << 8) | data[at + i];
  at += size;
  return v;
}

// The packets a datagram holds (QUIC v1 headers); none when it does not parse.
std::optional<std::vector<Packet>> split_packets(const std::uint8_t* data, std::size_t len) {
  std::vector<Packet> out;
  std::size_t at = 0;
  while (at < len) {
    Packet p;
    p.begin = at;
    // A short header carries no length, so its packet takes the rest of the datagram.
    if ((data[at] & 0x80) == 0) {
      p.type = PacketType::Short;
      p.end = len;
      out.push_back(p);
      break;
    }
    if (at + 6 > len) return std::nullopt;
    const std::uint32_t version = (std::uint32_t{data[at + 1]} << 24) | (std::uint32_t{data[at + 2]} << 16) |
                                  (std::uint32_t{data[at + 3]} << 8) | data[at + 4];
    const int type = (data[at] >> 4) & 0x03;
    // These two kinds have no length field either, so they also run to the end.
    if (version == 0 || type == 3) {
      p.type = version == 0 ? PacketType::VersionNegotiation : PacketType::Retry;
      p.end = len;
      out.push_back(p);
      break;
    }
    std::size_t cursor = at + 5;
    // An ID length can push the cursor past the end; the next check or read_varint then fails, so
    // len - cursor below cannot wrap.
    for (int cid = 0; cid < 2; ++cid) {
      if (cursor >= len) return std::nullopt;
      cursor += 1 + data[cursor];
    }
    if (type == 0) {
      auto token = read_varint(data, len, cursor);
      if (!token || *token > len - cursor) return std::nullopt;
      cursor += static_cast<std::size_t>(*token);
    }
    auto length = read_varint(data, len, cursor);
    if (!length || *length > len - cursor) return std::nullopt;
    p.type = type == 0 ? PacketType::Initial : type == 1 ? PacketType::ZeroRtt : PacketType::Handshake;
    // With two 8-byte IDs, an empty token and a two-byte length field, an Initial's cursor stands
    // at 26 and a length of 1174 ends it at 1200.
    p.end = cursor + static_cast<std::size_t>(*length);
    out.push_back(p);
    at = p.end;
  }
  return out;
}

}  // namespace

struct HandshakeRefusingServer::State : std::enable_shared_from_this<HandshakeRefusingServer::State> {
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::optional<qk_transport::quic::Endpoint> server;
  udp::socket front{ctx};  // the clients' side
  udp::socket back{ctx};   // the server's side
  udp::endpoint server_address;
  udp::endpoint front_address;
  std::optional<udp::endpoint> client;
  bool client_in_handshake = false;
  std::atomic<std::size_t> cut{0};

  void start(const qk_transport::TlsIdentity& identity, std::string_view alpn) {
    auto config = qk_transport::server_tls_config(identity, alpn, qk_transport::ClientAuth::Required);
    if (!config) throw std::runtime_error("refusing server: " + to_string(config.error()));
    auto ep =
        qk_transport::bind_quic_endpoint(ctx.get_executor(), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    if (!ep) throw std::runtime_error("refusing server: " + to_string(ep.error()));
    server.emplace(std::move(*ep));
    server->set_server_config(std::move(*config));
    server_address = server->local_address();
    front.open(udp::v4());
    front.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    back.open(udp::v4());
    back.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    front_address = front.local_endpoint();
    // Each coroutine holds a reference to the State whose ctx holds the coroutine, a cycle that
    // lasts until stop() closes the sockets and both return.
    asio::co_spawn(ctx, from_clients(shared_from_this()), asio::detached);
    asio::co_spawn(ctx, from_server(shared_from_this()), asio::detached);
    work.emplace(ctx.get_executor());
    thread = std::thread([this] { ctx.run(); });
  }

  // The close is posted because the ctx thread is using the sockets and the server, and it is
  // queued before the work guard goes, so run() cannot return without doing it. The server is
  // destroyed after the join, when no handler can still be running.
  void stop() {
    asio::post(ctx, [this] {
      std::error_code ignored;
      front.close(ignored);
      back.close(ignored);
      if (server) server->close(0, "stopped");
    });
    work.reset();
    thread.join();
    server.reset();
  }

  static asio::awaitable<void> from_clients(std::shared_ptr<State> self) {
    std::array<std::uint8_t, 65'536> buf{};
    for (;;) {
      udp::endpoint from;
      std::error_code ec;
      const std::size_t n = co_await self->front.async_receive_from(asio::buffer(buf), from,
                                                                    asio::redirect_error(asio::use_awaitable, ec));
      // A close during the send below shows up here as a closed socket, not as an abort, so both
      // are checked.
      if (ec == asio::error::operation_aborted || !self->front.is_open()) co_return;
      if (ec) continue;
      self->client = from;
      if (auto packets = split_packets(buf.data(), n)) {
        // Set before the datagram is forwarded, so the server's answer to it is already filtered
        // by the new state.
        for (const auto& p : *packets) self->client_in_handshake |= p.type == PacketType::Handshake;
      }
      co_await self->back.async_send_to(asio::buffer(buf.data(), n), self->server_address,
                                        asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  static asio::awaitable<void> from_server(std::shared_ptr<State> self) {
    std::array<std::uint8_t, 65'536> buf{};
    std::vector<std::uint8_t> kept;
    for (;;) {
      udp::endpoint from;
      std::error_code ec;
      const std::size_t n = co_await self->back.async_receive_from(asio::buffer(buf), from,
                                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !self->back.is_open()) co_return;
      if (ec || !self->client) continue;
      auto packets = split_packets(buf.data(), n);
      if (!packets) continue;
      kept.clear();
      // Packets sharing a datagram are protected separately, so whole ones can be removed: with an
      // Initial at 0-150 and a Handshake at 150-1200, a client already in its handshake gets only
      // the last 1050 bytes.
      for (const auto& p : *packets) {
        // The client has left its Initial keys behind once it sends Handshake packets.
        const bool pass = p.type == PacketType::Handshake ||
                          (p.type == PacketType::Initial && !self->client_in_handshake) ||
                          p.type == PacketType::Retry || p.type == PacketType::VersionNegotiation;
        if (pass)
          kept.insert(kept.end(), buf.data() + p.begin, buf.data() + p.end);
        else
          ++self->cut;
      }
      if (kept.empty()) continue;
      co_await self->front.async_send_to(asio::buffer(kept), *self->client,
                                         asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

// A failed TLS setup or bind throws before the thread starts, leaving nothing for stop() to join.
HandshakeRefusingServer::HandshakeRefusingServer(const qk_transport::TlsIdentity& identity, std::string_view alpn)
    : state_(std::make_shared<State>()) {
  state_->start(identity, alpn);
}

HandshakeRefusingServer::~HandshakeRefusingServer() { state_->stop(); }

asio::ip::udp::endpoint HandshakeRefusingServer::address() const { return state_->front_address; }

std::size_t HandshakeRefusingServer::packets_cut() const { return state_->cut.load(); }

}  // namespace qk_test
