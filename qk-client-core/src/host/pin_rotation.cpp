/*
 * Keeps the host PIN's age, rotation and failure counters in a `PinState` that callers pass by
 * reference. The two failure entry points lead into `count_failure`, which lets `record_failure`
 * decide on a lock-out and then calls `rotate_pin`; the end of a streamed session clears the
 * counters and rotates directly. A registration error travels back up through these calls to the
 * caller, while a failed report to the homebase stops here.
 */
#include "host/pin_rotation.h"

#include <algorithm>
#include <string>
#include <utility>

#include <qk_runtime/log.h>
#include <qk_runtime/sleep.h>

#include "channels/event_send.h"
#include "qk_client_core/error.h"

namespace qk_client_core::host {
namespace {

constexpr std::string_view LOG_TARGET = "qk_client_core::host";

}  // namespace

PinState PinState::create(const qk_runtime::Clock& clock, const PinGenerator& generate_pin) {
  return PinState(generate_pin(), clock.now());
}

std::string_view to_string(RotationReason reason) {
  switch (reason) {
    case RotationReason::Age:
      return "24h age";
    case RotationReason::ManualRefresh:
      return "manual refresh";
    case RotationReason::ManualRefreshMidSession:
      return "manual refresh (mid-session)";
    case RotationReason::SessionEnd:
      return "session end";
    case RotationReason::PinConfirmationFailures:
      return "3 failed PIN confirmations";
    case RotationReason::UnattendedFailures:
      return "3 failed unattended-access attempts";
  }
  return "?";
}

RotationReason lockout_reason(FailureKind kind) {
  return kind == FailureKind::PinConfirmation ? RotationReason::PinConfirmationFailures
                                              : RotationReason::UnattendedFailures;
}

bool pin_expired(const PinState& state, qk_runtime::SteadyTime now) { return now - state.created_at > PIN_MAX_AGE; }

std::chrono::seconds lockout_length(std::uint32_t n) {
  // An `n` of 0, which the wrapping counter can produce, is treated like the first lock-out.
  if (n < 2) return std::chrono::seconds(5);
  // The exponent is capped so that the shift stays in range for large `n`. For n = 5, p is 16 and
  // the result 80 s; for n = 6, p is 32, past the limit of 25, so 120 s.
  const std::uint64_t p = std::uint64_t{1} << std::min<std::uint32_t>(n - 1, 8);
  return std::chrono::seconds(p < 25 ? 5 * p : 120);
}

std::optional<Lockout> record_failure(PinState& state, FailureKind kind) {
  state.failed_attempts += 1;
  if (state.failed_attempts < FAILURES_PER_LOCKOUT) return std::nullopt;
  state.lockouts += 1;  // unsigned: wraps
  // Built before the failure count is cleared, so that `attempts` holds the count that triggered
  // it.
  Lockout lockout{state.failed_attempts, lockout_length(state.lockouts), lockout_reason(kind)};
  state.failed_attempts = 0;
  return lockout;
}

asio::awaitable<Result<void>> rotate_pin(PinState& state, PinContext& ctx, RotationReason reason) {
  // Copy-assignment writes the new digits over the old ones in place; the
  // temporary's own copy is wiped when it goes.
  state.pin = ctx.generate_pin();
  // Age and counters are updated before the first suspension, so they already match the new PIN if
  // registration fails.
  state.created_at = ctx.clock.now();
  state.rotations += 1;
  state.failed_attempts = 0;

  Result<void> registered = co_await ctx.register_lookup(state.pin);
  if (!registered) co_return registered;
  // Reached only after a successful registration; until then the two numbers differ, which marks
  // the PIN as not yet shown.
  state.shown_rotation = state.rotations;

  QK_LOG_INFO(LOG_TARGET, "PIN rotated", {{"reason", to_string(reason)}});
  // Events are built as named values first: a temporary that initialises a
  // coroutine's parameter inside a co_await can be left pointing into this frame.
  ClientEvent changed = ClientEvent::PinChanged{qk_crypto::format_pin(state.pin)};
  co_await send_event(ctx.events, std::move(changed));
  co_return Result<void>{};
}

asio::awaitable<Result<bool>> count_failure(PinState& state, PinContext& ctx, FailureKind kind) {
  const std::optional<Lockout> lockout = record_failure(state, kind);
  if (!lockout) co_return false;

  // Rotating before the sleep retires the old PIN at once. `lockouts` is left alone, so the next
  // lock-out is longer.
  Result<void> rotated = co_await rotate_pin(state, ctx, lockout->reason);
  if (!rotated) co_return std::move(rotated.error());

  const auto secs = static_cast<std::uint64_t>(lockout->length.count());
  QK_LOG_WARN(LOG_TARGET, "PIN lockout: refusing sessions", {{"secs", secs}});
  ClientEvent notice = ClientEvent::PinLockout{lockout->attempts, secs};
  co_await send_event(ctx.events, std::move(notice));
  co_await qk_runtime::sleep_for(ctx.clock, lockout->length);
  co_return true;
}

asio::awaitable<void> report_pake_failure(PinContext& ctx, const qk_proto::SessionId& session_id) {
  qk_proto::HomebaseMessage report = qk_proto::HomebaseMessage::PakeFailed{session_id};
  auto reply = co_await ctx.send_rpc(std::move(report));
  if (!reply) {
    QK_LOG_WARN(LOG_TARGET, "failed to report PAKE failure", {{"error", ErrorChain(reply.error())}});
  } else if (!reply->is<qk_proto::HomebaseMessage::Ack>()) {
    QK_LOG_WARN(LOG_TARGET, "unexpected reply to PakeFailed: " + qk_proto::to_debug_string(*reply));
  }
}

asio::awaitable<Result<bool>> after_streamed_session(PinState& state, PinContext& ctx) {
  // Cleared ahead of the rotation, so a failed registration does not bring the old counts back.
  state.failed_attempts = 0;
  state.lockouts = 0;
  Result<void> rotated = co_await rotate_pin(state, ctx, RotationReason::SessionEnd);
  if (!rotated) co_return std::move(rotated.error());
  co_return true;
}

asio::awaitable<Result<bool>> after_pin_failure(PinState& state, PinContext& ctx,
                                                const qk_proto::SessionId& session_id) {
  // Reported first, because counting may sleep through a lock-out of up to 120 s.
  co_await report_pake_failure(ctx, session_id);
  co_return co_await count_failure(state, ctx, FailureKind::PinConfirmation);
}

asio::awaitable<Result<bool>> after_unattended_failure(PinState& state, PinContext& ctx) {
  // Not a coroutine itself: it hands on the awaitable of `count_failure`, and nothing is reported
  // to the homebase.
  return count_failure(state, ctx, FailureKind::UnattendedAttempt);
}

}  // namespace qk_client_core::host
