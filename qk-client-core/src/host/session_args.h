// What one incoming session is given and how it ends: the arguments of
// accept_session and of the streaming it hands an accepted session to, shared
// by the steps of the session (the path to the viewer, the authorisation, the
// streaming) so that none of them depends on the session as a whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <qk_proto/homebase.h>
#include <qk_proto/ids.h>
#include <qk_runtime/clock.h>
#include <qk_runtime/select.h>
#include <qk_transport/quic/connection.h>
#include <qk_transport/quic/endpoint.h>
#include <qk_transport/quic/stream.h>
#include <asio/awaitable.hpp>

#include "host/host_link.h"
#include "host/host_shared.h"
#include "host/pin_rotation.h"
#include "qk_client_core/channels/commands.h"
#include "qk_client_core/channels/events.h"
#include "qk_client_core/error.h"
#include "qk_client_core/identity/identity.h"
#include "session/session_status.h"

namespace qk_runtime {
class BlockingPool;
}  // namespace qk_runtime

namespace qk_client_core::host {

// How an incoming session attempt ended, when it did not fail with an error.
enum class SessionOutcome : std::uint8_t {
  Streamed = 0,          // accepted; the streaming ran and returned (also with an error)
  PinFailed = 1,         // the PIN exchange failed
  UnattendedFailed = 2,  // unattended credentials were asked for and refused
  Refused = 3,           // any other ending before streaming
};

// What the streaming of one accepted session is given.
struct HostVideoArgs {
  qk_transport::quic::BiStream control;           // the control stream, both halves
  VideoPrefs prefs;                               // copied at acceptance; fps at least 1
  std::optional<std::chrono::seconds> idle_lock;  // unattended sessions only
  // The host's shared settings: the session reads its capabilities from them
  // (remote control while control_allowed is non-zero, as its admission set it; the
  // clipboard direction, the file policy) and applies the host commands it receives
  // to them with apply_host_command, so that the settings outlive the session.
  HostShared shared;
  std::uint32_t fallback_width = 1280;
  std::uint32_t fallback_height = 720;
  qk_runtime::SteadyTime session_start{};
  qk_proto::SessionId session_id{};
  qk_proto::ReriId viewer_reri_id{};
  qk_proto::ReriId host_reri_id{};
  std::uint64_t started_at_unix_s = 0;
  qk_proto::TransportKind transport = qk_proto::TransportKind::Direct;
  qk_transport::quic::Connection peer;
  HostLink homebase;          // whichever link is up while the session runs
  SessionStatus& status;      // the session's record, reported through
  ClientEventSender& events;  // report_host_session_event with these
  HostCommandReceiver& commands;
  std::filesystem::path data_dir;  // where the one-time-code secret is kept
};

// The streaming pipeline of one accepted session: true or false when the
// session is over (ended reason 0 or 1), or an error.
using RunHostVideoFn = std::function<asio::awaitable<Result<bool>>(HostVideoArgs args)>;

// Failed attempts in a row (viewers that connected but did not prove the
// PIN, and refused unattended proofs) after which the host's user is told, so
// that NEW PIN is at hand: two who know the PIN and take turns stalling keep
// everyone else out, and only a new PIN stops them.
inline constexpr std::uint32_t FAILED_ATTEMPTS_NOTICE = 3;

// The notice of `failed` attempts in a row (a non-fatal ServiceError: the banner).
inline ClientEvent failed_attempts_notice(std::uint32_t failed) {
  return service_error(std::to_string(failed) +
                           " connection attempts to this reri have failed in a row. If you are not expecting anyone, "
                           "press NEW PIN.",
                       /*fatal=*/false);
}

// What the host loop and one session attempt tell each other while it runs.
struct AttemptSignals {
  // Set by the loop: the viewer announced a newer attempt, so nobody waits on
  // this one any more; every wait of the attempt ends on it.
  qk_runtime::Event viewer_gone;
  // Set by the session as it starts streaming: from then on the session
  // beacon takes the homebase's pushes, not the loop.
  qk_runtime::Event streaming;
  // Set by the session: the viewer's dial was taken and the session reported
  // its start; and, later, the viewer proved the PIN.
  bool started = false;
  bool pin_verified = false;
  // Failed attempts in a row before this one. From FAILED_ATTEMPTS_NOTICE on
  // the session repeats the notice once it has reported its start, which hides
  // the banner.
  std::uint32_t failed_before = 0;
};

// What accept_session is lent by the host loop; everything referred to
// outlives the call.
struct AcceptSessionArgs {
  qk_transport::quic::Endpoint& endpoint;  // the host endpoint: the direct path
  HostLink homebase;                       // the homebase link, up or down
  const DeviceIdentity& identity;
  qk_proto::RendezvousReady announcement;  // its peer_name is not used
  std::string viewer_name;                 // the announced name
  PinState& pin;
  HostShared shared;  // clones of the host's shared cells
  ClientEventSender& events;
  ConsentReplyReceiver& consent;
  HostCommandReceiver& commands;
  RunHostVideoFn run_host_video;  // the streaming pipeline
  qk_runtime::Clock& clock;       // waits of the session (10 s, 30 s, 100 ms ...)
  // For the file work of the session's checks (the pinned desk keys); none: inline.
  qk_runtime::BlockingPool* blocking_pool = nullptr;
  std::shared_ptr<AttemptSignals> signals = std::make_shared<AttemptSignals>();
};

// The host loop reaches sessions through this, so tests can stand in for them.
using AcceptSessionFn = std::function<asio::awaitable<Result<SessionOutcome>>(AcceptSessionArgs args)>;

}  // namespace qk_client_core::host
