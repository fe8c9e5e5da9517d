// The viewer's device key against the one this reri pinned for it (known
// desks). It is looked up as soon as the viewer's certificate is accepted, so
// that a changed key is refused before anything else happens, but a key seen
// for the first time is pinned only once the viewer has proved the PIN: an
// attempt that fails before that (a wrong PIN, a cancel) leaves no pin behind,
// and the desk's next attempt is still a first contact.
//
//   auto key = co_await look_up_peer_key(args, conn);   // at the TLS step
//   if (!key) co_return SessionOutcome::Refused;        // closed and told already
//   ...                                                 // the PIN exchange
//   if (key->first_contact && !co_await pin_peer_key(args, conn, *key)) refuse();
#pragma once

#include <cstdint>
#include <optional>

#include <qk_transport/quic/connection.h>
#include <asio/awaitable.hpp>

#include "host/session_args.h"
#include "session/peer_key.h"

namespace qk_client_core::host {

struct PeerKey {
  KeyFingerprint fingerprint{};
  bool first_contact = false;  // nothing is pinned for this viewer yet
};

// Reads the connected viewer's key and looks it up, pinning nothing. Nothing
// when the session is refused: the key cannot be read ("no peer spki"), the
// store failed ("tofu store error", told to the user with the file named) or
// another key is pinned for this viewer ("peer key mismatch", PeerKeyChanged);
// each is logged and the connection is closed with its reason.
asio::awaitable<std::optional<PeerKey>> look_up_peer_key(const AcceptSessionArgs& args,
                                                         qk_transport::quic::Connection& conn);

// Pins a first contact's key, once the viewer proved the PIN. False when the
// session is refused: the store failed, or another key was pinned for this
// viewer meanwhile (as above).
asio::awaitable<bool> pin_peer_key(const AcceptSessionArgs& args, qk_transport::quic::Connection& conn,
                                   const KeyFingerprint& fingerprint);

}  // namespace qk_client_core::host
