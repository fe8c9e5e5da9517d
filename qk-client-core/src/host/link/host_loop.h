// The host side's event loop for the whole host run, whether the homebase link
// is up or not: the homebase's pushes (announced sessions, rendezvous offers),
// the client service's host commands between sessions, one incoming session at
// a time, and the PIN's 24-hour rotation.
#pragma once

#include <chrono>
#include <cstdint>

#include <qk_runtime/clock.h>
#include <qk_transport/quic/connection.h>
#include <qk_transport/quic/endpoint.h>
#include <asio/awaitable.hpp>

#include "host/admission/accept_session.h"
#include "host/host_link.h"
#include "host/host_shared.h"
#include "host/pin_rotation.h"
#include "qk_client_core/channels/commands.h"
#include "qk_client_core/channels/events.h"
#include "qk_client_core/error.h"
#include "qk_client_core/identity/identity.h"

namespace qk_runtime {
class BlockingPool;
}  // namespace qk_runtime

namespace qk_client_core::host {

// How long the PIN stays as it was after a session lost without either side
// ending it, so that its viewer can reconnect with the PIN it typed.
inline constexpr std::chrono::seconds RECONNECT_WINDOW{60};

// Steps only tests replace.
struct HostLoopTestHooks {
  AcceptSessionFn accept_session;  // empty: accept_session
};

// What the loop is lent by run_host; all of it outlives the call.
struct HostLoopArgs {
  HostLink link;  // the homebase link, kept up by the link keeper
  qk_transport::quic::Endpoint& endpoint;
  const DeviceIdentity& identity;  // also carries the data directory
  PinState& pin;
  HostShared& shared;
  ClientEventSender& events;
  ConsentReplyReceiver& consent;
  HostCommandReceiver& commands;
  qk_runtime::Clock& clock;
  RunHostVideoFn run_host_video;                      // handed to every session
  PinGenerator generate_pin;                          // the host environment's
  qk_runtime::BlockingPool* blocking_pool = nullptr;  // for the PIN lookup and the sessions; none: inline
  HostLoopTestHooks hooks;                            // empty in production
};

// Ok when the command channel closed; the link's end reason once no link will
// come any more (HostLink::ended). A rotation whose registration fails has
// dropped the link (the next link registers and shows the new PIN); the loop
// goes on.
asio::awaitable<Result<void>> run_host_loop(HostLoopArgs args);

}  // namespace qk_client_core::host
