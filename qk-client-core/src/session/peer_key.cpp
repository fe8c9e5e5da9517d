#include "session/peer_key.h"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <qk_runtime/log.h>

#include "channels/event_send.h"

namespace qk_client_core {

namespace {

asio::awaitable<Result<PeerKeySeen>> look_up(const PeerKeyCheck& check, const KeyFingerprint& fingerprint) {
  auto known = co_await look_up_known_reri_on(check.pool, check.data_dir, check.peer, fingerprint);
  if (!known) co_return std::move(known.error());
  switch (*known) {
    case KnownKey::Unknown:
      co_return PeerKeySeen::FirstContact;
    case KnownKey::Matches:
      co_return PeerKeySeen::Known;
    case KnownKey::Changed:
      break;
  }
  co_return PeerKeySeen::Changed;
}

asio::awaitable<Result<PeerKeySeen>> pin(const PeerKeyCheck& check, const KeyFingerprint& fingerprint) {
  auto pinned = co_await check_known_reri_on(check.pool, check.data_dir, check.peer, fingerprint);
  if (!pinned) co_return std::move(pinned.error());
  switch (*pinned) {
    case KnownReriOutcome::NewlyPinned:
      co_return PeerKeySeen::FirstContact;
    case KnownReriOutcome::Matches:
      co_return PeerKeySeen::Known;
    case KnownReriOutcome::Changed:
      break;
  }
  co_return PeerKeySeen::Changed;
}

}  // namespace

asio::awaitable<Result<PeerKeySeen>> check_peer_key(const PeerKeyCheck& check, qk_transport::quic::Connection& conn,
                                                    const KeyFingerprint& fingerprint, PeerKeyStep step) {
  // One co_await a statement: GCC 12 mishandles the result of one inside a conditional.
  Result<PeerKeySeen> seen = PeerKeySeen::Known;
  if (step == PeerKeyStep::Pin) {
    seen = co_await pin(check, fingerprint);
  } else {
    seen = co_await look_up(check, fingerprint);
  }
  if (!seen || *seen != PeerKeySeen::Changed) co_return seen;
  const std::string peer_text = qk_proto::format_reri_id(check.peer);
  const std::string warning = fmt::format(
      "{} device key CHANGED from the pinned value \u2014 refusing (possible impersonation)", check.peer_word);
  QK_LOG_WARN(check.log_target, warning, {{check.peer_word, peer_text}});
  conn.close(0, "peer key mismatch");
  ClientEvent changed = ClientEvent::PeerKeyChanged{peer_text};
  co_await send_event(check.events, std::move(changed));
  co_return PeerKeySeen::Changed;
}

}  // namespace qk_client_core
