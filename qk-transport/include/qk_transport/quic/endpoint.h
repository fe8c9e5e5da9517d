#pragma once

#include "qk_transport/error.h"
#include "qk_transport/quic/config.h"
#include "qk_transport/quic/connection.h"
#include "qk_transport/quic/quic_error.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qk_transport::quic {

namespace detail {
class EndpointImpl;
struct EndpointAccess;
}  // namespace detail

// A QUIC endpoint on one UDP socket: dials out and, with a server configuration
// installed, accepts incoming connections, both at once. Everything runs on the socket's
// executor, which must be single-threaded; the endpoint starts no threads. Dropping the
// endpoint closes it and every connection on it.
class Endpoint {
 public:
  // Takes a bound socket (it becomes close-on-exec and non-blocking).
  explicit Endpoint(asio::ip::udp::socket socket);
  Endpoint(Endpoint&&) noexcept;
  Endpoint& operator=(Endpoint&&) noexcept;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint();

  // Dials `address`; completes once the handshake is confirmed (the server has checked
  // our certificate), bounded by the configuration's idle timeout.
  asio::awaitable<tl::expected<Connection, ConnectError>> connect(asio::ip::udp::endpoint address,
                                                                  std::string server_name, ClientConfig config);
  // Dials with the configuration's own server name.
  asio::awaitable<tl::expected<Connection, ConnectError>> connect(asio::ip::udp::endpoint address, ClientConfig config);

  // Installs (or, with `std::nullopt`, removes) the configuration for incoming connections.
  void set_server_config(std::optional<ServerConfig> config);
  // The next incoming connection whose handshake completed; fails once the endpoint closed.
  asio::awaitable<tl::expected<Connection, ConnectError>> accept();
  // What `accept_matching` knows of a waiting connection before it is handed out.
  struct Incoming {
    std::chrono::steady_clock::time_point started_at;  // as Connection::started_at
    asio::ip::udp::endpoint remote;
  };
  using IncomingFilter = std::function<bool(const Incoming&)>;
  // The same among the waiting connections that `wanted` takes (the oldest first); the
  // others stay queued for another accept, until their grace ends. Connections that
  // ended while they waited are dropped, never handed out.
  asio::awaitable<tl::expected<Connection, ConnectError>> accept_matching(IncomingFilter wanted);
  // The oldest such connection already waiting, without waiting for one.
  std::optional<Connection> take_matching(const IncomingFilter& wanted);

  // What the endpoint holds for incoming connections nobody has accepted yet.
  struct IncomingStats {
    std::size_t handshakes = 0;  // server handshakes in progress
    std::size_t queued = 0;      // completed, waiting for `accept`
  };
  IncomingStats incoming_stats() const;

  asio::ip::udp::endpoint local_address() const;
  asio::any_io_executor get_executor() const;
  // Closes every connection with `code` and `reason`, then the socket. Idempotent.
  void close(std::uint64_t code = 0, std::string_view reason = {});

 private:
  friend struct detail::EndpointAccess;
  std::shared_ptr<detail::EndpointImpl> impl_;
};

}  // namespace qk_transport::quic

namespace qk_transport {

// Creates a close-on-exec, non-blocking UDP socket of the address's family, binds it and
// builds an endpoint on it driven by `executor` (single-threaded), with no server
// configuration. Failures (`Endpoint`): "create UDP socket: ", "bind <address>: ",
// "build endpoint: ", each followed by the OS error's text.
tl::expected<quic::Endpoint, TransportError> bind_quic_endpoint(const asio::any_io_executor& executor,
                                                                const asio::ip::udp::endpoint& address);

// Builds an endpoint on an already bound socket (one paired with the relay, say), with
// the given server configuration or none. Failure: `Endpoint` "build endpoint: " + reason.
tl::expected<quic::Endpoint, TransportError> endpoint_on_socket(asio::ip::udp::socket socket,
                                                                std::optional<quic::ServerConfig> server);

}  // namespace qk_transport
