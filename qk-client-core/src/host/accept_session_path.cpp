/*
 * Finds the connection on which an announced peer reaches this host. It first waits for the peer
 * on the endpoint the host already has open, provided the offer lists candidates for it, and
 * otherwise or on failure falls back to the relay named in the offer. The fallback pairs a new UDP
 * socket with the relay and runs a QUIC server endpoint on it, then waits there for the same peer
 * id. The result carries the connection, the path label and, for the relay, the endpoint as well;
 * a result without a connection means that no path worked.
 */
#include "host/accept_session_path.h"

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qk_relay/forwarder.h>
#include <qk_runtime/log.h>
#include <qk_runtime/sleep.h>
#include <qk_runtime/utf8.h>
#include <qk_transport/tls.h>
#include <qk_transport/verify.h>
#include <asio/ip/udp.hpp>

#include "qk_client_core/error_chain.h"
#include "qk_client_core/settings/settings_deployment.h"
#include "session/peer_wait.h"

namespace qk_client_core::host {

namespace {

using namespace std::chrono_literals;
using qk_transport::quic::Connection;
using qk_transport::quic::Endpoint;

constexpr std::string_view LOG_TARGET = "qk_client_core::host";
// Each wait counts from the moment it begins, so time left over from the direct wait is not added
// to the relay's. With both in use the search can take 4 s and 10 s plus the pairing, which
// neither limit covers.
constexpr auto DIRECT_WAIT = 4s;
constexpr auto RELAY_WAIT = 10s;

// The relay path: checks the offer's relay address, pairs a fresh socket with the relay and
// opens an endpoint on it.
asio::awaitable<Result<Endpoint>> open_relay_endpoint(const AcceptSessionArgs& args) {
  const auto& offer = args.announcement.offer;
  const auto addr_bytes = offer.relay_addr.view();
  // Checked on the raw bytes before they are treated as text by the parser below.
  if (!qk_runtime::is_valid_utf8(addr_bytes)) co_return fail_msg("relay addr not utf-8");
  auto relay = parse_homebase_address(offer.relay_addr.text());
  if (!relay) {
    co_return fail(ErrorChain::with_context(AddrParseError{AddrParseError::Kind::SocketAddr}, "relay addr unparsable"));
  }

  auto executor = args.endpoint.get_executor();
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  // Port 0 lets the system pick a free port. The bind is skipped after a failed open, so ec still
  // holds the first error when it is tested.
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return fail(IoError{ec}, "bind relay socket");

  // The pairing gets a span into this copy, which lives in the coroutine frame and so stays valid
  // across the await.
  const std::vector<std::uint8_t> token(offer.relay_token.bytes());
  auto paired = co_await qk_relay::pair_with_relay(socket, *relay, std::span<const std::uint8_t>(token), args.clock);
  if (!paired) co_return fail(paired.error(), "relay pairing");

  // The paired socket goes to the QUIC endpoint as it is: the endpoint drives
  // asio sockets itself, so no hand-over from the runtime is needed.
  auto config = qk_transport::peer_server_tls_config(args.identity.root_der, args.announcement.peer_reri_id,
                                                     args.identity.tls_identity());
  if (!config) co_return fail(ErrorChain(config.error()));
  auto endpoint = qk_transport::endpoint_on_socket(std::move(socket), std::move(*config));
  if (!endpoint) co_return fail(ErrorChain(endpoint.error()));
  co_return std::move(*endpoint);
}

}  // namespace

// Does not fail as such: a relay error is logged, and the caller has to test path.connection.
asio::awaitable<PeerPath> find_peer_path(const AcceptSessionArgs& args) {
  PeerPath path;
  const auto& announcement = args.announcement;
  const auto expected = announcement.peer_reri_id;

  // Without candidates the direct wait is skipped, which saves its 4 s before the relay is tried.
  if (!announcement.offer.peer_candidates.empty()) {
    path.connection =
        co_await await_peer_connection(args.endpoint, expected, args.clock.now() + DIRECT_WAIT, args.clock);
  }
  if (!path.connection) {
    // Set before the relay is attempted, so the label says relay even if that attempt fails.
    path.label = PATH_RELAY;
    auto relay = co_await open_relay_endpoint(args);
    if (!relay) {
      QK_LOG_WARN(LOG_TARGET, "relay fallback failed", {{"error", relay.error()}});
    } else {
      // Moved into the result before the wait, so that the endpoint outlives this coroutine
      // together with the connection accepted on it.
      path.relay_endpoint.emplace(std::move(*relay));
      path.connection =
          co_await await_peer_connection(*path.relay_endpoint, expected, args.clock.now() + RELAY_WAIT, args.clock);
    }
  }
  co_return path;
}

}  // namespace qk_client_core::host
