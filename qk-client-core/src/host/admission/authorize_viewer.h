// The part of an incoming session between the accepted control stream and
// streaming: the PIN key exchange bound to this TLS session, then unattended
// credentials or the operator's consent, then SessionAccepted or SessionDenied.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <qk_proto/control.h>
#include <qk_transport/quic/connection.h>
#include <qk_transport/quic/stream.h>
#include <asio/awaitable.hpp>

#include "host/admission/peer_key.h"
#include "host/session_args.h"
#include "qk_client_core/channels/secret_text.h"
#include "qk_client_core/error.h"

namespace qk_client_core::host {

// The decision of authorize_viewer when it did not fail with an error.
struct AuthorizeResult {
  // Set when the viewer was accepted (SessionAccepted sent, Accepted reported).
  struct Accepted {
    bool unattended = false;
    qk_proto::Capabilities granted;
  };
  std::optional<Accepted> accepted;
  // When not accepted: PinFailed, UnattendedFailed or Refused (Ended already reported).
  SessionOutcome outcome = SessionOutcome::Refused;
};

// How long a viewer has for the PIN exchange when the caller gives no deadline.
inline constexpr std::chrono::seconds PIN_EXCHANGE_WAIT{10};

struct AuthorizeArgs {
  qk_transport::quic::Connection& connection;
  qk_transport::quic::BiStream& control;
  SessionStatus& status;
  bool first_contact = false;        // nothing was pinned for this viewer's key
  bool relay_path = false;           // the connection's remote address is the relay's
  const AcceptSessionArgs& session;  // announcement, viewer name, PIN, shared cells, channels, clock, signals
  // When the viewer's two PIN-exchange messages must have arrived; none:
  // PIN_EXCHANGE_WAIT from the start.
  std::optional<qk_runtime::SteadyTime> pin_deadline{};
  // The key to pin once the viewer proved the PIN (a first contact's).
  std::optional<KeyFingerprint> key_to_pin{};
};

asio::awaitable<Result<AuthorizeResult>> authorize_viewer(AuthorizeArgs args);

// True only when a non-empty PHC string is stored and `password` verifies
// against it; every parse or verification failure is false.
bool check_unattended_password(const std::optional<std::string>& phc, const SecretText& password);

// Sends SessionDenied (reason Unavailable; a write error is ignored), finishes
// the sending side, waits 100 ms on `clock` and closes the connection with "denied".
asio::awaitable<void> deny_session(qk_transport::quic::BiStream& control, qk_transport::quic::Connection& connection,
                                   qk_runtime::Clock& clock);

}  // namespace qk_client_core::host
