// The requests that establish a homebase link: the connection itself, the
// salt, the address candidate and the PIN lookup registration.
#include "homebase/homebase_link.h"

#include <string>
#include <utility>

#include <fmt/format.h>
#include <qk_proto/homebase.h>
#include <qk_runtime/thread.h>
#include <qk_transport/rpc.h>

#include "homebase/homebase_link_internal.h"

namespace qk_client_core {

using qk_proto::HomebaseMessage;

std::string socket_address_text(const asio::ip::udp::endpoint& address) {
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

std::string reject_reason_text(qk_proto::RejectReason reason) {
  switch (reason) {
    case qk_proto::RejectReason::Unavailable:
      return "unavailable";
    case qk_proto::RejectReason::NotAuthorized:
      return "not authorized (device revoked or unknown)";
    case qk_proto::RejectReason::RateLimited:
      return "rate limited \u2014 try again later";
    case qk_proto::RejectReason::VersionMismatch:
      return "protocol version mismatch \u2014 update this client";
    case qk_proto::RejectReason::LimitReached:
      return "instance limit reached";
  }
  // Reached by a value that matches none of the cases above; it reads like Unavailable instead of
  // leaving the function without a return.
  return "unavailable";
}

std::string to_string(const HomebaseRefusal& e) { return e.text; }

std::string to_debug_string(const HomebaseRefusal& e) {
  return fmt::format("HomebaseRefusal({}, \"{}\")", reject_reason_text(e.reason), e.text);
}

std::string reported_candidate_address(asio::ip::udp::endpoint local) {
  if (local.address().is_unspecified()) local.address(asio::ip::make_address_v4("127.0.0.1"));
  return socket_address_text(local);
}

asio::awaitable<Result<qk_transport::quic::Connection>> connect_homebase(qk_transport::quic::Endpoint& endpoint,
                                                                         const asio::ip::udp::endpoint& homebase,
                                                                         const qk_transport::SpkiFingerprint& pin,
                                                                         const DeviceIdentity* identity) {
  // Stays empty without an identity, and the TLS configuration is then built with no client
  // certificate to present.
  std::optional<qk_transport::TlsIdentity> tls_identity;
  if (identity) tls_identity = identity->tls_identity();
  auto config = qk_transport::homebase_client_tls_config(pin, tls_identity);
  // The configuration has been built, so this copy of the identity is dropped here rather than
  // kept in the coroutine frame while the connect below is awaited.
  tls_identity.reset();
  if (!config) co_return ErrorChain(std::move(config.error()));

  std::string server_name(qk_transport::SERVER_NAME_HOMEBASE);
  auto conn = co_await endpoint.connect(homebase, std::move(server_name), std::move(*config));
  if (conn) co_return std::move(*conn);
  // A connection that was set up and then failed is a handshake failure; a
  // refusal before anything was sent is a failure to start the connection.
  const bool handshake = conn.error().kind == qk_transport::quic::ConnectError::Kind::Connection;
  co_return ErrorChain::with_context(
      std::move(conn.error()),
      handshake ? "QUIC handshake (is the homebase up, and is the SPKI fingerprint right?)" : "connect");
}

// Sends GetSalt and sorts the outcome into four: a transport failure or timeout passed on as it
// is, a salt, a refusal with its reason kept, and any other message as an error that shows it.
asio::awaitable<Result<std::array<std::uint8_t, 16>>> get_salt(qk_transport::quic::Connection& connection,
                                                               qk_runtime::Clock& clock,
                                                               std::chrono::nanoseconds limit) {
  HomebaseMessage request = HomebaseMessage::GetSalt{};
  auto reply = co_await qk_transport::send_rpc_within(connection, std::move(request), clock, limit, "GetSalt");
  if (!reply) co_return ErrorChain(std::move(reply.error()));
  if (const auto* salt = reply->get_if<HomebaseMessage::Salt>()) {
    const auto& bytes = salt->salt.bytes();
    // The length is checked before the copy because the array holds exactly 16 bytes: a longer
    // salt would be written past its end, and a shorter one would leave zeros that pass for salt.
    if (bytes.size() != 16) co_return ErrorChain::msg("homebase sent a malformed salt");
    std::array<std::uint8_t, 16> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    co_return out;
  }
  // The refusal becomes the typed root of the error, so a caller can act on the reason without
  // parsing the text. For RateLimited the text begins "homebase refused GetSalt: rate limited".
  if (const auto* rejected = reply->get_if<HomebaseMessage::Rejected>())
    co_return ErrorChain(
        HomebaseRefusal{rejected->reason, "homebase refused GetSalt: " + reject_reason_text(rejected->reason)});
  co_return ErrorChain::msg("unexpected reply to GetSalt: " + qk_proto::to_debug_string(*reply));
}

// Builds the report without sending anything. With a socket it holds one candidate of kind "host";
// without one the candidate list is left as constructed, and the report is still a valid result.
Result<HomebaseMessage> candidate_report(const qk_transport::quic::Endpoint& endpoint) {
  HomebaseMessage::CandidateReport report;
  // An endpoint without a socket reports port 0: nothing to report then.
  std::optional<asio::ip::udp::endpoint> local = endpoint.local_address();
  if (local->port() == 0) local.reset();
  if (local) {
    auto kind = qk_proto::Bounded<16>::create(std::string_view("host"));
    if (!kind) return ErrorChain::with_context(std::move(kind.error()), "kind");
    // An IPv6 address written out in full takes 39 characters; with two brackets, a colon and a
    // five-digit port that makes 47, within the bound of 64. Text that did exceed the bound would
    // fail the report.
    auto addr = qk_proto::Bounded<64>::create(std::string_view(reported_candidate_address(*local)));
    if (!addr) return ErrorChain::with_context(std::move(addr.error()), "addr");
    qk_proto::Candidate candidate;
    candidate.kind = std::move(*kind);
    candidate.addr = std::move(*addr);
    std::vector<qk_proto::Candidate> list;
    list.push_back(std::move(candidate));
    // The list has at most the one entry pushed above; the bounded type still reports a failure,
    // which is passed on with its context.
    auto candidates = qk_proto::BoundedVec<qk_proto::Candidate, qk_proto::MAX_CANDIDATES>::create(std::move(list));
    if (!candidates) return ErrorChain::with_context(std::move(candidates.error()), "candidates");
    report.candidates = std::move(*candidates);
  }
  return HomebaseMessage(std::move(report));
}

// Builds the report first, so a failure there costs no request, then sends it and waits for the
// answer. An endpoint without a socket still sends its report, with no candidate filled in.
asio::awaitable<Result<void>> report_candidates(qk_transport::quic::Endpoint& endpoint,
                                                qk_transport::quic::Connection& connection, qk_runtime::Clock& clock,
                                                std::chrono::nanoseconds limit) {
  auto built = candidate_report(endpoint);
  if (!built) co_return std::move(built.error());
  HomebaseMessage request = std::move(*built);
  auto reply = co_await qk_transport::send_rpc_within(connection, std::move(request), clock, limit, "CandidateReport");
  if (!reply) co_return ErrorChain(std::move(reply.error()));
  // Ack is the one reply that counts as success, and it carries nothing the caller needs.
  if (reply->is<HomebaseMessage::Ack>()) co_return Result<void>{};
  // A refusal is not read for its reason in the text; the reason is kept for whoever decides on it.
  if (const auto* rejected = reply->get_if<HomebaseMessage::Rejected>())
    co_return ErrorChain(
        HomebaseRefusal{rejected->reason, "unexpected reply to CandidateReport: " + qk_proto::to_debug_string(*reply)});
  co_return ErrorChain::msg("unexpected reply to CandidateReport: " + qk_proto::to_debug_string(*reply));
}

// Runs in two stages: the lookup is derived from the PIN and the salt, then registered with the
// homebase. The salt has to be the one obtained from the homebase through get_salt, since another
// salt gives another lookup.
asio::awaitable<Result<void>> register_pin_lookup(qk_transport::quic::Connection& connection, const qk_crypto::Pin& pin,
                                                  const std::array<std::uint8_t, 16>& salt, qk_runtime::Clock& clock,
                                                  qk_runtime::BlockingPool* pool, std::chrono::nanoseconds limit) {
  // Captures copies, so the derivation owns its inputs while it runs on a pool thread; the span it
  // passes on refers to the captured salt and not to the caller's array.
  auto derive = [pin, salt] { return qk_crypto::derive_pin_lookup(pin, std::span<const std::uint8_t, 16>(salt)); };
  qk_crypto::PinLookup lookup{};
  // Without a pool the derivation runs right here and holds up the thread that drives this
  // coroutine, along with everything else waiting on it.
  if (pool == nullptr) {
    lookup = derive();
  } else {
    auto derived = co_await qk_runtime::run_blocking(*pool, derive);
    // This is a failure of the pool job itself, not of the homebase. Nothing has been sent at this
    // point, so no registration needs undoing.
    if (!derived) co_return ErrorChain::msg("pin lookup: " + qk_runtime::to_string(derived.error()));
    lookup = *derived;
  }
  // The derived bytes are sent as a length-checked field of at most 64; a lookup that did not fit
  // would fail here, before the request is made.
  auto field = qk_proto::Bounded<64>::create(qk_proto::ByteView(lookup.data(), lookup.size()));
  if (!field) co_return ErrorChain::with_context(std::move(field.error()), "pin_lookup");
  HomebaseMessage request = HomebaseMessage::RegisterPinLookup{std::move(*field)};
  auto reply =
      co_await qk_transport::send_rpc_within(connection, std::move(request), clock, limit, "RegisterPinLookup");
  if (!reply) co_return ErrorChain(std::move(reply.error()));
  if (reply->is<HomebaseMessage::Ack>()) co_return Result<void>{};
  if (const auto* rejected = reply->get_if<HomebaseMessage::Rejected>())
    co_return ErrorChain(HomebaseRefusal{rejected->reason,
                                         "homebase refused PIN registration: " + reject_reason_text(rejected->reason)});
  // Neither Ack nor Rejected: the reply is of a kind that does not belong to this request, so its
  // debug text goes into the error. The root here is a plain message, so a caller looking for a
  // HomebaseRefusal finds none.
  co_return ErrorChain::msg("unexpected reply to RegisterPinLookup: " + qk_proto::to_debug_string(*reply));
}

}  // namespace qk_client_core
