/*
 * Compares a connected peer's key with the store and carries out the refusal when it differs. The
 * step picks the store call, which either only looks up or also pins, and both answers are mapped
 * to one result type. A store failure, a first contact or a known key returns at once; a changed
 * key is logged, the connection closed and the user's event sent, in that order.
 */
#include "session/peer_key.h"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <qk_runtime/log.h>

#include "channels/event_send.h"

namespace qk_client_core {

namespace {

// What the store found, as the check tells it.
PeerKeySeen seen_of(KnownKey key) {
  if (key == KnownKey::Changed) return PeerKeySeen::Changed;
  return key == KnownKey::Unknown ? PeerKeySeen::FirstContact : PeerKeySeen::Known;
}
PeerKeySeen seen_of(KnownReriOutcome outcome) {
  if (outcome == KnownReriOutcome::Changed) return PeerKeySeen::Changed;
  return outcome == KnownReriOutcome::NewlyPinned ? PeerKeySeen::FirstContact : PeerKeySeen::Known;
}

}  // namespace

asio::awaitable<Result<PeerKeySeen>> check_peer_key(const PeerKeyCheck& check, qk_transport::quic::Connection& conn,
                                                    const KeyFingerprint& fingerprint, PeerKeyStep step) {
  // One co_await a statement: GCC 12 mishandles the result of one inside a conditional.
  Result<PeerKeySeen> seen = PeerKeySeen::Known;
  if (step == PeerKeyStep::Pin) {
    auto pinned = co_await check_known_reri_on(check.pool, check.data_dir, check.peer, fingerprint);
    // The mapping touches only a success; a store error passes through as it is.
    seen = std::move(pinned).map([](KnownReriOutcome outcome) { return seen_of(outcome); });
  } else {
    auto known = co_await look_up_known_reri_on(check.pool, check.data_dir, check.peer, fingerprint);
    seen = std::move(known).map([](KnownKey key) { return seen_of(key); });
  }
  if (!seen || *seen != PeerKeySeen::Changed) co_return seen;
  const std::string peer_text = qk_proto::format_reri_id(check.peer);
  const std::string warning = fmt::format(
      "{} device key CHANGED from the pinned value \u2014 refusing (possible impersonation)", check.peer_word);
  QK_LOG_WARN(check.log_target, warning, {{check.peer_word, peer_text}});
  // Closing comes before the awaited event, so the refusal does not depend on how long the event
  // takes to be delivered.
  conn.close(0, "peer key mismatch");
  ClientEvent changed = ClientEvent::PeerKeyChanged{peer_text};
  co_await send_event(check.events, std::move(changed));
  co_return PeerKeySeen::Changed;
}

}  // namespace qk_client_core
