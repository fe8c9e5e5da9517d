// The client service: the "qk-client-core" thread with its single-threaded
// runtime. It makes sure this reri has an identity (enrolling it the first
// time), starts the host thread, and serves the user interface's commands one
// at a time, taking fairly from four sources: commands, input events,
// session-ended notices and connected viewer sessions.
//
// The collaborators it calls (enrolment and identity, the host thread, the
// viewer session, the homebase request exchange, the settings writer and the
// password hasher) come in through a ClientEnvironment, so that each can be
// replaced on its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <qk_encode/decoded_frame.h>
#include <qk_runtime/clock.h>
#include <qk_runtime/thread.h>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "qk_client_core/channels/commands.h"
#include "qk_client_core/channels/events.h"
#include "qk_client_core/environment.h"
#include "qk_client_core/error.h"
#include "qk_client_core/settings/deployment_config.h"

namespace qk_client_core {

// What the shell hands over when it spawns the thread; owned by the service.
struct ClientCoreArgs {
  DeploymentConfig deployment;
  UiCommandReceiver commands;
  InputReceiver input;
  ClientEventSender events;
  qk_encode::FrameSender frames;
};

// The service; completes when it stops (command channel closed, Shutdown, or a
// fatal start-up error). `pool` is the blocking pool of the runtime it runs on.
asio::awaitable<void> run_client_core(ClientCoreArgs args, ClientEnvironment entry, qk_runtime::BlockingPool& pool);

// The body of the "qk-client-core" thread: builds the runtime and runs the
// service on it; a runtime that cannot be built is a fatal ServiceError
// ("client runtime: ...") sent with a blocking send.
void client_core_thread_main(ClientCoreArgs args, ClientEnvironment entry);

// Spawns "qk-client-core" with client_core_thread_main; the error carries the
// context "spawn qk-client-core thread".
Result<void> spawn_client_core(ClientCoreArgs args, ClientEnvironment entry);

}  // namespace qk_client_core
