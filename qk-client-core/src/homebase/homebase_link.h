// The link to the homebase: the requests that establish it (connect, salt,
// candidate report, PIN lookup registration), used by the host, the enrolment
// and the viewer's connect.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <qk_crypto/pin.h>
#include <qk_proto/homebase.h>
#include <qk_runtime/clock.h>
#include <qk_transport/quic/connection.h>
#include <qk_transport/quic/endpoint.h>
#include <qk_transport/rpc.h>
#include <qk_transport/tls.h>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "qk_client_core/error.h"
#include "qk_client_core/identity/identity.h"

namespace qk_runtime {
class BlockingPool;
}  // namespace qk_runtime

namespace qk_client_core {

// Dials the homebase from `endpoint`, accepting it only by its key pin and
// presenting the identity's certificate chain when one is given.
asio::awaitable<Result<qk_transport::quic::Connection>> connect_homebase(qk_transport::quic::Endpoint& endpoint,
                                                                         const asio::ip::udp::endpoint& homebase,
                                                                         const qk_transport::SpkiFingerprint& pin,
                                                                         const DeviceIdentity* identity);

// The homebase answered a request with Rejected: the root of the error the link's requests
// fail with then, its text the one they show ("homebase refused GetSalt: unavailable").
struct HomebaseRefusal {
  qk_proto::RejectReason reason = qk_proto::RejectReason::Unavailable;
  std::string text;
  friend bool operator==(const HomebaseRefusal&, const HomebaseRefusal&) = default;
};
std::string to_string(const HomebaseRefusal& e);
std::string to_debug_string(const HomebaseRefusal& e);

// The link's requests. Each waits for its answer at most `limit` on `clock` and then fails
// with "<request>: timed out" (the request cancelled).
asio::awaitable<Result<std::array<std::uint8_t, 16>>> get_salt(
    qk_transport::quic::Connection& connection, qk_runtime::Clock& clock = *qk_runtime::real_clock(),
    std::chrono::nanoseconds limit = qk_transport::RPC_LIMIT);
// The CandidateReport of `endpoint`'s address (none when it has no socket).
Result<qk_proto::HomebaseMessage> candidate_report(const qk_transport::quic::Endpoint& endpoint);
asio::awaitable<Result<void>> report_candidates(qk_transport::quic::Endpoint& endpoint,
                                                qk_transport::quic::Connection& connection,
                                                qk_runtime::Clock& clock = *qk_runtime::real_clock(),
                                                std::chrono::nanoseconds limit = qk_transport::RPC_LIMIT);
// The lookup is Argon2id, most of a second of CPU: with `pool` it is derived there, so the
// runtime that awaits it (the host's, with its sessions and link) keeps serving meanwhile.
// `limit` counts from the request, once the lookup is derived.
asio::awaitable<Result<void>> register_pin_lookup(qk_transport::quic::Connection& connection, const qk_crypto::Pin& pin,
                                                  const std::array<std::uint8_t, 16>& salt,
                                                  qk_runtime::Clock& clock = *qk_runtime::real_clock(),
                                                  qk_runtime::BlockingPool* pool = nullptr,
                                                  std::chrono::nanoseconds limit = qk_transport::RPC_LIMIT);

// The display text of a homebase refusal, e.g. "rate limited — try again later".
std::string reject_reason_text(qk_proto::RejectReason reason);

}  // namespace qk_client_core
