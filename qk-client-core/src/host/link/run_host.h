// The host side's top: run_host keeps the link to the homebase up (the link
// keeper, re-establishing it after a loss) and runs the host loop beside it;
// host_thread_main is the body of the "qk-host" thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <qk_runtime/clock.h>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "host/admission/accept_session.h"
#include "host/host_link.h"
#include "host/streaming/streaming_session.h"
#include "qk_client_core/channels/commands.h"
#include "qk_client_core/channels/events.h"
#include "qk_client_core/clipboard/clipboard_backend.h"
#include "qk_client_core/error.h"
#include "qk_client_core/homebase/homebase_connection_slot.h"
#include "qk_client_core/host/host_entry.h"
#include "qk_client_core/host/host_environment.h"
#include "qk_client_core/identity/identity.h"
#include "qk_client_core/runtime_seams.h"
#include "qk_client_core/settings/deployment_config.h"

namespace qk_runtime {
class BlockingPool;
}  // namespace qk_runtime

namespace qk_client_core {

namespace host {

struct HostLoopArgs;
// The host loop as run_host calls it (run_host_loop in production).
using HostLoopFn = std::function<asio::awaitable<Result<void>>(HostLoopArgs args)>;

// Steps only tests replace.
struct HostTestHooks {
  HostLoopFn run_host_loop;  // empty: run_host_loop
};

// What run_host is given besides the service's items: the platform pieces and
// how sessions stream, and the steps tests replace; production defaults.
struct HostOptions {
  HostEnvironment env = production_host_environment();
  HostVideoOptions video;
  HostLinkTimings link;  // the homebase link's waits
  // The host runtime's pool, for work too slow for its thread (the PIN lookup); none: inline.
  qk_runtime::BlockingPool* blocking_pool = nullptr;
  HostTestHooks hooks;  // empty in production
};

// The host, as the deployment says: the homebase at `deployment.homebase`,
// whose server key must match `deployment.spki`; `identity` is the one stored
// in `deployment.data_dir`.
asio::awaitable<Result<void>> run_host(const DeviceIdentity& identity, DeploymentConfig deployment,
                                       ClientEventSender events, ConsentReplyReceiver& consent,
                                       HostCommandReceiver& commands, std::shared_ptr<HomebaseConnectionSlot> slot,
                                       HostOptions options = {});

}  // namespace host

// The body of the "qk-host" thread (ClientEnvironment::host_thread_main).
void host_thread_main(HostThreadArgs args, host::HostOptions options = {});

}  // namespace qk_client_core
