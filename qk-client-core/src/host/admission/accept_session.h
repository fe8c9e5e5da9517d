// One incoming session on the host, from the homebase's rendezvous offer to
// its end: the punch wait, a direct or relayed path to the viewer, the peer
// checks, the control stream, the viewer's authentication and consent, the
// streaming, and how the attempt ended.
//
// The host loop awaits it in place, so there is never more than one incoming
// session at a time; while it runs the session itself reads the host commands
// and the operator's consent replies.
#pragma once

#include <chrono>

#include <asio/awaitable.hpp>

#include "host/session_args.h"
#include "qk_client_core/error.h"

namespace qk_client_core::host {

// From its dial, a viewer has this long to open its control stream and prove
// the PIN: one stalled dial holds the host, and every viewer waiting behind
// it, for this long at most.
inline constexpr std::chrono::seconds PIN_PROOF_WAIT{10};

// How long a viewer's dial may wait on the host's endpoint for its offer's
// turn. The host serves one attempt at a time, so a dial waits out the
// attempts ahead of it; this outlasts two stalled ones (a newer announcement
// of a viewer ends its older attempts, so two stallers cannot be further ahead).
inline constexpr std::chrono::seconds DIAL_WAIT_LIMIT{30};

asio::awaitable<Result<SessionOutcome>> accept_session(AcceptSessionArgs args);

}  // namespace qk_client_core::host
