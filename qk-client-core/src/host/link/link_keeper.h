// The host's homebase link kept up for the whole host run, beside the host loop and its
// sessions: run_host starts it once and stops it when the loop ends.
//
// It establishes a link (the QUIC handshake, GetSalt, CandidateReport, the registration of the
// PIN's lookup value; each within the link's request limit), hands it to the HostLink, puts it
// into the connection slot, shows the PIN when the homebase took one not shown yet
// (PinChanged) and says the homebase is online. It then watches the link: its connection's
// end (the homebase closed it, the QUIC idle timeout, or a request of the loop or a session
// that failed and dropped it), and every probe period a GetSalt within the request limit. A
// link that is lost is taken out of the slot, the homebase shown offline, and a new one
// established at once; a failed attempt, the first link's too, is followed by another after
// reconnect_delay (1, 2, 4 ... 30 s), offline shown meanwhile. Only a refusal that no retry
// mends ends it (see `unmendable`): the HostLink is then ended with it.
#pragma once

#include <memory>

#include <qk_runtime/select.h>
#include <qk_transport/quic/endpoint.h>
#include <qk_transport/tls.h>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "host/host_link.h"
#include "host/pin_rotation.h"
#include "qk_client_core/channels/events.h"
#include "qk_client_core/error.h"
#include "qk_client_core/homebase/homebase_connection_slot.h"
#include "qk_client_core/identity/identity.h"

namespace qk_runtime {
class BlockingPool;
}  // namespace qk_runtime

namespace qk_client_core::host {

// What the keeper is lent by run_host; all of it outlives the keeper.
struct LinkKeeperArgs {
  HostLink link;
  qk_transport::quic::Endpoint& endpoint;
  asio::ip::udp::endpoint homebase;
  qk_transport::SpkiFingerprint key_pin;
  const DeviceIdentity& identity;
  PinState& pin;
  ClientEventSender& events;
  std::shared_ptr<HomebaseConnectionSlot> slot;  // may be null
  qk_runtime::BlockingPool* blocking_pool = nullptr;
  qk_runtime::Event& stop;  // set: the keeper returns ok at its next wait
};

// Ok once stopped; the refusal that ended it otherwise.
asio::awaitable<Result<void>> keep_homebase_link(LinkKeeperArgs args);

// True for a failure to establish a link that no retry mends: the homebase's key is not the
// pinned one, or the homebase refused this reri's certificate (a TLS alert either way); the
// connection could not even be started (an address the endpoint cannot use); or the homebase
// refused a request because the device is not authorised or the protocol version is not its own.
bool unmendable(const ErrorChain& error);

}  // namespace qk_client_core::host
