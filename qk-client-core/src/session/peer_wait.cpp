/*
 * Waits for a wall-clock instant, and for the one incoming connection whose certificate names the
 * expected peer. Connections already queued on the endpoint are tried before new ones are
 * accepted, and both kinds pass the same identity check. A rejected connection is closed and the
 * loop goes round again under the same absolute deadline, so wrong peers cannot lengthen the wait.
 */
#include "session/peer_wait.h"

#include "qk_client_core/error.h"

#include <chrono>
#include <string>
#include <string_view>

#include <qk_runtime/log.h>
#include <qk_runtime/sleep.h>
#include <qk_transport/verify.h>

namespace qk_client_core {

namespace {

using qk_transport::quic::Connection;
using qk_transport::quic::Endpoint;

constexpr std::string_view LOG_TARGET = "qk_client_core::host";

// The reri id a connected peer's certificate chain names, or why it cannot be read.
Result<qk_proto::ReriId> peer_reri_id(const Connection& conn) {
  if (!conn.peer_identity_is_x509()) return fail_msg("unexpected peer identity type");
  auto chain = conn.peer_certificates();
  if (!chain) return fail_msg("peer presented no certificate");
  if (chain->empty()) return fail_msg("empty peer certificate chain");
  // Only the first certificate is read, which in a TLS chain is the peer's own.
  auto id = qk_transport::reri_id_from_cert(chain->front());
  if (!id) return fail_msg(to_string(id.error()));
  return *id;
}

}  // namespace

asio::awaitable<void> sleep_until_unix_us(std::uint64_t target, qk_runtime::Clock& clock) {
  const std::int64_t now_signed = clock.unix_micros();
  // A clock set before 1970 gives a negative count; it is taken as 0, since a plain cast would
  // wrap to a huge value and end the wait at once.
  const std::uint64_t now = now_signed < 0 ? 0 : static_cast<std::uint64_t>(now_signed);
  // This also keeps the unsigned subtraction below from wrapping. With a target of 1500000 and now
  // at 1200000, the sleep is 300000 microseconds.
  if (now >= target) co_return;
  co_await qk_runtime::sleep_for(clock, std::chrono::microseconds(target - now));
}

asio::awaitable<std::optional<Connection>> await_peer_connection(Endpoint& endpoint, qk_proto::ReriId expected,
                                                                 qk_runtime::SteadyTime deadline,
                                                                 qk_runtime::Clock& clock, const DialFilter& wanted,
                                                                 qk_runtime::Event* abandon) {
  for (;;) {
    // Tested on each round before the queue, so once it is set even a matching connection that
    // already waits is not taken.
    if (abandon != nullptr && abandon->is_set()) co_return std::nullopt;
    // One that already waits first: its viewer may be waiting on it while the
    // host comes late to its offer.
    std::optional<Connection> waiting = endpoint.take_matching(wanted);
    if (!waiting) {
      if (clock.now() >= deadline) co_return std::nullopt;
      auto incoming = co_await until_deadline_or(endpoint.accept_matching(wanted), clock, deadline, abandon);
      if (!incoming) co_return std::nullopt;
      // An empty outer value meant the deadline or `abandon`; an error inside means one handshake
      // failed, which leaves the wait running for the next dial.
      if (!*incoming) {
        // Only a closed endpoint ends the wait early: nothing can arrive any more.
        if (incoming->error().kind == qk_transport::quic::ConnectError::Kind::EndpointClosed) co_return std::nullopt;
        QK_LOG_DEBUG(LOG_TARGET, "peer handshake failed", {{"error", to_string(incoming->error())}});
        continue;
      }
      waiting.emplace(std::move(**incoming));
    }
    Connection conn = std::move(*waiting);
    auto id = peer_reri_id(conn);
    if (!id) {
      QK_LOG_WARN(LOG_TARGET, "peer identity unreadable", {{"error", id.error()}});
      conn.close(0, "no identity");
      continue;
    }
    if (*id != expected) {
      QK_LOG_WARN(LOG_TARGET, "unexpected peer reri id", {{"got", id->value}, {"want", expected.value}});
      conn.close(0, "wrong peer");
      continue;
    }
    co_return conn;
  }
}

}  // namespace qk_client_core
