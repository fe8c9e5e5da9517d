#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qk_transport::quic {

// Why a QUIC connection ended (or failed to come up).
struct ConnectionError {
  enum class Kind {
    // This side closed the connection with an application code and reason.
    LocallyClosed,
    // The peer closed the connection with an application code and reason.
    ClosedByPeer,
    // A QUIC transport error (protocol violation, flow control...), sent or received.
    Transport,
    // The TLS handshake failed with an alert, sent (`remote` false) or received.
    TlsAlert,
    // No packet from the peer within the idle timeout (or the handshake timeout).
    TimedOut,
    // The endpoint carrying the connection was closed.
    EndpointClosed,
    // A failure inside this stack (socket error, library error).
    Internal,
  };

  Kind kind = Kind::Internal;
  // Application code, transport error code or TLS alert number, by kind.
  std::uint64_t code = 0;
  // The close reason or a description; never holds secrets.
  std::string reason;
  // True when the peer reported the error.
  bool remote = false;

  static ConnectionError locally_closed(std::uint64_t code, std::string reason);
  static ConnectionError closed_by_peer(std::uint64_t code, std::string reason);
  static ConnectionError transport(std::uint64_t code, std::string reason, bool remote);
  static ConnectionError tls_alert(std::uint8_t alert, bool remote);
  static ConnectionError timed_out();
  static ConnectionError endpoint_closed();
  static ConnectionError internal(std::string reason);

  friend bool operator==(const ConnectionError&, const ConnectionError&) = default;
};

// Why `Endpoint::connect` or `Endpoint::accept` gave no connection.
struct ConnectError {
  enum class Kind {
    // The TLS session could not be set up from the configuration.
    TlsSetup,
    // The connection could not be created (bad address, library failure).
    Setup,
    // The handshake failed or the connection closed before it was usable.
    Connection,
    // The endpoint is closed (or, for accept, has no server configuration).
    EndpointClosed,
  };

  Kind kind = Kind::Setup;
  std::string text;
  std::optional<ConnectionError> connection;

  static ConnectError tls_setup(std::string text);
  static ConnectError setup(std::string text);
  static ConnectError from_connection(ConnectionError e);
  static ConnectError endpoint_closed();

  friend bool operator==(const ConnectError&, const ConnectError&) = default;
};

// A failed stream operation.
struct StreamError {
  enum class Kind {
    // The peer reset its sending side (RESET_STREAM) with `code`.
    Reset,
    // The peer asked us to stop sending (STOP_SENDING) with `code`.
    Stopped,
    // More data arrived than the reader's cap allows (`limit`).
    TooLong,
    // The stream ended before `limit` bytes arrived (`got` bytes were read).
    FinishedEarly,
    // This side already finished, reset or stopped the stream.
    Closed,
    // The connection ended; `connection` says why.
    ConnectionLost,
    // The operation is not possible on this stream (wrong direction).
    WrongDirection,
  };

  Kind kind = Kind::Closed;
  std::uint64_t code = 0;
  std::size_t limit = 0;
  std::size_t got = 0;
  std::optional<ConnectionError> connection;

  static StreamError reset(std::uint64_t code);
  static StreamError stopped(std::uint64_t code);
  static StreamError too_long(std::size_t limit);
  static StreamError finished_early(std::size_t wanted, std::size_t got);
  static StreamError closed();
  static StreamError connection_lost(ConnectionError e);
  static StreamError wrong_direction();

  friend bool operator==(const StreamError&, const StreamError&) = default;
};

// A refused datagram.
struct DatagramError {
  enum class Kind {
    // Larger than the path and the peer currently allow (`limit`).
    TooLarge,
    // The peer does not accept datagrams.
    UnsupportedByPeer,
    // The connection ended.
    ConnectionLost,
    // No payload: a datagram must carry at least one byte.
    Empty,
  };

  Kind kind = Kind::ConnectionLost;
  std::size_t size = 0;
  std::size_t limit = 0;
  std::optional<ConnectionError> connection;

  static DatagramError too_large(std::size_t size, std::size_t limit);
  static DatagramError unsupported_by_peer();
  static DatagramError empty();
  static DatagramError connection_lost(ConnectionError e);

  friend bool operator==(const DatagramError&, const DatagramError&) = default;
};

std::string to_string(const ConnectionError& e);
std::string to_debug_string(const ConnectionError& e);
std::string to_string(const ConnectError& e);
std::string to_debug_string(const ConnectError& e);
std::string to_string(const StreamError& e);
std::string to_debug_string(const StreamError& e);
std::string to_string(const DatagramError& e);
std::string to_debug_string(const DatagramError& e);

// The name of a TLS alert number ("bad_certificate", "certificate_required"...).
std::string tls_alert_name(std::uint8_t alert);

}  // namespace qk_transport::quic
