// Everything the client core depends on outside its own logic, in one value: the
// collaborators the service calls (enrolment and the identity check, the body of the
// host thread, the start of a viewer session, the homebase request exchange, the
// settings writer, the password hasher), the clock, and the thread spawner and
// runtime factory that every long-lived thread of the client core ("qk-client-core",
// "qk-host", each "qk-viewer") is started and run with. production_environment()
// fills it as the program runs; the tests' TestEnvironment
// (qk_client_core/testing/test_environment.h) fills it with fakes.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <qk_runtime/clock.h>
#include <asio/awaitable.hpp>

#include "qk_client_core/account/account.h"
#include "qk_client_core/channels/events.h"
#include "qk_client_core/enroll/enroll.h"
#include "qk_client_core/error.h"
#include "qk_client_core/host/host_entry.h"
#include "qk_client_core/runtime_seams.h"
#include "qk_client_core/settings/config.h"
#include "qk_client_core/settings/deployment_config.h"
#include "qk_client_core/unattended_password.h"
#include "qk_client_core/viewer/viewer_thread.h"

namespace qk_client_core {

// The service calls what it is given as it stands: the defaults below are the only ones, and
// a field left empty is not filled in later.
struct ClientEnvironment {
  EnrollDeviceFn enroll_device;         // when device-cert.der is missing
  LoadIdentityFn load_device_identity;  // otherwise
  HostThreadMainFn host_thread_main;    // body of "qk-host"
  StartViewerFn start_viewer;           // make_start_viewer(...) in production
  AccountRpcFn account_rpc;             // the homebase request exchange
  SettingsSaver save_settings = [](SettingsUpdate u) { return qk_client_core::save_settings(std::move(u)); };
  PasswordHasher hash_password = [](std::string pw) { return hash_unattended_password(SecretText(std::move(pw))); };
  std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock();
  ThreadSpawner spawn_thread = default_thread_spawner();
  RuntimeFactory make_runtime = default_runtime_factory();
};

// The environment as the program runs: enrolment and the identity check, the real
// host thread, viewer sessions on their own threads, and account requests over the
// host's homebase connection.
ClientEnvironment production_environment();

}  // namespace qk_client_core
