// The session beacon of one hosted session: tells the homebase every five
// seconds that the session still runs (SessionHeartbeat), and answers every
// request the homebase pushes while the session runs: TerminateSession for
// this session sets the session's stop flag; an IncomingConnect from this
// session's own viewer (it gave this connection up and connects again) is
// acknowledged and kept in `loss.returning`, marks the session lost and sets
// the stop flag; anything else is refused.
//
//   co_spawn(ex, run_session_beacon(link, session_stop, heartbeat, clock), ...);
//
// It follows the host's link from one connection to the next: while no link is
// up it sends nothing, a heartbeat that fails drops the link (HostLink::request)
// for the link keeper to establish a new one, and pushes of a link that is gone
// are not answered. It never ends the session because of a homebase failure.
// The clock must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <qk_proto/homebase.h>
#include <qk_proto/ids.h>
#include <qk_runtime/clock.h>
#include <asio/awaitable.hpp>

#include "host/host_link.h"
#include "host/host_shared.h"

namespace qk_client_core::host {

inline constexpr std::chrono::seconds HEARTBEAT_PERIOD{5};

// What every heartbeat of the session says.
struct HeartbeatData {
  qk_proto::SessionId session_id{};
  qk_proto::ReriId viewer_reri_id{};
  qk_proto::ReriId host_reri_id{};
  std::uint64_t started_at = 0;  // Unix seconds
  qk_proto::TransportKind transport = qk_proto::TransportKind::Direct;
};

// Where a session records that its viewer was lost (both may be empty).
struct SessionLoss {
  std::shared_ptr<std::atomic<bool>> lost;
  std::shared_ptr<LockedCell<std::optional<ReturningViewer>>> returning;
};

asio::awaitable<void> run_session_beacon(HostLink homebase, std::shared_ptr<std::atomic<bool>> session_stop,
                                         HeartbeatData heartbeat, qk_runtime::Clock& clock,
                                         std::chrono::nanoseconds period = HEARTBEAT_PERIOD, SessionLoss loss = {});

}  // namespace qk_client_core::host
