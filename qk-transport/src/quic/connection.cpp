/*
 * Implements the connection handle as a thin layer over a shared ConnectionImpl. Calls are
 * forwarded to it, and on a handle without one they return an error or a neutral value instead of
 * dereferencing null. Copies of a handle share one Owner, whose destruction closes the connection;
 * streams are built from the implementation alone, so holding a stream doesn't by itself keep the
 * connection open.
 */
#include "qk_transport/quic/connection.h"

#include "quic/connection_impl.h"

namespace qk_transport::quic {

// Closes the connection when the last handle copy goes.
struct Connection::Owner {
  std::shared_ptr<detail::ConnectionImpl> impl;
  ~Owner() {
    // Has no effect if closing has already begun, so the code and reason of an earlier close()
    // stand.
    if (impl) impl->close(0, "");
  }
};

Connection::Connection(std::shared_ptr<detail::ConnectionImpl> impl)
    : impl_(std::move(impl)), owner_(std::make_shared<Owner>()) {
  // The Owner exists even for a null implementation, which is why its destructor tests the
  // pointer.
  owner_->impl = impl_;
}

namespace {
StreamError no_connection() { return StreamError::connection_lost(ConnectionError::internal("no connection")); }
}  // namespace

asio::awaitable<tl::expected<BiStream, StreamError>> Connection::open_bi() {
  // The local copy keeps the implementation alive across the suspension even if the handle goes
  // meanwhile. An awaitable starts only when awaited, so the handle itself must still exist at
  // that moment. The other coroutines here follow the same pattern.
  auto impl = impl_;
  if (!impl) co_return tl::make_unexpected(no_connection());
  auto s = co_await impl->open_stream(true);
  if (!s) co_return tl::make_unexpected(s.error());
  // Both halves refer to the same stream state, one for each direction.
  co_return BiStream{SendStream(impl, *s), RecvStream(impl, *s)};
}

asio::awaitable<tl::expected<SendStream, StreamError>> Connection::open_uni() {
  auto impl = impl_;
  if (!impl) co_return tl::make_unexpected(no_connection());
  auto s = co_await impl->open_stream(false);
  if (!s) co_return tl::make_unexpected(s.error());
  co_return SendStream(impl, *s);
}

asio::awaitable<tl::expected<BiStream, StreamError>> Connection::accept_bi() {
  auto impl = impl_;
  if (!impl) co_return tl::make_unexpected(no_connection());
  auto s = co_await impl->accept_stream(true);
  if (!s) co_return tl::make_unexpected(s.error());
  co_return BiStream{SendStream(impl, *s), RecvStream(impl, *s)};
}

asio::awaitable<tl::expected<RecvStream, StreamError>> Connection::accept_uni() {
  auto impl = impl_;
  if (!impl) co_return tl::make_unexpected(no_connection());
  auto s = co_await impl->accept_stream(false);
  if (!s) co_return tl::make_unexpected(s.error());
  co_return RecvStream(impl, *s);
}

tl::expected<void, DatagramError> Connection::send_datagram(std::span<const std::uint8_t> data) {
  if (!impl_) return tl::make_unexpected(DatagramError::connection_lost(ConnectionError::internal("no connection")));
  return impl_->send_datagram(data);
}

tl::expected<void, DatagramError> Connection::send_owned_datagram(std::vector<std::uint8_t> data) {
  if (!impl_) return tl::make_unexpected(DatagramError::connection_lost(ConnectionError::internal("no connection")));
  return impl_->send_datagram(std::move(data));
}

asio::awaitable<tl::expected<std::vector<std::uint8_t>, DatagramError>> Connection::recv_datagram() {
  auto impl = impl_;
  if (!impl) co_return tl::make_unexpected(DatagramError::connection_lost(ConnectionError::internal("no connection")));
  co_return co_await impl->recv_datagram();
}

// Zero on an empty handle, so a caller that sizes its datagrams by this finds room for none.
std::size_t Connection::max_datagram_size() const { return impl_ ? impl_->max_datagram_size() : 0; }
std::size_t Connection::datagram_send_buffer_space() const { return impl_ ? impl_->datagram_send_buffer_space() : 0; }
std::uint64_t Connection::datagrams_discarded() const { return impl_ ? impl_->datagrams_discarded() : 0; }
RttEstimate Connection::rtt() const { return impl_ ? impl_->rtt() : RttEstimate{}; }

void Connection::close(std::uint64_t code, std::string_view reason) {
  if (impl_) impl_->close(code, reason);
}

asio::awaitable<ConnectionError> Connection::closed() {
  auto impl = impl_;
  if (!impl) co_return ConnectionError::internal("no connection");
  // The wait ends as soon as an error is recorded, which start_closing() does at once; it doesn't
  // last until the closing period is over.
  co_return co_await impl->wait_closed();
}

std::optional<ConnectionError> Connection::close_reason() const {
  // An empty handle reports an error rather than nullopt, so it isn't mistaken for a connection
  // that is still open.
  return impl_ ? impl_->error() : std::optional<ConnectionError>(ConnectionError::internal("no connection"));
}

asio::ip::udp::endpoint Connection::remote_address() const {
  // Once the library's state is released, the implementation answers with the address the
  // connection was started with.
  return impl_ ? impl_->remote_address() : asio::ip::udp::endpoint{};
}

std::chrono::steady_clock::time_point Connection::started_at() const {
  return impl_ ? impl_->started_at() : std::chrono::steady_clock::time_point{};
}

std::optional<std::vector<std::vector<std::uint8_t>>> Connection::peer_certificates() const {
  if (!impl_) return std::nullopt;
  return impl_->tls().peer_certificates();
}

bool Connection::peer_identity_is_x509() const { return impl_ ? impl_->tls().peer_identity_is_x509() : true; }

std::string Connection::alpn() const { return impl_ ? impl_->tls().alpn() : std::string(); }

std::optional<std::vector<std::uint8_t>> Connection::export_keying_material(std::string_view label,
                                                                            std::size_t length) const {
  // The order matters: the ngtcp2 object is deleted soon after closing or draining begins, so it
  // is tested for null before being asked about the handshake. Keying material is therefore
  // available only from the completed handshake until that release.
  if (!impl_ || impl_->ngtcp2() == nullptr || !ngtcp2_conn_get_handshake_completed(impl_->ngtcp2()))
    return std::nullopt;
  return impl_->tls().export_keying_material(label, length);
}

bool Connection::is_server() const { return impl_ && impl_->is_server(); }

}  // namespace qk_transport::quic
