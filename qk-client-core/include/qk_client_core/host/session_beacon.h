// The session beacon of one hosted session: tells the homebase every five
// seconds that the session still runs (SessionHeartbeat), and answers every
// request the homebase pushes while the session runs: TerminateSession for
// this session sets the session's stop flag; anything else is refused.
//
//   co_spawn(ex, run_session_beacon(homebase, session_stop, heartbeat, clock), ...);
//
// It never ends the session because of a homebase failure: a failed heartbeat
// or a lost link only stop the beacon. The clock must outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <qk_proto/homebase.h>
#include <qk_proto/ids.h>
#include <qk_runtime/clock.h>
#include <qk_transport/quic/connection.h>
#include <asio/awaitable.hpp>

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

asio::awaitable<void> run_session_beacon(qk_transport::quic::Connection homebase,
                                         std::shared_ptr<std::atomic<bool>> session_stop, HeartbeatData heartbeat,
                                         qk_runtime::Clock& clock, std::chrono::nanoseconds period = HEARTBEAT_PERIOD);

}  // namespace qk_client_core::host
