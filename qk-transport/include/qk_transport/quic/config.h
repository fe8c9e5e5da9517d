#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qk_transport::tls {
class TlsClientContextGnutls;
class TlsServerContextGnutls;
}  // namespace qk_transport::tls

namespace qk_transport::quic {

// QUIC transport settings shared by every client and server configuration. Immutable once
// built; share it with `std::shared_ptr<const TransportSettings>`.
struct TransportSettings {
  // Idle timeout; also bounds the handshake.
  std::chrono::milliseconds idle_timeout{60'000};
  // Keep-alive (PING) interval once the handshake is done; zero sends none.
  std::chrono::milliseconds keep_alive_interval{10'000};
  // Datagrams queued unsent beyond this many bytes push out the oldest ones.
  std::size_t datagram_send_buffer = 262'144;
  // Received datagrams not yet read beyond this many bytes push out the oldest ones;
  // each datagram counts a fixed bookkeeping overhead besides its payload.
  std::size_t datagram_receive_buffer = 1'250'000;
  // The same by count: at most this many received datagrams wait to be read.
  std::size_t datagram_receive_count = 4'096;
  // Streams the peer may have open at once.
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  // Per-stream receive window in bytes.
  std::uint64_t stream_receive_window = 1'250'000;
  // Bytes received on the peer's streams that nobody has accepted yet, summed over the
  // connection; a peer that sends more is refused (the connection closes). Such a stream
  // keeps its slot among the concurrent streams until it is accepted, even once the peer
  // has finished or reset it.
  std::size_t unaccepted_stream_buffer = 10 * 1024 * 1024;
  // Connection receive window in bytes (2^62 - 1: unlimited).
  std::uint64_t connection_receive_window = (std::uint64_t{1} << 62) - 1;
  // Bytes written to the connection's streams and not yet acknowledged beyond which
  // `SendStream::write` waits.
  std::uint64_t send_window = 10'000'000;
  // Largest DATAGRAM frame this side accepts.
  std::uint64_t max_datagram_frame_size = 65'535;
  // Round-trip estimate before the first sample.
  std::chrono::milliseconds initial_rtt{333};
  // Upper bound for path-MTU discovery (UDP payload bytes).
  std::size_t max_udp_payload_size = 1'452;
};

// Everything `Endpoint::connect` needs besides the address.
struct ClientConfig {
  std::shared_ptr<const tls::TlsClientContextGnutls> tls;
  std::shared_ptr<const TransportSettings> transport;
  // Server name sent in the handshake when `connect` is not given one.
  std::string server_name;
};

// How much an endpoint holds for incoming connections that nobody has accepted yet. Anyone
// who can reach the socket can start a handshake, so every one of these is a hard cap.
struct ServerLimits {
  // Handshakes in progress plus completed connections waiting in the accept queue.
  std::size_t max_pending_incoming = 65'536;
  // Handshakes in progress at once; first packets of further ones are dropped.
  std::size_t max_handshakes = 128;
  // Beyond this many handshakes in progress a client must first prove its address
  // with a Retry token, so a spoofed source cannot hold state.
  std::size_t retry_above_handshakes = 16;
  // How long a Retry token stays valid.
  std::chrono::milliseconds retry_token_lifetime{15'000};
  // Completed connections waiting for `accept`; the oldest is closed when a new one
  // would exceed it.
  std::size_t max_accept_queue = 16;
  // A completed connection nobody accepts within this time is closed.
  std::chrono::milliseconds accept_grace{10'000};
  // Stream and datagram bytes a connection may have received before it is accepted.
  std::size_t incoming_buffer_per_connection = 10 * 1024 * 1024;
  // The same, summed over every connection of the endpoint not yet accepted.
  std::size_t incoming_buffer_total = 100 * 1024 * 1024;
};

// The reason (application code 0) a completed connection is closed with when nobody took
// it from the accept queue within the grace, or a full queue gave it up: the side that
// serves it was busy. The dialling side may tell its user so.
inline constexpr std::string_view UNACCEPTED_CLOSE_REASON = "busy";

// What an endpoint needs to accept incoming connections. Shared by every connection the
// endpoint accepts while it is installed.
struct ServerConfig {
  std::shared_ptr<const tls::TlsServerContextGnutls> tls;
  std::shared_ptr<const TransportSettings> transport;
  ServerLimits limits{};
};

}  // namespace qk_transport::quic
