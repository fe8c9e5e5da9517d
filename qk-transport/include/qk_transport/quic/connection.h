#pragma once

#include "qk_transport/quic/quic_error.h"
#include "qk_transport/quic/stream.h"

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qk_transport::quic {

class Endpoint;

// Round-trip estimates of a connection.
struct RttEstimate {
  std::chrono::nanoseconds smoothed{0};
  std::chrono::nanoseconds latest{0};
};

// One established QUIC connection. Copies share the connection; when the last copy is
// dropped the connection is closed with code 0. Every member runs on the executor of the
// endpoint that carries it (one thread).
class Connection {
 public:
  Connection() = default;

  asio::awaitable<tl::expected<BiStream, StreamError>> open_bi();
  asio::awaitable<tl::expected<SendStream, StreamError>> open_uni();
  // The next stream the peer opened; fails once the connection has ended.
  asio::awaitable<tl::expected<BiStream, StreamError>> accept_bi();
  asio::awaitable<tl::expected<RecvStream, StreamError>> accept_uni();

  // Queues one datagram (copied). Refused when larger than `max_datagram_size()`.
  // When the send buffer is full the oldest queued datagrams are discarded.
  tl::expected<void, DatagramError> send_datagram(std::span<const std::uint8_t> data);
  // The same for a datagram the connection takes over: queued as it is, not copied. On
  // failure it is dropped.
  tl::expected<void, DatagramError> send_owned_datagram(std::vector<std::uint8_t> data);
  // The next received datagram.
  asio::awaitable<tl::expected<std::vector<std::uint8_t>, DatagramError>> recv_datagram();
  // Largest datagram payload the peer and the current path allow; 0 when the peer
  // takes no datagrams (or before the handshake).
  std::size_t max_datagram_size() const;
  // Free bytes of the datagram send buffer (its size minus queued bytes, at least 0).
  std::size_t datagram_send_buffer_space() const;
  // Datagrams discarded from the full send buffer so far.
  std::uint64_t datagrams_discarded() const;

  RttEstimate rtt() const;
  // Closes with an application error code and reason (CONNECTION_CLOSE). Idempotent.
  void close(std::uint64_t code, std::string_view reason);
  // Completes when the connection has ended, with the reason.
  asio::awaitable<ConnectionError> closed();
  // The reason, once the connection has ended.
  std::optional<ConnectionError> close_reason() const;

  asio::ip::udp::endpoint remote_address() const;
  // When the connection began (steady clock): for an incoming one, the arrival of its
  // first packet; for a dialled one, the dial.
  std::chrono::steady_clock::time_point started_at() const;
  // The peer's certificate chain (DER, end entity first); `std::nullopt` when the peer
  // presented no identity.
  std::optional<std::vector<std::vector<std::uint8_t>>> peer_certificates() const;
  // True when the peer's identity is an X.509 chain (or absent).
  bool peer_identity_is_x509() const;
  // The negotiated application protocol.
  std::string alpn() const;
  // TLS 1.3 exported keying material with an empty context; `std::nullopt` until the
  // handshake has completed.
  std::optional<std::vector<std::uint8_t>> export_keying_material(std::string_view label, std::size_t length) const;
  bool is_server() const;

  bool valid() const noexcept { return impl_ != nullptr; }

 private:
  friend class Endpoint;
  struct Owner;
  explicit Connection(std::shared_ptr<detail::ConnectionImpl> impl);
  std::shared_ptr<detail::ConnectionImpl> impl_;
  std::shared_ptr<Owner> owner_;
};

}  // namespace qk_transport::quic
