#include "host/admission/accept_session_path.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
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

#include "qk_client_core/error.h"
#include "qk_client_core/settings/settings_deployment.h"
#include "session/peer_wait.h"

namespace qk_client_core::host {

namespace {

using namespace std::chrono_literals;
using qk_transport::quic::Connection;
using qk_transport::quic::Endpoint;

constexpr std::string_view LOG_TARGET = "qk_client_core::host";
constexpr auto DIRECT_WAIT = 4s;
constexpr auto RELAY_WAIT = 10s;
// The relay pairing's own limit (its five tries of 400 ms).
constexpr auto RELAY_PAIRING = 2s;
// How far the two desks' wall clocks may disagree about the punch instant for a
// connection still to be taken as the viewer's dial for this offer.
constexpr auto CLOCK_SLACK = 3s;

std::vector<asio::ip::udp::endpoint> reported_addresses(const qk_proto::RendezvousOffer& offer) {
  std::vector<asio::ip::udp::endpoint> reported;
  for (const auto& candidate : offer.peer_candidates.items()) {
    if (!qk_runtime::is_valid_utf8(candidate.addr.view())) continue;
    if (auto addr = parse_homebase_address(candidate.addr.text())) reported.push_back(*addr);
  }
  return reported;
}

// The viewer's dial for this offer: one from an address the viewer reported (its
// socket of this attempt), or any other (a NAT between the desks changes the
// address; the homebase may hold the desk's host address instead) that began
// around the punch instant, `punched` on the transport's clock.
DialFilter dial_of_offer(const qk_proto::RendezvousOffer& offer, std::chrono::steady_clock::time_point punched) {
  const auto from = punched - CLOCK_SLACK;
  const auto to = punched + DIRECT_WAIT + CLOCK_SLACK;
  return [reported = reported_addresses(offer), from, to](const qk_transport::quic::Endpoint::Incoming& in) {
    if (std::find(reported.begin(), reported.end(), in.remote) != reported.end()) return true;
    return in.started_at >= from && in.started_at <= to;
  };
}

// The relay path: checks the offer's relay address, pairs a fresh socket with the relay and
// opens an endpoint on it.
asio::awaitable<Result<Endpoint>> open_relay_endpoint(const AcceptSessionArgs& args) {
  const auto& offer = args.announcement.offer;
  const auto addr_bytes = offer.relay_addr.view();
  if (!qk_runtime::is_valid_utf8(addr_bytes)) co_return fail_msg("relay addr not utf-8");
  auto relay = parse_homebase_address(offer.relay_addr.text());
  if (!relay) {
    co_return fail(ErrorChain::with_context(AddrParseError{AddrParseError::Kind::SocketAddr}, "relay addr unparsable"));
  }

  auto executor = args.endpoint.get_executor();
  asio::ip::udp::socket socket(executor);
  std::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return fail(IoError{ec}, "bind relay socket");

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

DialFilter dial_from_reported(const qk_proto::RendezvousOffer& offer) {
  return [reported = reported_addresses(offer)](const qk_transport::quic::Endpoint::Incoming& in) {
    return std::find(reported.begin(), reported.end(), in.remote) != reported.end();
  };
}

asio::awaitable<PeerPath> find_peer_path(const AcceptSessionArgs& args) {
  PeerPath path;
  const auto& announcement = args.announcement;
  const auto expected = announcement.peer_reri_id;

  // Every wait counts from the punch instant, when the viewer dialled, not from
  // when the host got to the offer: a host that was busy meanwhile waits no
  // longer than the viewer waited for it, and takes only the dial of this
  // attempt. A later one is the viewer's next attempt, for a later offer; taking
  // it here would run the PIN exchange for the wrong session and count the
  // viewer's right PIN as a wrong one. The next attempt is announced before the
  // viewer dials for it, and its announcement ends this attempt's waits at once
  // (`viewer_gone`): a try soon after this one, within this punch's window, is
  // never taken for it.
  qk_runtime::Event* gone = &args.signals->viewer_gone;
  const std::int64_t now_us = args.clock.unix_micros();
  const std::uint64_t punch_us = announcement.offer.punch_at_unix_us;
  const auto late = std::chrono::microseconds(
      now_us > 0 && static_cast<std::uint64_t>(now_us) > punch_us ? static_cast<std::uint64_t>(now_us) - punch_us : 0);
  const qk_runtime::SteadyTime punched = args.clock.now() - late;
  if (!announcement.offer.peer_candidates.empty()) {
    const DialFilter dialled = dial_of_offer(announcement.offer, std::chrono::steady_clock::now() - late);
    path.connection =
        co_await await_peer_connection(args.endpoint, expected, punched + DIRECT_WAIT, args.clock, dialled, gone);
  }
  if (!path.connection && !gone->is_set()) {
    path.label = PATH_RELAY;
    const qk_runtime::SteadyTime relay_end = punched + DIRECT_WAIT + RELAY_PAIRING + RELAY_WAIT;
    if (args.clock.now() >= relay_end) co_return path;  // its viewer has given up on the relay too
    auto relay = co_await open_relay_endpoint(args);
    if (!relay) {
      QK_LOG_WARN(LOG_TARGET, "relay fallback failed", {{"error", relay.error()}});
    } else {
      path.relay_endpoint.emplace(std::move(*relay));
      const auto deadline = std::min(args.clock.now() + RELAY_WAIT, relay_end);
      path.connection = co_await await_peer_connection(*path.relay_endpoint, expected, deadline, args.clock, {}, gone);
    }
  }
  co_return path;
}

}  // namespace qk_client_core::host
