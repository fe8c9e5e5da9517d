// The host's link to the homebase: the requests that establish it (connect,
// salt, candidate report, PIN lookup registration), shared with the
// enrolment and the viewer's connect; the host thread's body and run_host,
// which keeps the link up and re-establishes it after a loss.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <qk_crypto/pin.h>
#include <qk_transport/quic/connection.h>
#include <qk_transport/quic/endpoint.h>
#include <qk_transport/tls.h>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "qk_client_core/clipboard/clipboard_backend.h"
#include "qk_client_core/commands.h"
#include "qk_client_core/events.h"
#include "qk_client_core/host/accept_session.h"
#include "qk_client_core/host/homebase_connection_slot.h"
#include "qk_client_core/host/host_entry.h"
#include "qk_client_core/identity/identity.h"
#include "qk_client_core/outcome.h"
#include "qk_client_core/runtime_seams.h"

namespace qk_client_core {

// Dials the homebase from `endpoint`, accepting it only by its key pin and
// presenting the identity's certificate chain when one is given.
asio::awaitable<Outcome<qk_transport::quic::Connection>> connect_homebase(qk_transport::quic::Endpoint& endpoint,
                                                                          const asio::ip::udp::endpoint& homebase,
                                                                          const qk_transport::SpkiFingerprint& pin,
                                                                          const DeviceIdentity* identity);

// The link's requests. Each waits for its answer at most qk_transport::RPC_LIMIT on `clock`
// and then fails with "<request>: timed out" (the request cancelled).
asio::awaitable<Outcome<std::array<std::uint8_t, 16>>> get_salt(qk_transport::quic::Connection& connection,
                                                                qk_runtime::Clock& clock = *qk_runtime::real_clock());
asio::awaitable<Outcome<void>> report_candidates(qk_transport::quic::Endpoint& endpoint,
                                                 qk_transport::quic::Connection& connection,
                                                 qk_runtime::Clock& clock = *qk_runtime::real_clock());
asio::awaitable<Outcome<void>> register_pin_lookup(qk_transport::quic::Connection& connection,
                                                   const qk_crypto::Pin& pin, const std::array<std::uint8_t, 16>& salt,
                                                   qk_runtime::Clock& clock = *qk_runtime::real_clock());

namespace host {

struct HostLoopArgs;
// The host loop as run_host calls it (run_host_loop in production).
using HostLoopFn = std::function<asio::awaitable<Outcome<void>>(HostLoopArgs args)>;

// What run_host is given besides the service's items; production defaults.
struct HostOptions {
  std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock();
  AcceptSessionFn accept_session;  // empty: accept_session
  RunHostVideoFn run_host_video;   // empty: host_video() with this clock
  HostLoopFn run_host_loop;        // empty: run_host_loop
  RuntimeFactory make_runtime;     // host_thread_main's runtime; empty: the default
  // The clipboard host_thread_main's sessions sync when it builds their
  // streaming (run_host_video empty); empty: the desktop's.
  std::shared_ptr<clipboard::ClipboardBackend> clipboard;
};

asio::awaitable<Outcome<void>> run_host(const DeviceIdentity& identity, std::string spki,
                                        asio::ip::udp::endpoint homebase, ClientEventSender events,
                                        ConsentReplyReceiver& consent, HostCommandReceiver& commands,
                                        std::shared_ptr<HomebaseConnectionSlot> slot, HostOptions options = {});

}  // namespace host

// The body of the "qk-host" thread (ClientEnvironment::host_thread_main).
void host_thread_main(HostThreadArgs args, host::HostOptions options = {});

}  // namespace qk_client_core
