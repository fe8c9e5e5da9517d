/*
 * Builds the error values of connections, connects, streams and datagrams, and turns them into
 * text. Each factory fills the fields its kind uses and leaves the rest zero or empty, so the kind
 * has to be looked at before any other field. Every error type has two renderings: to_string gives
 * a sentence for people, to_debug_string gives the kind with its fields. Connect, stream and
 * datagram errors can carry a connection error, and their text then ends in or wraps the text of
 * that one.
 */
#include "qk_transport/quic/quic_error.h"

#include <gnutls/gnutls.h>

#include <fmt/format.h>

#include <qk_runtime/text_escape.h>

namespace qk_transport::quic {

// The last field is remote: false for a close from this side, true for one from the peer.
ConnectionError ConnectionError::locally_closed(std::uint64_t code, std::string reason) {
  return {Kind::LocallyClosed, code, std::move(reason), false};
}
ConnectionError ConnectionError::closed_by_peer(std::uint64_t code, std::string reason) {
  return {Kind::ClosedByPeer, code, std::move(reason), true};
}
ConnectionError ConnectionError::transport(std::uint64_t code, std::string reason, bool remote) {
  return {Kind::Transport, code, std::move(reason), remote};
}
ConnectionError ConnectionError::tls_alert(std::uint8_t alert, bool remote) {
  // The alert number is widened into code and its name is stored as the reason, so printing the
  // error later needs no further lookup.
  return {Kind::TlsAlert, alert, tls_alert_name(alert), remote};
}
// Zero and the empty reason only fill the unused fields here; neither rendering prints them.
ConnectionError ConnectionError::timed_out() { return {Kind::TimedOut, 0, {}, false}; }
ConnectionError ConnectionError::endpoint_closed() { return {Kind::EndpointClosed, 0, {}, false}; }
ConnectionError ConnectionError::internal(std::string reason) { return {Kind::Internal, 0, std::move(reason), false}; }

// The fields are kind, text and connection. A connect error carries either a text or a connection
// error, or neither when the endpoint was closed.
ConnectError ConnectError::tls_setup(std::string text) { return {Kind::TlsSetup, std::move(text), {}}; }
ConnectError ConnectError::setup(std::string text) { return {Kind::Setup, std::move(text), {}}; }
ConnectError ConnectError::from_connection(ConnectionError e) { return {Kind::Connection, {}, std::move(e)}; }
ConnectError ConnectError::endpoint_closed() { return {Kind::EndpointClosed, {}, {}}; }

// The fields are kind, code, limit, got and connection, so a number put in the wrong place still
// compiles but is printed as something else.
StreamError StreamError::reset(std::uint64_t code) { return {Kind::Reset, code, 0, 0, {}}; }
StreamError StreamError::stopped(std::uint64_t code) { return {Kind::Stopped, code, 0, 0, {}}; }
StreamError StreamError::too_long(std::size_t limit) { return {Kind::TooLong, 0, limit, 0, {}}; }
// The wanted count is kept in limit, the field too_long uses for its cap: finished_early(10, 4)
// stores limit 10 and got 4, and prints "stream finished early (4 of 10 bytes)".
StreamError StreamError::finished_early(std::size_t wanted, std::size_t got) {
  return {Kind::FinishedEarly, 0, wanted, got, {}};
}
StreamError StreamError::closed() { return {Kind::Closed, 0, 0, 0, {}}; }
StreamError StreamError::connection_lost(ConnectionError e) { return {Kind::ConnectionLost, 0, 0, 0, std::move(e)}; }
StreamError StreamError::wrong_direction() { return {Kind::WrongDirection, 0, 0, 0, {}}; }

// Size comes before limit: too_large(1500, 1200) prints "datagram too large for path (1500 bytes,
// at most 1200)".
DatagramError DatagramError::too_large(std::size_t size, std::size_t limit) {
  return {Kind::TooLarge, size, limit, {}};
}
DatagramError DatagramError::unsupported_by_peer() { return {Kind::UnsupportedByPeer, 0, 0, {}}; }
DatagramError DatagramError::empty() { return {Kind::Empty, 0, 0, {}}; }
DatagramError DatagramError::connection_lost(ConnectionError e) { return {Kind::ConnectionLost, 0, 0, std::move(e)}; }

std::string tls_alert_name(std::uint8_t alert) {
  const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  // GnuTLS returns null for a number it has no name for, and a std::string must not be built from
  // null, so the number itself becomes the name.
  if (name == nullptr) return fmt::format("alert {}", alert);
  return name;
}

namespace {

const char* side(bool remote) { return remote ? "peer" : "local"; }

}  // namespace

std::string to_string(const ConnectionError& e) {
  using K = ConnectionError::Kind;
  // Without a default label, a compiler that checks enum switches can point out a kind that has no
  // case. The return after the switch covers a value outside the enum.
  switch (e.kind) {
    case K::LocallyClosed:
      // An empty reason drops the colon too, so the text never ends in a dangling ": ".
      return e.reason.empty() ? fmt::format("closed (code {})", e.code)
                              : fmt::format("closed (code {}): {}", e.code, e.reason);
    case K::ClosedByPeer:
      return e.reason.empty() ? fmt::format("closed by peer (code {})", e.code)
                              : fmt::format("closed by peer (code {}): {}", e.code, e.reason);
    case K::Transport:
      // Transport codes are printed in hex, unlike the decimal close codes: code 10 from the peer
      // without a reason gives "peer transport error 0xa".
      return e.reason.empty() ? fmt::format("{} transport error {:#x}", side(e.remote), e.code)
                              : fmt::format("{} transport error {:#x}: {}", side(e.remote), e.code, e.reason);
    case K::TlsAlert:
      // Here remote tells which way the alert went: true means the peer sent it and this side
      // received it.
      return fmt::format("TLS alert {} ({}) {}", e.code, e.reason, e.remote ? "received" : "sent");
    case K::TimedOut:
      return "timed out";
    case K::EndpointClosed:
      return "endpoint closed";
    case K::Internal:
      // The reason stands alone, without a prefix, so it has to make sense by itself.
      return e.reason.empty() ? "internal error" : e.reason;
  }
  return "connection error";
}

std::string to_debug_string(const ConnectionError& e) {
  using K = ConnectionError::Kind;
  switch (e.kind) {
    case K::LocallyClosed:
      // The reason is quoted even when empty, which keeps its ends visible among the other fields.
      return fmt::format("LocallyClosed(code: {}, reason: {})", e.code, qk_runtime::quoted(e.reason));
    case K::ClosedByPeer:
      return fmt::format("ClosedByPeer(code: {}, reason: {})", e.code, qk_runtime::quoted(e.reason));
    case K::Transport:
      return fmt::format("Transport(code: {:#x}, reason: {}, remote: {})", e.code, qk_runtime::quoted(e.reason),
                         e.remote);
    case K::TlsAlert:
      // The name is left out, as tls_alert derives it from the number.
      return fmt::format("TlsAlert(alert: {}, remote: {})", e.code, e.remote);
    case K::TimedOut:
      return "TimedOut";
    case K::EndpointClosed:
      return "EndpointClosed";
    case K::Internal:
      return fmt::format("Internal({})", qk_runtime::quoted(e.reason));
  }
  return "ConnectionError";
}

std::string to_string(const ConnectError& e) {
  using K = ConnectError::Kind;
  switch (e.kind) {
    case K::TlsSetup:
      return "TLS set-up: " + e.text;
    case K::Setup:
      return e.text;
    case K::Connection:
      // from_connection always sets the connection error; the fallback keeps a value built without
      // one from being dereferenced while empty.
      return "handshake: " + (e.connection ? to_string(*e.connection) : std::string("failed"));
    case K::EndpointClosed:
      return "endpoint closed";
  }
  return "connect failed";
}

std::string to_debug_string(const ConnectError& e) {
  using K = ConnectError::Kind;
  switch (e.kind) {
    case K::TlsSetup:
      return fmt::format("TlsSetup({})", qk_runtime::quoted(e.text));
    case K::Setup:
      return fmt::format("Setup({})", qk_runtime::quoted(e.text));
    case K::Connection:
      // A missing connection error leaves the brackets empty: "Connection()".
      return fmt::format("Connection({})", e.connection ? to_debug_string(*e.connection) : std::string());
    case K::EndpointClosed:
      return "EndpointClosed";
  }
  return "ConnectError";
}

std::string to_string(const StreamError& e) {
  using K = StreamError::Kind;
  switch (e.kind) {
    case K::Reset:
      return fmt::format("stream reset by peer (code {})", e.code);
    case K::Stopped:
      return fmt::format("stream stopped by peer (code {})", e.code);
    case K::TooLong:
      return fmt::format("stream too long (limit {} bytes)", e.limit);
    case K::FinishedEarly:
      return fmt::format("stream finished early ({} of {} bytes)", e.got, e.limit);
    case K::Closed:
      return "stream closed";
    case K::ConnectionLost:
      // The nested text is appended whole, so a connection that timed out gives "connection lost:
      // timed out".
      return "connection lost: " + (e.connection ? to_string(*e.connection) : std::string("unknown"));
    case K::WrongDirection:
      return "stream direction does not allow this";
  }
  return "stream error";
}

std::string to_debug_string(const StreamError& e) {
  using K = StreamError::Kind;
  switch (e.kind) {
    case K::Reset:
      return fmt::format("Reset(code: {})", e.code);
    case K::Stopped:
      return fmt::format("Stopped(code: {})", e.code);
    case K::TooLong:
      return fmt::format("TooLong(limit: {})", e.limit);
    case K::FinishedEarly:
      // Reads limit under the label wanted, matching how finished_early stores it.
      return fmt::format("FinishedEarly(wanted: {}, got: {})", e.limit, e.got);
    case K::Closed:
      return "Closed";
    case K::ConnectionLost:
      return fmt::format("ConnectionLost({})", e.connection ? to_debug_string(*e.connection) : std::string());
    case K::WrongDirection:
      return "WrongDirection";
  }
  return "StreamError";
}

std::string to_string(const DatagramError& e) {
  using K = DatagramError::Kind;
  switch (e.kind) {
    case K::TooLarge:
      return fmt::format("datagram too large for path ({} bytes, at most {})", e.size, e.limit);
    case K::UnsupportedByPeer:
      return "datagrams not supported by peer";
    case K::Empty:
      return "empty datagram";
    case K::ConnectionLost:
      return "connection lost: " + (e.connection ? to_string(*e.connection) : std::string("unknown"));
  }
  return "datagram error";
}

std::string to_debug_string(const DatagramError& e) {
  using K = DatagramError::Kind;
  switch (e.kind) {
    case K::TooLarge:
      return fmt::format("TooLarge(size: {}, limit: {})", e.size, e.limit);
    case K::UnsupportedByPeer:
      return "UnsupportedByPeer";
    case K::Empty:
      return "Empty";
    case K::ConnectionLost:
      return fmt::format("ConnectionLost({})", e.connection ? to_debug_string(*e.connection) : std::string());
  }
  return "DatagramError";
}

}  // namespace qk_transport::quic
