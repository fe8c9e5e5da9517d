// The client service: the "qk-client-core" thread with its single-threaded
// runtime. It makes sure this reri has an identity (enrolling it the first
// time), starts the host thread, and serves the user interface's commands one
// at a time, taking fairly from four sources: commands, input events,
// session-ended notices and connected viewer sessions.
//
// The collaborators it calls (enrolment and identity, the host thread, the
// viewer session, the homebase request exchange, the settings writer and the
// password hasher) come in through ServiceEntryPoints, so that each can be
// replaced on its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <qk_encode/decoded_frame.h>
#include <qk_runtime/clock.h>
#include <qk_runtime/thread.h>

#include "qk_client_core/account/account.h"
#include "qk_client_core/commands.h"
#include "qk_client_core/error_chain.h"
#include "qk_client_core/events.h"
#include "qk_client_core/host/host_entry.h"
#include "qk_client_core/outcome.h"
#include "qk_client_core/runtime_seams.h"
#include "qk_client_core/unattended_password.h"
#include "qk_client_core/viewer/viewer_thread.h"

namespace qk_client_core {

// What the shell hands over when it spawns the thread; owned by the service.
struct ClientCoreArgs {
  std::string spki;
  std::filesystem::path data_dir;
  asio::ip::udp::endpoint homebase;
  bool relay_only = false;
  UiCommandReceiver commands;
  InputReceiver input;
  ClientEventSender events;
  qk_encode::FrameSender frames;
};

// What the enrolment is given. `status_events` is a second event sender for
// its ReriStatus reports, which it sends with try_send_event.
struct EnrollArgs {
  std::string spki;
  std::filesystem::path data_dir;
  asio::ip::udp::endpoint homebase;
  ClientEventSender status_events;
  std::shared_ptr<qk_runtime::Clock> clock;
};

// Enrols this reri with the homebase and loads the new identity (which the
// service drops at once). Runs on the service's runtime.
using EnrollDeviceFn = std::function<asio::awaitable<Outcome<void>>(EnrollArgs args)>;
// Loads the stored identity to check it, then drops it (key wiped).
using LoadIdentityFn = std::function<Result<void>(const std::filesystem::path& data_dir)>;

struct ServiceEntryPoints {
  EnrollDeviceFn enroll_device;          // when device-cert.der is missing
  LoadIdentityFn load_device_identity;   // otherwise
  HostThreadMainFn host_thread_main;     // body of "qk-host"
  StartViewerFn start_viewer;            // make_start_viewer(...) in production
  AccountRpcFn account_rpc;              // the homebase request exchange
  SettingsSaver save_settings = [](SettingsUpdate u) { return qk_client_core::save_settings(std::move(u)); };
  PasswordHasher hash_password = [](std::string pw) { return hash_unattended_password(SecretText(std::move(pw))); };
  std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock();
  ThreadSpawner spawn_thread = default_thread_spawner();
  RuntimeFactory make_runtime = default_runtime_factory();
};

// The service; completes when it stops (command channel closed, Shutdown, or a
// fatal start-up error). `pool` is the blocking pool of the runtime it runs on.
asio::awaitable<void> run_client_core(ClientCoreArgs args, ServiceEntryPoints entry, qk_runtime::BlockingPool& pool);

// The body of the "qk-client-core" thread: builds the runtime and runs the
// service on it; a runtime that cannot be built is a fatal ServiceError
// ("client runtime: ...") sent with a blocking send.
void client_core_thread_main(ClientCoreArgs args, ServiceEntryPoints entry);

// Spawns "qk-client-core" with client_core_thread_main; the error carries the
// context "spawn qk-client-core thread".
Result<void> spawn_client_core(ClientCoreArgs args, ServiceEntryPoints entry);

}  // namespace qk_client_core
