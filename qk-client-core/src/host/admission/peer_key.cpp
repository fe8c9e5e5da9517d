/*
 * Both steps run the same check_peer_key with the arguments key_check builds; only the PeerKeyStep
 * differs. Looking up takes the fingerprint from the live connection and returns it, so that the
 * caller can hand the same one to the pinning step later. A store error in either step goes
 * through refuse_for_store_error, which closes the connection before the caller learns of the
 * refusal.
 */
#include "host/admission/peer_key.h"

#include <string>
#include <string_view>
#include <utility>

#include <qk_runtime/log.h>
#include <qk_transport/tls.h>

#include "channels/event_send.h"
#include "qk_client_core/error.h"

namespace qk_client_core::host {

namespace {

using qk_transport::quic::Connection;

constexpr std::string_view LOG_TARGET = "qk_client_core::host";

// The connection is closed before the event is sent, because send_event may suspend and the viewer
// should not be held meanwhile. The viewer gets only the short reason; the error chain and the
// file go to the log and the user.
asio::awaitable<void> refuse_for_store_error(const AcceptSessionArgs& args, Connection& conn, ErrorChain error) {
  QK_LOG_ERROR(LOG_TARGET, "known_desks store error — refusing session", {{"error", error.chain()}});
  conn.close(0, "tofu store error");
  // Every session is refused until the file is repaired: the user is told which file and why.
  const auto failure = std::move(error).context(known_desks_context(args.identity.data_dir));
  ClientEvent notice = service_error("refusing session: " + failure.chain(), /*fatal=*/false);
  co_await send_event(args.events, std::move(notice));
}

// The viewer's key against the store, as the viewer checks its host's.
PeerKeyCheck key_check(const AcceptSessionArgs& args) {
  return PeerKeyCheck{.pool = args.blocking_pool,
                      .data_dir = args.identity.data_dir,
                      .peer = args.announcement.peer_reri_id,
                      .peer_word = "peer",
                      .log_target = LOG_TARGET,
                      .events = args.events};
}

}  // namespace

asio::awaitable<std::optional<PeerKey>> look_up_peer_key(const AcceptSessionArgs& args, Connection& conn) {
  auto fingerprint = qk_transport::peer_spki_fingerprint(conn);
  if (!fingerprint) {
    QK_LOG_ERROR(LOG_TARGET, "could not read peer SPKI — refusing session",
                 {{"error", to_string(fingerprint.error())}});
    conn.close(0, "no peer spki");
    co_return std::nullopt;
  }
  auto seen = co_await check_peer_key(key_check(args), conn, *fingerprint, PeerKeyStep::LookUp);
  if (!seen) {
    co_await refuse_for_store_error(args, conn, std::move(seen.error()));
    co_return std::nullopt;
  }
  // Nothing is closed or reported here: check_peer_key was given the connection and the event
  // channel for that.
  if (*seen == PeerKeySeen::Changed) co_return std::nullopt;
  PeerKey key;
  key.fingerprint = *fingerprint;
  key.first_contact = *seen == PeerKeySeen::FirstContact;
  co_return key;
}

asio::awaitable<bool> pin_peer_key(const AcceptSessionArgs& args, Connection& conn, const KeyFingerprint& fingerprint) {
  auto seen = co_await check_peer_key(key_check(args), conn, fingerprint, PeerKeyStep::Pin);
  if (!seen) {
    co_await refuse_for_store_error(args, conn, std::move(seen.error()));
    co_return false;
  }
  // The store is consulted again because it may have changed during the PIN exchange; every result
  // but Changed lets the session go on.
  co_return *seen != PeerKeySeen::Changed;
}

}  // namespace qk_client_core::host
