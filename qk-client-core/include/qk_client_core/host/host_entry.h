// The seam between the client service and the host side: what the service
// moves into the "qk-host" thread, and the thread body that receives it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <asio/ip/udp.hpp>

#include "qk_client_core/channels/commands.h"
#include "qk_client_core/channels/events.h"
#include "qk_client_core/homebase/homebase_connection_slot.h"
#include "qk_client_core/runtime_seams.h"
#include "qk_client_core/settings/deployment_config.h"

namespace qk_client_core {

struct HostThreadArgs {
  DeploymentConfig deployment;
  ClientEventSender events;
  ConsentReplyReceiver consent;  // operator answers, queued until a consent wait takes them
  HostCommandReceiver commands;  // closes when the client service stops
  std::shared_ptr<HomebaseConnectionSlot> homebase_slot;
  RuntimeFactory make_runtime = default_runtime_factory();  // the thread's runtime: the service's factory
};

// The body of the "qk-host" thread: builds its own runtime and runs the host
// side until its command channel closes. Runs on the new thread; owns `args`.
using HostThreadMainFn = std::function<void(HostThreadArgs args)>;

}  // namespace qk_client_core
