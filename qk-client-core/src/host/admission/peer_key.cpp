#include "host/admission/peer_key.h"

#include <string>
#include <string_view>
#include <utility>

#include <qk_proto/ids.h>
#include <qk_runtime/log.h>
#include <qk_transport/tls.h>

#include "channels/event_send.h"
#include "qk_client_core/error.h"

namespace qk_client_core::host {

namespace {

using qk_transport::quic::Connection;

constexpr std::string_view LOG_TARGET = "qk_client_core::host";

asio::awaitable<void> refuse_for_store_error(const AcceptSessionArgs& args, Connection& conn, ErrorChain error) {
  QK_LOG_ERROR(LOG_TARGET, "known_desks store error — refusing session", {{"error", error.chain()}});
  conn.close(0, "tofu store error");
  // Every session is refused until the file is repaired: the user is told which file and why.
  const auto failure = std::move(error).context(known_desks_context(args.identity.data_dir));
  ClientEvent notice = service_error("refusing session: " + failure.chain(), /*fatal=*/false);
  co_await send_event(args.events, std::move(notice));
}

asio::awaitable<void> refuse_for_changed_key(const AcceptSessionArgs& args, Connection& conn) {
  const std::string peer_text = qk_proto::format_reri_id(args.announcement.peer_reri_id);
  QK_LOG_WARN(LOG_TARGET, "peer device key CHANGED from the pinned value — refusing (possible impersonation)",
              {{"peer", peer_text}});
  conn.close(0, "peer key mismatch");
  ClientEvent changed = ClientEvent::PeerKeyChanged{peer_text};
  co_await send_event(args.events, std::move(changed));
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
  auto known = co_await look_up_known_reri_on(args.blocking_pool, args.identity.data_dir,
                                              args.announcement.peer_reri_id, *fingerprint);
  if (!known) {
    co_await refuse_for_store_error(args, conn, std::move(known.error()));
    co_return std::nullopt;
  }
  if (*known == KnownKey::Changed) {
    co_await refuse_for_changed_key(args, conn);
    co_return std::nullopt;
  }
  PeerKey key;
  key.fingerprint = *fingerprint;
  key.first_contact = *known == KnownKey::Unknown;
  co_return key;
}

asio::awaitable<bool> pin_peer_key(const AcceptSessionArgs& args, Connection& conn, const KeyFingerprint& fingerprint) {
  auto pinned = co_await check_known_reri_on(args.blocking_pool, args.identity.data_dir, args.announcement.peer_reri_id,
                                             fingerprint);
  if (!pinned) {
    co_await refuse_for_store_error(args, conn, std::move(pinned.error()));
    co_return false;
  }
  if (*pinned == KnownReriOutcome::Changed) {
    co_await refuse_for_changed_key(args, conn);
    co_return false;
  }
  co_return true;
}

}  // namespace qk_client_core::host
