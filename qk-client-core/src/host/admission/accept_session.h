// One incoming session on the host, from the homebase's rendezvous offer to
// its end: the punch wait, a direct or relayed path to the viewer, the peer
// checks, the control stream, the viewer's authentication and consent, the
// streaming, and how the attempt ended.
//
// The host loop awaits it in place, so there is never more than one incoming
// session at a time; while it runs the session itself reads the host commands
// and the operator's consent replies.
#pragma once

#include <asio/awaitable.hpp>

#include "host/session_args.h"
#include "qk_client_core/error.h"

namespace qk_client_core::host {

asio::awaitable<Result<SessionOutcome>> accept_session(AcceptSessionArgs args);

}  // namespace qk_client_core::host
