// The host's PIN: its rotation and the lock-outs that slow down guessing.
//
// Everything here runs on the host thread, inside the host loop, between
// sessions; nothing locks. The homebase side is reached only through the two
// functions of `PinContext`, so the host loop binds them to its link:
//
//   PinContext ctx{
//       .register_lookup = [&](const qk_crypto::Pin& pin) { return register_pin_lookup(conn, pin, salt); },
//       .send_rpc = [&](qk_proto::HomebaseMessage m) { return qk_transport::send_rpc(conn, std::move(m)); },
//       .events = events,
//       .clock = *clock,
//   };
//   if (pin_expired(pin_state, clock->now())) {
//     if (auto r = co_await rotate_pin(pin_state, ctx, RotationReason::Age); !r) co_return r.error();
//   }
//   ...
//   auto rotated = co_await after_pin_failure(pin_state, ctx, offer.session_id);  // sleeps through a lock-out
//
// Failed PIN confirmations and refused unattended attempts share one counter;
// every third failure rotates the PIN and locks the host out for 5, 10, 20, 40,
// 80 and then 120 s. Only a streamed session clears the lock-out count.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <qk_crypto/pin.h>
#include <qk_proto/homebase.h>
#include <qk_proto/ids.h>
#include <qk_runtime/clock.h>
#include <qk_transport/error.h>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "qk_client_core/channels/events.h"
#include "qk_client_core/error.h"
#include "qk_client_core/host/host_environment.h"

namespace qk_client_core::host {

// A PIN older than this (strictly) is replaced at the start of the next loop iteration.
inline constexpr std::chrono::seconds PIN_MAX_AGE{86400};
// Failures that make one lock-out.
inline constexpr std::uint32_t FAILURES_PER_LOCKOUT = 3;

// The host's PIN and its counters; one per host run.
struct PinState {
  PinState(qk_crypto::Pin pin, qk_runtime::SteadyTime created_at) : pin(std::move(pin)), created_at(created_at) {}
  // A new PIN from `generate_pin` made now, counters at zero.
  static PinState create(const qk_runtime::Clock& clock, const PinGenerator& generate_pin);

  qk_crypto::Pin pin;  // wiped when replaced or released
  qk_runtime::SteadyTime created_at;
  // How many times this state was given a new PIN: the PIN an announcement was
  // made under is told by it.
  std::uint64_t rotations = 0;
  // The `rotations` of the PIN last shown (PinChanged); none before the first. A PIN is shown
  // once the homebase has taken it, so one that differs is still to be registered and shown.
  std::optional<std::uint64_t> shown_rotation;
  std::uint32_t failed_attempts = 0;  // PIN confirmations and unattended attempts together
  std::uint32_t lockouts = 0;         // since the counters were last cleared; wraps
};

enum class RotationReason : std::uint8_t {
  Age,                      // "24h age"
  ManualRefresh,            // "manual refresh"
  ManualRefreshMidSession,  // "manual refresh (mid-session)"
  SessionEnd,               // "session end"
  PinConfirmationFailures,  // "3 failed PIN confirmations"
  UnattendedFailures,       // "3 failed unattended-access attempts"
};
// The text logged as the rotation's `reason`.
std::string_view to_string(RotationReason reason);

enum class FailureKind : std::uint8_t {
  PinConfirmation,    // the viewer's PIN confirmation did not verify
  UnattendedAttempt,  // an unattended-access attempt was refused
};
// The rotation reason of a lock-out whose third failure was of this kind.
RotationReason lockout_reason(FailureKind kind);

// True when the PIN is more than PIN_MAX_AGE old at `now` (exactly 24 h is not).
bool pin_expired(const PinState& state, qk_runtime::SteadyTime now);

// The length of the n-th lock-out since the counters were cleared (n counted
// from 1): 5, 10, 20, 40, 80, then 120 s.
std::chrono::seconds lockout_length(std::uint32_t n);

// A lock-out decided by `record_failure`.
struct Lockout {
  std::uint32_t attempts = 0;  // failures that caused it (always FAILURES_PER_LOCKOUT)
  std::chrono::seconds length{0};
  RotationReason reason = RotationReason::PinConfirmationFailures;
  bool operator==(const Lockout&) const = default;
};

// Counts one failure in `state`; on every third one, raises the lock-out count,
// clears the failure count and returns the lock-out to impose. Touches nothing else.
std::optional<Lockout> record_failure(PinState& state, FailureKind kind);

// Registers the lookup value of a PIN with the homebase (with the link's salt).
using PinRegistrar = std::function<asio::awaitable<Result<void>>(const qk_crypto::Pin& pin)>;
// Sends one request on a fresh stream of the homebase connection and returns the reply.
using HomebaseRpc =
    std::function<asio::awaitable<tl::expected<qk_proto::HomebaseMessage, qk_transport::TransportError>>(
        qk_proto::HomebaseMessage request)>;

// What rotations and lock-outs act through. Everything it refers to must
// outlive the calls that use it.
struct PinContext {
  PinRegistrar register_lookup;
  HomebaseRpc send_rpc;  // only for reporting failed PIN exchanges
  ClientEventSender& events;
  qk_runtime::Clock& clock;
  PinGenerator generate_pin;  // the host environment's
};

// Replaces the PIN (the old one wiped), restarts its age, clears the failure
// count and registers the new PIN's lookup value. On a registration failure the
// new PIN stays, and the error is returned with nothing logged or shown (the
// next link registers and shows it); otherwise logs INFO "PIN rotated" {reason}
// and sends PinChanged with the display form of the new PIN.
asio::awaitable<Result<void>> rotate_pin(PinState& state, PinContext& ctx, RotationReason reason);

// Counts one failure; on a lock-out rotates the PIN, logs WARN "PIN lockout:
// refusing sessions" {secs}, sends PinLockout and sleeps through the lock-out
// on the context's clock. Returns whether the PIN was rotated (a lock-out
// happened); a rotation failure is returned at once, before any sleep.
asio::awaitable<Result<bool>> count_failure(PinState& state, PinContext& ctx, FailureKind kind);

// Tells the homebase that the PIN exchange of `session_id` failed. Never fails:
// another reply than Ack, or an error, is only logged.
asio::awaitable<void> report_pake_failure(PinContext& ctx, const qk_proto::SessionId& session_id);

// What the host loop does after a session attempt ended; each returns whether
// the PIN was rotated.
//   streamed: both counters cleared, then a rotation "session end";
//   PIN confirmation failed: reported to the homebase, then counted;
//   unattended attempt refused: counted.
asio::awaitable<Result<bool>> after_streamed_session(PinState& state, PinContext& ctx);
asio::awaitable<Result<bool>> after_pin_failure(PinState& state, PinContext& ctx,
                                                const qk_proto::SessionId& session_id);
asio::awaitable<Result<bool>> after_unattended_failure(PinState& state, PinContext& ctx);

}  // namespace qk_client_core::host
