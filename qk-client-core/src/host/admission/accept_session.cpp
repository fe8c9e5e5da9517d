/*
 * Runs one incoming session as a single coroutine, each step awaiting the one before.
 * accept_session finds a path, looks up the peer's key, takes the control stream and lets
 * authorize_viewer decide; stream_session then hands that stream to the video pipeline and waits
 * for it to return. One SessionStatus is passed through the steps from Started to Ended, and
 * `signals` tells the rest of the host how far the attempt got and brings in news of a newer one.
 * Refusals come back as outcomes, and only a failure inside authorize_viewer comes back as an
 * error.
 */
#include "host/admission/accept_session.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <qk_proto/ids.h>
#include <qk_runtime/log.h>
#include <qk_transport/tls.h>

#include "channels/event_send.h"
#include "host/admission/accept_session_path.h"
#include "host/admission/authorize_viewer.h"
#include "host/admission/peer_key.h"
#include "host/streaming/streaming_session.h"
#include "qk_client_core/error.h"
#include "session/peer_wait.h"

namespace qk_client_core::host {

namespace {

using namespace std::chrono_literals;
using qk_transport::quic::BiStream;
using qk_transport::quic::Connection;

constexpr std::string_view LOG_TARGET = "qk_client_core::host";
// Fallback picture size handed to streaming.
constexpr std::uint32_t FALLBACK_WIDTH = 1280;
constexpr std::uint32_t FALLBACK_HEIGHT = 720;

asio::awaitable<void> report(SessionStatus& status, SessionStatusEvent event, ClientEventSender& events) {
  co_await report_host_session_event(status, std::move(event), events);
}

asio::awaitable<void> report_ended(SessionStatus& status, SessionEndReason reason, ClientEventSender& events) {
  SessionStatusEvent ended = SessionStatusEvent::Ended{reason};
  co_await report(status, std::move(ended), events);
}

// Phase 6: streaming until the pipeline returns, then the end of the session.
asio::awaitable<void> stream_session(AcceptSessionArgs& args, PeerPath& path, BiStream control, SessionStatus& status,
                                     qk_runtime::SteadyTime session_start, const AuthorizeResult::Accepted& accepted) {
  // Refers into `path`, which accept_session keeps alive across this whole call and has already
  // checked for a connection.
  Connection& conn = *path.connection;
  QK_LOG_INFO(LOG_TARGET, "session accepted — streaming video", {{"control", accepted.granted.control}});

  VideoPrefs prefs = args.shared.video_prefs->get();
  // A rate of 0 becomes 1 in this local copy, so the pipeline is never handed 0; the shared
  // preference keeps its value.
  if (prefs.fps == 0) prefs.fps = 1;
  // Stays empty when the operator gave consent: the idle setting applies to unattended access
  // only.
  std::optional<std::chrono::seconds> idle_lock;
  if (accepted.unattended) {
    idle_lock = args.shared.unattended->with([](const UnattendedSettings& u) { return u.idle_lock; });
  }
  // Signed, so a clock set before 1970 reads negative. It is passed on as 0 below, because casting
  // -5 would give 18446744073709551611.
  const std::int64_t unix_now = args.clock.unix_seconds();

  HostVideoArgs video{
      .control = std::move(control),
      .prefs = prefs,
      .idle_lock = idle_lock,
      .shared = args.shared,
      .fallback_width = FALLBACK_WIDTH,
      .fallback_height = FALLBACK_HEIGHT,
      .session_start = session_start,
      .session_id = args.announcement.offer.session_id,
      .viewer_reri_id = args.announcement.peer_reri_id,
      .host_reri_id = args.identity.reri_id,
      .started_at_unix_s = unix_now < 0 ? 0 : static_cast<std::uint64_t>(unix_now),
      .transport = path.label == PATH_RELAY ? qk_proto::TransportKind::Relay : qk_proto::TransportKind::Direct,
      .peer = conn,
      .homebase = args.homebase,
      .status = status,
      .events = args.events,
      .commands = args.commands,
      .data_dir = args.identity.data_dir,
  };
  // True means this side ended the session, false that the viewer did.
  Result<bool> streamed = co_await args.run_host_video(std::move(video));

  conn.close(0, "session end");
  if (!streamed) {
    const std::string text = streamed.error().chain();
    QK_LOG_WARN(LOG_TARGET, "video session error", {{"error", streamed.error()}});
    // A pipeline error is also shown as PeerEnded; its text follows in a separate notice, after
    // the Ended event.
    co_await report_ended(status, SessionEndReason::PeerEnded, args.events);
    ClientEvent notice = service_error(text, false);
    co_await send_event(args.events, std::move(notice));
  } else {
    co_await report_ended(status, *streamed ? SessionEndReason::LocalEnd : SessionEndReason::PeerEnded, args.events);
  }
  QK_LOG_INFO(LOG_TARGET, "session ended");
}

}  // namespace

// Taking `args` by value keeps it in the coroutine frame, so references into it stay valid across
// every suspension.
asio::awaitable<Result<SessionOutcome>> accept_session(AcceptSessionArgs args) {
  const auto& announcement = args.announcement;
  const auto peer = announcement.peer_reri_id;

  // Phase 1: both sides dial at the agreed instant.
  co_await sleep_until_unix_us(announcement.offer.punch_at_unix_us, args.clock);

  // Phase 2: a path to the viewer. The relay endpoint, when there is one,
  // lives in `path` until this function returns.
  AttemptSignals& signals = *args.signals;
  PeerPath path = co_await find_peer_path(args);
  // Tested before the missing connection, because a newer announcement can arrive just as a
  // connection is made; that connection is then closed, not used.
  if (signals.viewer_gone.is_set()) {
    QK_LOG_INFO(LOG_TARGET, "viewer announced a newer attempt; this one is dropped");
    if (path.connection) path.connection->close(0, "denied");
    co_return SessionOutcome::Refused;
  }
  // No Ended event is reported here, since Started has not gone out yet.
  if (!path.connection) {
    QK_LOG_INFO(LOG_TARGET, "peer never arrived (no direct or relay path)");
    co_return SessionOutcome::Refused;
  }
  QK_LOG_INFO(LOG_TARGET, "peer connected (mutual TLS verified)", {{"path", path.label}});
  Connection& conn = *path.connection;
  // One deadline covers the key lookup, the control stream and the PIN exchange. If the stream
  // opens after 7 s, 3 s remain for the PIN.
  const qk_runtime::SteadyTime proof_deadline = args.clock.now() + PIN_PROOF_WAIT;

  // Phase 3: the peer's key, looked up; a first contact's is pinned once the PIN is proved.
  const std::optional<PeerKey> key = co_await look_up_peer_key(args, conn);
  if (!key) co_return SessionOutcome::Refused;

  // Phase 4: the session becomes visible, then the viewer's control stream.
  SessionStatus status{.role = HOST_SESSION_ROLE};
  // Taken before the PIN and consent waits, so time measured from it includes them; the Unix start
  // time is read only when streaming begins.
  const qk_runtime::SteadyTime session_start = args.clock.now();
  SessionStatusEvent started = SessionStatusEvent::Started{args.viewer_name, qk_proto::format_reri_id(peer),
                                                           std::nullopt, std::to_string(peer.value)};
  co_await report(status, std::move(started), args.events);
  co_await report(status, SessionStatusEvent::Establishing{}, args.events);
  signals.started = true;
  // The start hid the banner; while attempts keep failing, it says so again.
  if (signals.failed_before >= FAILED_ATTEMPTS_NOTICE) {
    ClientEvent notice = failed_attempts_notice(signals.failed_before);
    co_await send_event(args.events, std::move(notice));
  }

  // The outer value is empty when the deadline or `viewer_gone` comes first, the inner one when
  // the connection yields no stream. Both are checked before the double dereference below.
  auto accepted_stream = co_await until_deadline_or(conn.accept_bi(), args.clock, proof_deadline, &signals.viewer_gone);
  if (!accepted_stream || !*accepted_stream) {
    conn.close(0, signals.viewer_gone.is_set() ? "denied" : "no control stream");
    co_await report_ended(status, SessionEndReason::Denied, args.events);
    co_return SessionOutcome::Refused;
  }
  BiStream control = std::move(**accepted_stream);
  // Pings and grants go ahead of video keyframes and files.
  control.send.set_priority(qk_transport::quic::StreamPriority::Urgent);

  // Phase 5: authentication and consent.
  auto authorized = co_await authorize_viewer(AuthorizeArgs{
      .connection = conn,
      .control = control,
      .status = status,
      .first_contact = key->first_contact,
      .relay_path = path.label == PATH_RELAY,
      .session = args,
      .pin_deadline = proof_deadline,
      .key_to_pin = key->first_contact ? std::optional<KeyFingerprint>(key->fingerprint) : std::nullopt,
  });
  if (!authorized) co_return std::move(authorized.error());
  // authorize_viewer has already reported Ended for a refusal, so only the outcome is passed on.
  if (!authorized->accepted) co_return authorized->outcome;

  // Phase 6: streaming, then the end. The session beacon takes the homebase's pushes from here on.
  const AuthorizeResult::Accepted accepted = *authorized->accepted;
  // Set before the await, as stream_session returns only once the session is over.
  signals.streaming.set();
  co_await stream_session(args, path, std::move(control), status, session_start, accepted);
  co_return SessionOutcome::Streamed;
}

}  // namespace qk_client_core::host
