/*
 * Gives client events a printable form and offers three ways to put one on the event channel. For
 * text, name() maps the active alternative to a label and to_debug_string adds selected fields,
 * masking PINs and enrolment secrets. For sending, a coroutine, a non-coroutine try and a blocking
 * call take the event by value, move it into the sender and report success as a bool, so a caller
 * picks the one that suits its context.
 */
#include "qk_client_core/channels/events.h"

#include <fmt/format.h>

#include <type_traits>

#include <qk_runtime/text_escape.h>

#include "channels/event_send.h"

namespace qk_client_core {

// There is no default case, so a compiler with switch warnings can point out a reason that was
// added but not named.
std::string_view to_string(SessionEndReason reason) {
  switch (reason) {
    case SessionEndReason::LocalEnd:
      return "LocalEnd";
    case SessionEndReason::PeerEnded:
      return "PeerEnded";
    case SessionEndReason::ConnectionLost:
      return "ConnectionLost";
    case SessionEndReason::Denied:
      return "Denied";
    case SessionEndReason::Timeout:
      return "Timeout";
    // Leaves the switch for the shared return below, which also catches a value outside the
    // enumerators; the function therefore returns a name for any input.
    case SessionEndReason::Error:
      break;
  }
  return "Error";
}

// Position in this table must equal the alternative's index in the variant: 0 is ReriStatus and 20
// is UnattendedPasswordResult. A new event needs its name at the same position as its type.
std::string_view ClientEvent::name() const {
  static constexpr std::string_view names[] = {"ReriStatus",
                                               "HomebaseOnline",
                                               "PinChanged",
                                               "PinLockout",
                                               "SessionState",
                                               "ConsentRequested",
                                               "PeerKeyChanged",
                                               "StatsUpdated",
                                               "ClipboardActivity",
                                               "TransferProgress",
                                               "TransferFinished",
                                               "SessionEnded",
                                               "AccountStatus",
                                               "TotpEnrollmentStarted",
                                               "SavedDesks",
                                               "TotpEnrollmentShown",
                                               "UnattendedSessionStarted",
                                               "UnattendedPrompt",
                                               "ServiceError",
                                               "ControlGranted",
                                               "UnattendedPasswordResult"};
  return names[value.index()];
}

// Meant as a summary, not a full dump. Since if constexpr picks the branch by exact type, a branch
// may read fields that other events lack; an event without a branch falls through to its bare
// name.
std::string to_debug_string(const ClientEvent& e) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        const auto n = e.name();
        if constexpr (std::is_same_v<T, ClientEvent::HomebaseOnline>) {
          return fmt::format("{} {{ online: {} }}", n, v.online);
        } else if constexpr (std::is_same_v<T, ClientEvent::PinChanged>) {
          return fmt::format("{} {{ pin: <{} bytes> }}", n, v.pin.size());
        } else if constexpr (std::is_same_v<T, ClientEvent::PinLockout>) {
          return fmt::format("{} {{ attempts: {}, lockout_secs: {} }}", n, v.attempts, v.lockout_secs);
        } else if constexpr (std::is_same_v<T, ClientEvent::SessionState>) {
          return fmt::format("{} {{ peer_name: {}, peer_id_text: {}, role: {}, phase: {} }}", n,
                             qk_runtime::quoted(v.peer_name), qk_runtime::quoted(v.peer_id_text), v.role, v.phase);
        } else if constexpr (std::is_same_v<T, ClientEvent::StatsUpdated>) {
          // Only the role is printed, so the text doesn't carry the statistics themselves.
          return fmt::format("{} {{ role: {} }}", n, v.role);
        } else if constexpr (std::is_same_v<T, ClientEvent::PeerKeyChanged>) {
          return fmt::format("{} {{ reri_id: {} }}", n, qk_runtime::quoted(v.reri_id));
        } else if constexpr (std::is_same_v<T, ClientEvent::TransferFinished>) {
          // None stands for a transfer that ended without an error; otherwise the message is
          // quoted inside Some(...).
          return fmt::format("{} {{ error: {} }}", n,
                             v.error ? fmt::format("Some({})", qk_runtime::quoted(*v.error)) : "None");
        } else if constexpr (std::is_same_v<T, ClientEvent::SessionEnded>) {
          // The reason is printed as its enumerator number, not through to_string above, so
          // reordering SessionEndReason changes what this text shows.
          return fmt::format("{} {{ reason: {}, role: {} }}", n, static_cast<int>(v.reason), v.role);
        } else if constexpr (std::is_same_v<T, ClientEvent::AccountStatus>) {
          return fmt::format("{} {{ username: {}, message: {}, signed_in: {} }}", n, qk_runtime::quoted(v.username),
                             v.message ? fmt::format("Some({})", qk_runtime::quoted(*v.message)) : "None", v.signed_in);
        } else if constexpr (std::is_same_v<T, ClientEvent::TotpEnrollmentStarted> ||
                             std::is_same_v<T, ClientEvent::TotpEnrollmentShown>) {
          // The secret is key material: never shown here.
          return fmt::format("{} {{ secret_b32: <{} bytes>, otpauth_uri: <{} bytes> }}", n, v.secret_b32.size(),
                             v.otpauth_uri.size());
        } else if constexpr (std::is_same_v<T, ClientEvent::SavedDesks>) {
          // Prints how many entries there are, not their content; an empty list gives "entries:
          // 0".
          return fmt::format("{} {{ entries: {} }}", n, v.entries.size());
        } else if constexpr (std::is_same_v<T, ClientEvent::UnattendedPrompt>) {
          return fmt::format("{} {{ totp_required: {} }}", n, v.totp_required);
        } else if constexpr (std::is_same_v<T, ClientEvent::ServiceError>) {
          return fmt::format("{} {{ msg: {}, fatal: {}, kind: {} }}", n, qk_runtime::quoted(v.msg), v.fatal,
                             static_cast<int>(v.kind));
        } else if constexpr (std::is_same_v<T, ClientEvent::ControlGranted>) {
          return fmt::format("{} {{ granted: {}, role: {} }}", n, v.granted, v.role);
        } else {
          // Landing here doesn't mean that an event has no fields: ClipboardActivity carries a
          // size and a flag, yet prints only its name.
          return std::string(n);
        }
      },
      e.value);
}

// The event is moved into the coroutine frame, but the sender is held by reference, so it must
// outlive the awaited call.
asio::awaitable<bool> send_event(ClientEventSender& events, ClientEvent event) {
  co_return co_await events.send(std::move(event));
}

// Reduces the result to whether it holds a value: the caller learns that the event was not
// accepted, but not why.
bool try_send_event(ClientEventSender& events, ClientEvent event) {
  return events.try_send(std::move(event)).has_value();
}

// For callers that can't co_await. The bool from send_blocking is passed on unchanged, and the
// calling thread does the waiting, so keep it off threads that run coroutines.
bool send_event_blocking(ClientEventSender& events, ClientEvent event) {
  return events.send_blocking(std::move(event));
}

}  // namespace qk_client_core
