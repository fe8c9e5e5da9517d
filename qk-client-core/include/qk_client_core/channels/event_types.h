// ClientEvent: every notice from the client service, the host thread and the
// viewer sessions to the user interface. The values alone; the channels that
// carry them are in events.h.
#pragma once

#include "qk_runtime/variant_wrapper.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <qk_proto/ids.h>

namespace qk_client_core {

// One statistics snapshot of a running session (either side).
struct SessionStats {
  std::chrono::nanoseconds duration{0};  // since the session started on this side
  float rtt_ms = 0.0f;
  float fps = 0.0f;
  float mbps = 0.0f;
  float encode_ms = 0.0f;    // 0 on the viewer
  float loss = 0.0f;         // 0..1
  float queue_ms = 0.0f;     // 0 on the viewer; +inf when the send queue is stalled
  std::uint8_t codec = 0;    // 0 hardware encode, 1 software encode, 2 software decode
  std::uint8_t quality = 0;  // 1 poor .. 4 excellent
  bool operator==(const SessionStats&) const = default;
};

// The enrolment's progress, payload of ReriStatus.
struct ReriStatusKind {
  struct Enrolling {  // 0
    bool operator==(const Enrolling&) const = default;
  };
  struct AwaitingApproval {  // 1
    std::string text;        // device fingerprint, 64 lower-case hex digits
    bool operator==(const AwaitingApproval&) const = default;
  };
  struct Enrolled {    // 2
    std::string text;  // this reri's id text
    bool operator==(const Enrolled&) const = default;
  };
  struct EnrolmentFailed {  // 3
    std::string text;
    bool operator==(const EnrolmentFailed&) const = default;
  };
  std::variant<Enrolling, AwaitingApproval, Enrolled, EnrolmentFailed> value;
  bool operator==(const ReriStatusKind&) const = default;
};

// A pending incoming-session request shown to the operator.
struct ConsentRequest {
  std::string viewer_name;
  std::string reri_id;      // the viewer's reri id text
  std::string fingerprint;  // 64 lower-case hex digits, or "?"
  bool first_contact = false;
  // Which request of this host it is; the answer carries it back (ConsentDecision).
  std::uint64_t request_number = 0;
  bool operator==(const ConsentRequest&) const = default;
};

// One saved desk of the signed-in account.
struct SavedReriEntry {
  std::string reri_id;          // display form: last nine digits in three groups
  std::string reri_id_decimal;  // the full id in decimal; what SaveReri/ForgetSavedReri take
  std::string label;
  std::uint64_t last_connected_unix = 0;
  bool operator==(const SavedReriEntry&) const = default;
};

// What a ServiceError reports, for the user interface to act on; its text is for people.
enum class ServiceErrorKind : std::uint8_t {
  Other = 0,
  SessionActive = 1,   // a Connect refused while this reri's outgoing session runs
  ConnectRefused = 2,  // a Connect that started no session (its PIN, the viewer's start or identity)
};

// Why a session ended, as SessionEnded carries it.
enum class SessionEndReason : std::uint8_t {
  LocalEnd = 0,        // this reri ended it
  PeerEnded = 1,       // the other side ended it
  ConnectionLost = 2,  // the connection went and could not be made again
  Denied = 3,          // refused or declined before streaming
  Timeout = 4,         // the host's prompt went unanswered
  Error = 5,           // a failure (told by a ServiceError before)
};
// "LocalEnd", "PeerEnded", … ("Error" for a byte that is none of them).
std::string_view to_string(SessionEndReason reason);

struct ClientEvent {
  struct ReriStatus {  // 0
    ReriStatusKind status;
    bool operator==(const ReriStatus&) const = default;
  };
  struct HomebaseOnline {  // 1
    bool online = false;
    bool operator==(const HomebaseOnline&) const = default;
  };
  struct PinChanged {  // 2
    std::string pin;   // display form
    bool operator==(const PinChanged&) const = default;
  };
  struct PinLockout {  // 3
    std::uint32_t attempts = 0;
    std::uint64_t lockout_secs = 0;
    bool operator==(const PinLockout&) const = default;
  };
  struct SessionState {  // 4
    std::string peer_name;
    std::string peer_id_text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;
    std::uint8_t role = 0;
    std::uint8_t phase = 0;
    std::string peer_id_decimal{};  // the peer's full reri id in decimal (what SaveReri takes)
    bool operator==(const SessionState&) const = default;
  };
  struct ConsentRequested {  // 5
    ConsentRequest request;
    bool operator==(const ConsentRequested&) const = default;
  };
  struct PeerKeyChanged {  // 6
    std::string reri_id;
    bool operator==(const PeerKeyChanged&) const = default;
  };
  struct StatsUpdated {  // 7
    SessionStats stats;
    std::uint8_t role = 0;  // as in SessionState: 0 this reri views, 1 it hosts
    bool operator==(const StatsUpdated&) const = default;
  };
  struct ClipboardActivity {  // 8
    std::uint32_t size = 0;
    bool sent = false;
    bool operator==(const ClipboardActivity&) const = default;
  };
  struct TransferProgress {  // 9
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const TransferProgress&) const = default;
  };
  struct TransferFinished {  // 10
    std::optional<std::string> error;
    bool operator==(const TransferFinished&) const = default;
  };
  struct SessionEnded {  // 11
    SessionEndReason reason = SessionEndReason::LocalEnd;
    std::uint8_t role = 0;  // as in SessionState: 0 this reri viewed, 1 it hosted
    bool operator==(const SessionEnded&) const = default;
  };
  struct AccountStatus {  // 12
    std::string username;
    std::optional<std::string> message;
    bool signed_in = false;
    // Set on the answer to a RegisterAccount: true when the request was taken (it waits for
    // approval), false when it was refused or did not reach the homebase.
    std::optional<bool> registered{};
    bool operator==(const AccountStatus&) const = default;
  };
  struct TotpEnrollmentStarted {  // 13
    std::string secret_b32;
    std::string otpauth_uri;
    bool operator==(const TotpEnrollmentStarted&) const = default;
  };
  struct SavedDesks {  // 14
    std::vector<SavedReriEntry> entries;
    bool operator==(const SavedDesks&) const = default;
  };
  struct TotpEnrollmentShown {  // 15
    std::string secret_b32;
    std::string otpauth_uri;
    bool operator==(const TotpEnrollmentShown&) const = default;
  };
  struct UnattendedSessionStarted {  // 16
    std::string viewer;
    std::string reri_id;
    bool operator==(const UnattendedSessionStarted&) const = default;
  };
  struct UnattendedPrompt {  // 17
    bool totp_required = false;
    bool operator==(const UnattendedPrompt&) const = default;
  };
  struct ServiceError {  // 18
    std::string msg;
    bool fatal = false;
    ServiceErrorKind kind = ServiceErrorKind::Other;
    bool operator==(const ServiceError&) const = default;
  };
  // The control right of a session as it stands: on the viewer (role 0) whether the host lets
  // its input through, on the host (role 1) whether it lets its viewer's through.
  struct ControlGranted {  // 19
    bool granted = true;
    std::uint8_t role = 0;  // as in SessionState: 0 this reri views, 1 it hosts
    bool operator==(const ControlGranted&) const = default;
  };
  // The outcome of SetUnattendedPassword: empty `error` when the password is stored and in
  // force, else why it is neither.
  struct UnattendedPasswordResult {  // 20
    std::string error;
    bool operator==(const UnattendedPasswordResult&) const = default;
  };

  using Value =
      std::variant<ReriStatus, HomebaseOnline, PinChanged, PinLockout, SessionState, ConsentRequested, PeerKeyChanged,
                   StatsUpdated, ClipboardActivity, TransferProgress, TransferFinished, SessionEnded, AccountStatus,
                   TotpEnrollmentStarted, SavedDesks, TotpEnrollmentShown, UnattendedSessionStarted, UnattendedPrompt,
                   ServiceError, ControlGranted, UnattendedPasswordResult>;
  Value value;

  QK_VARIANT_WRAPPER(ClientEvent);
  bool operator==(const ClientEvent&) const = default;
};
static_assert(std::variant_size_v<ClientEvent::Value> == 21);

std::string to_debug_string(const ClientEvent& e);

// A ServiceError event.
inline ClientEvent service_error(std::string msg, bool fatal, ServiceErrorKind kind = ServiceErrorKind::Other) {
  return ClientEvent::ServiceError{std::move(msg), fatal, kind};
}

}  // namespace qk_client_core
