// Waiting for the other side of a session: the agreed hole-punch instant, and
// the viewer's incoming QUIC connection on an endpoint.
//
//   co_await sleep_until_unix_us(offer.punch_at_unix_us, clock);
//   auto conn = co_await await_peer_connection(endpoint, peer_id, clock.now() + 4s, clock);
//
// Both run on the endpoint's (single-threaded) executor; the clock must outlive them.
#pragma once

#include <cstdint>
#include <optional>

#include <qk_proto/ids.h>
#include <qk_runtime/clock.h>
#include <qk_runtime/select.h>
#include <qk_runtime/sleep.h>
#include <qk_transport/quic/connection.h>
#include <qk_transport/quic/endpoint.h>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace qk_client_core {

// Returns once the wall clock reaches `target` (microseconds since the Unix
// epoch). The wall clock is read once; the rest is a monotonic sleep, so later
// changes of the wall clock neither shorten nor lengthen it. A target at or
// before now returns at once. The viewer side uses it for its dial too.
asio::awaitable<void> sleep_until_unix_us(std::uint64_t target, qk_runtime::Clock& clock);

// Which waiting connections may be the viewer's dial for one session attempt;
// every one when empty. The others belong to another attempt, earlier or later,
// and are left waiting for it.
using DialFilter = qk_transport::quic::Endpoint::IncomingFilter;

// The first incoming connection on `endpoint` that `wanted` takes and whose
// certificate names `expected`: one already waiting is taken even when
// the deadline has passed, otherwise the wait lasts until `deadline`; none when
// the deadline passes (or the endpoint closes, or `abandon` is set). Connections
// that present no readable reri id are closed with "no identity", those naming
// another reri with "wrong peer"; neither ends the wait. A handshake under way
// is not cut short by the deadline.
asio::awaitable<std::optional<qk_transport::quic::Connection>> await_peer_connection(
    qk_transport::quic::Endpoint& endpoint, qk_proto::ReriId expected, qk_runtime::SteadyTime deadline,
    qk_runtime::Clock& clock, const DialFilter& wanted = {}, qk_runtime::Event* abandon = nullptr);

// Runs `op` until it completes or `clock` reaches `deadline`, whichever comes
// first; the loser is cancelled. `op` must stop at the cancellation (asio's
// per-operation cancellation, as the transport's waits and clock sleeps do).
template <class T>
asio::awaitable<std::optional<T>> until_deadline(asio::awaitable<T> op, qk_runtime::Clock& clock,
                                                 qk_runtime::SteadyTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (clock.now() >= deadline) co_return std::nullopt;
  auto raced = co_await (std::move(op) || qk_runtime::sleep_until(clock, deadline));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

// The same, also ending (with nothing) once `abandon` is set; without one it
// is until_deadline.
template <class T>
asio::awaitable<std::optional<T>> until_deadline_or(asio::awaitable<T> op, qk_runtime::Clock& clock,
                                                    qk_runtime::SteadyTime deadline, qk_runtime::Event* abandon) {
  using namespace asio::experimental::awaitable_operators;
  if (abandon == nullptr) co_return co_await until_deadline(std::move(op), clock, deadline);
  if (clock.now() >= deadline || abandon->is_set()) co_return std::nullopt;
  auto raced = co_await (std::move(op) || qk_runtime::sleep_until(clock, deadline) || abandon->wait());
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

}  // namespace qk_client_core
