// The streaming part of one accepted host session: the capture-and-encode
// thread, the session's helper tasks, keyframes on a stream of their own and
// other frames as datagrams, the host's commands while the session runs, the
// once-a-second statistics with the idle lock and the viewer's liveness, and
// an ordered teardown.
//
//   RunHostVideoFn fn = host_video(production_host_environment());  // as the program runs
//   ...
//   // A test: synthetic pictures, every third datagram withheld, a short liveness.
//   HostVideoOptions o{.force_synthetic = true, .drop_every_nth = 3, .liveness_timeout = 2s};
//   RunHostVideoFn fn = host_video(testing::fake_host_environment(injected, clock), std::move(o));
//
// The result is true when the session was ended on this side (StopSession,
// the command channel closed, the UI's event channel closed, the idle lock),
// false when it ended otherwise (the viewer, the homebase, liveness, the
// capture thread), or an error for the start-up and keyframe failures. When
// the connection to the viewer was lost under both sides (the viewer fell
// silent, the connection failed, or the viewer announced a new session) the
// pipeline also sets the host's `session_lost` cell.
//
// Keyframes leave one at a time: the next is written once the viewer has
// acknowledged the one before, and a keyframe still waiting when a newer one
// is encoded is replaced by it, so a stale picture never queues ahead of the
// session's other traffic. The viewer counts as heard on every control
// message and every input event that arrives from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <qk_capture/input_injector.h>
#include <qk_encode/pipeline/capture_encode_thread.h>
#include <qk_runtime/clock.h>
#include <qk_transport/quic/connection.h>
#include <asio/awaitable.hpp>

#include "host/host_shared.h"
#include "host/session_args.h"
#include "host/streaming/host_input.h"
#include "host/streaming/session_beacon.h"
#include "qk_client_core/channels/events.h"
#include "qk_client_core/error.h"
#include "qk_client_core/host/host_environment.h"

namespace qk_client_core::host {

// How a session streams; the running program keeps these defaults, tests
// shorten the waits or withhold datagrams.
struct HostVideoOptions {
  bool force_synthetic = false;      // the synthetic source in place of the desktop
  std::uint32_t drop_every_nth = 0;  // withhold every Nth datagram; 0 off
  std::chrono::nanoseconds start_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds liveness_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds stats_period = std::chrono::seconds(1);
  std::chrono::nanoseconds heartbeat_period = HEARTBEAT_PERIOD;
};

// One session on the pieces of `env` (its clock, capture thread, injector and
// files-and-clipboard tasks).
asio::awaitable<Result<bool>> run_host_video(HostVideoArgs args, HostEnvironment env, HostVideoOptions options);

// run_host_video bound to `env` and `options`.
RunHostVideoFn host_video(HostEnvironment env, HostVideoOptions options = {});

}  // namespace qk_client_core::host
