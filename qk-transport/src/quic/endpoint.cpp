/*
 * Gives callers a movable handle over a shared endpoint implementation that owns the UDP socket.
 * Construction prepares the socket and starts its receive loop; connect dials over the same
 * socket, while the accept calls take incoming connections from the implementation's queue.
 * Coroutines copy the shared pointer first, so they can outlast the handle they were called on. A
 * moved-from handle has no implementation, which is why the methods test for one.
 */
#include "qk_transport/quic/endpoint.h"

#include "quic/connection_impl.h"
#include "quic/endpoint_impl.h"

#include <fcntl.h>

namespace qk_transport::quic {

Endpoint::Endpoint(asio::ip::udp::socket socket) {
  if (socket.is_open()) {
    const int fd = socket.native_handle();
    const int flags = ::fcntl(fd, F_GETFD);
    // The existing descriptor flags are read and kept; close-on-exec stops child programs from
    // inheriting the socket.
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    asio::error_code ec;
    socket.non_blocking(true, ec);
  }
  impl_ = std::make_shared<detail::EndpointImpl>(std::move(socket));
  // Separate from construction because start calls shared_from_this, which works only once a
  // shared_ptr owns the object.
  impl_->start();
}

Endpoint::Endpoint(Endpoint&&) noexcept = default;

Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
  if (this != &other) {
    // The endpoint held until now is closed explicitly, since its receive loop shares ownership
    // and would otherwise keep it running.
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Endpoint::~Endpoint() { close(); }

asio::awaitable<tl::expected<Connection, ConnectError>> Endpoint::connect(asio::ip::udp::endpoint address,
                                                                          ClientConfig config) {
  // Copied out before config is moved from in the next call.
  std::string name = config.server_name;
  co_return co_await connect(address, std::move(name), std::move(config));
}

// Parameters are taken by value because the coroutine still uses them after suspending. Setup
// problems are reported before a connection object is created.
asio::awaitable<tl::expected<Connection, ConnectError>> Endpoint::connect(asio::ip::udp::endpoint address,
                                                                          std::string server_name,
                                                                          ClientConfig config) {
  auto impl = impl_;
  if (!impl || impl->closed()) co_return tl::make_unexpected(ConnectError::endpoint_closed());
  if (!config.tls || !config.transport)
    co_return tl::make_unexpected(ConnectError::setup("incomplete client configuration"));
  const auto local = impl->local_address();
  if (local.protocol() != address.protocol())
    co_return tl::make_unexpected(ConnectError::setup("address family does not match the endpoint's socket"));
  auto conn = std::make_shared<detail::ConnectionImpl>(impl, false, config.transport);
  if (auto err = conn->start_client(local, address, config, server_name)) co_return tl::make_unexpected(*err);
  // A dial whose caller gave up (cancelled or dropped this coroutine) must not go on
  // handshaking: it would finish later as a connection nobody holds, which the peer takes
  // for a live one.
  struct AbandonGuard {
    std::shared_ptr<detail::ConnectionImpl> conn;
    ~AbandonGuard() {
      if (conn) conn->close(0, "");
    }
  } guard{conn};
  auto failed = co_await conn->wait_ready();
  if (failed) co_return tl::make_unexpected(ConnectError::from_connection(*failed));
  // Disarms the guard; without this the successful connection would be closed on return.
  guard.conn.reset();
  co_return Connection(conn);
}

void Endpoint::set_server_config(std::optional<ServerConfig> config) {
  if (impl_) impl_->set_server_config(std::move(config));
}

// An empty filter matches every waiting connection.
asio::awaitable<tl::expected<Connection, ConnectError>> Endpoint::accept() { co_return co_await accept_matching({}); }

asio::awaitable<tl::expected<Connection, ConnectError>> Endpoint::accept_matching(IncomingFilter wanted) {
  auto impl = impl_;
  if (!impl) co_return tl::make_unexpected(ConnectError::endpoint_closed());
  auto conn = co_await impl->accept(wanted);
  if (!conn) co_return tl::make_unexpected(ConnectError::endpoint_closed());
  co_return Connection(conn);
}

// Does not wait: an empty result means that nothing suitable is queued at the moment.
std::optional<Connection> Endpoint::take_matching(const IncomingFilter& wanted) {
  if (!impl_) return std::nullopt;
  auto conn = impl_->take(wanted);
  if (!conn) return std::nullopt;
  return Connection(conn);
}

Endpoint::IncomingStats Endpoint::incoming_stats() const {
  if (!impl_) return {};
  return IncomingStats{impl_->handshakes_in_progress(), impl_->accept_queue_size()};
}

asio::ip::udp::endpoint Endpoint::local_address() const {
  return impl_ ? impl_->local_address() : asio::ip::udp::endpoint{};
}

asio::any_io_executor Endpoint::get_executor() const { return impl_ ? impl_->executor() : asio::any_io_executor{}; }

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  // impl_ stays set, so later calls reach the closed implementation; connect, for one, then
  // answers endpoint_closed.
  if (impl_) impl_->close(code, reason);
}

}  // namespace qk_transport::quic
