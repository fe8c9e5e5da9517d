/*
 * Creates the UDP socket a QUIC endpoint runs on, or takes one that is already open, and wraps it
 * in an Endpoint. bind_quic_endpoint() opens and binds, then passes the socket to
 * endpoint_on_socket() without a server configuration. Each failure comes back as an endpoint
 * error naming the step.
 */
#include "qk_transport/quic/endpoint.h"

#include <fmt/format.h>

#include <sstream>
#include <system_error>

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

namespace qk_transport {

namespace {
std::string address_text(const asio::ip::udp::endpoint& a) {
  std::ostringstream out;
  out << a;
  return out.str();
}
}  // namespace

tl::expected<quic::Endpoint, TransportError> bind_quic_endpoint(const asio::any_io_executor& executor,
                                                                const asio::ip::udp::endpoint& address) {
  // Close-on-exec and non-blocking from the start, so no child process inherits it.
  const int fd = ::socket(address.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    // errno is read before anything else can overwrite it.
    const std::error_code err(errno, std::system_category());
    return tl::make_unexpected(TransportError::endpoint("create UDP socket: " + err.message()));
  }
  asio::ip::udp::socket socket(executor);
  asio::error_code ec;
  // On success the socket owns the descriptor and closes it; on failure it is still ours, hence
  // the plain close below.
  socket.assign(address.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return tl::make_unexpected(TransportError::endpoint("create UDP socket: " + ec.message()));
  }
  socket.bind(address, ec);
  if (ec) {
    // A separate code, so that closing doesn't replace the bind error reported next.
    asio::error_code ignored;
    socket.close(ignored);
    return tl::make_unexpected(
        TransportError::endpoint(fmt::format("bind {}: {}", address_text(address), ec.message())));
  }
  return endpoint_on_socket(std::move(socket), std::nullopt);
}

tl::expected<quic::Endpoint, TransportError> endpoint_on_socket(asio::ip::udp::socket socket,
                                                                std::optional<quic::ServerConfig> server) {
  if (!socket.is_open()) return tl::make_unexpected(TransportError::endpoint("build endpoint: socket is not open"));
  asio::error_code ec;
  // Called only for its error: a descriptor whose local address can't be read is refused here. The
  // mode is set again because a socket from another caller may be blocking.
  socket.local_endpoint(ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return tl::make_unexpected(TransportError::endpoint("build endpoint: " + ec.message()));
  quic::Endpoint endpoint(std::move(socket));
  if (server) endpoint.set_server_config(std::move(server));
  return endpoint;
}

}  // namespace qk_transport
