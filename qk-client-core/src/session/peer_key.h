// A peer's device key against the one this reri pinned for it (known desks): the
// check both sides of a session make of the other once its certificate is
// accepted, the host of its viewer and the viewer of its host.
//
//   const PeerKeyCheck check{.pool = pool, .data_dir = data_dir, .peer = host_id, .peer_word = "host",
//                            .log_target = LOG_TARGET, .events = events};
//   auto seen = co_await check_peer_key(check, conn, fingerprint, PeerKeyStep::Pin);
//   if (!seen) fail(std::move(seen.error()));          // the store failed
//   else if (*seen == PeerKeySeen::Changed) refuse();  // closed and told already
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <qk_proto/ids.h>
#include <qk_runtime/thread.h>
#include <qk_transport/quic/connection.h>
#include <asio/awaitable.hpp>

#include "qk_client_core/channels/events.h"
#include "qk_client_core/error.h"
#include "session/known_desks.h"

namespace qk_client_core {

using KeyFingerprint = std::array<std::uint8_t, KEY_FINGERPRINT_LENGTH>;

// What the check does with the store.
enum class PeerKeyStep : std::uint8_t {
  LookUp,  // compares only
  Pin,     // compares, and pins a key seen for the first time
};

// What the check found.
enum class PeerKeySeen : std::uint8_t {
  FirstContact,  // nothing was pinned for the peer (after Pin: this key now is)
  Known,         // the key pinned for the peer is this one
  Changed,       // another key is pinned for the peer: the session has been refused
};

struct PeerKeyCheck {
  qk_runtime::BlockingPool* pool = nullptr;  // for the store's file work; none: inline
  const std::filesystem::path& data_dir;
  qk_proto::ReriId peer{};
  std::string_view peer_word;  // "peer" or "host": how the warning names the peer
  std::string_view log_target;
  ClientEventSender& events;
};

// The connected peer's key (`fingerprint`, its certificate's) against the store. A
// changed key refuses the session: the warning "<peer_word> device key CHANGED from
// the pinned value — refusing (possible impersonation)" with the peer's id in the
// field <peer_word>, the connection closed with "peer key mismatch", and
// PeerKeyChanged for the user. Fails as the store does, leaving the connection open.
asio::awaitable<Result<PeerKeySeen>> check_peer_key(const PeerKeyCheck& check, qk_transport::quic::Connection& conn,
                                                    const KeyFingerprint& fingerprint, PeerKeyStep step);

}  // namespace qk_client_core
