// The path to the viewer of one incoming session: a direct connection on the
// host endpoint, else one through the relay named in the offer.
#pragma once

#include <optional>
#include <string>

#include <qk_transport/quic/connection.h>
#include <qk_transport/quic/endpoint.h>
#include <asio/awaitable.hpp>

#include "host/session_args.h"
#include "session/peer_wait.h"

namespace qk_client_core::host {

inline constexpr const char* PATH_DIRECT = "direct";
inline constexpr const char* PATH_RELAY = "relay";

struct PeerPath {
  std::string label = PATH_DIRECT;  // "relay" from the moment the relay is tried
  std::optional<qk_transport::quic::Connection> connection;
  // Open from its creation until the session is over.
  std::optional<qk_transport::quic::Endpoint> relay_endpoint;
};

// The waiting connections from an address the viewer reported for `offer`, the
// socket of that attempt.
DialFilter dial_from_reported(const qk_proto::RendezvousOffer& offer);

// Tries the direct path (4 s, only with candidates), then the relay (10 s).
// Path failures are logged, never returned. A newer announcement of the viewer
// (`viewer_gone` of the session's signals) ends the search with no connection.
asio::awaitable<PeerPath> find_peer_path(const AcceptSessionArgs& args);

}  // namespace qk_client_core::host
