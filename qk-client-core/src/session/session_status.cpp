/*
 * Turns each thing that happens to a session into a change of its status record plus the events
 * that tell the user interface about it. The fold updates the record first and then takes a
 * snapshot of it, so an event shows the state after the change. The reporter runs the fold to
 * completion and only then sends the results in order, suspending between them as the channel
 * requires.
 */
#include "session/session_status.h"

#include <qk_runtime/overloaded.h>
#include <qk_runtime/text_escape.h>
#include <qk_runtime/utf8.h>

#include "channels/event_send.h"

namespace qk_client_core {

std::string announced_peer_name(std::string_view raw) {
  return qk_runtime::is_valid_utf8(raw) ? qk_runtime::escape_controls(raw) : std::string("unknown");
}

namespace {

// Copies the fields out of the record, so it must be called after the handler's assignments; a
// later change does not reach an event already built.
ClientEvent state_of(const SessionStatus& s) {
  return ClientEvent::SessionState{
      s.peer_name, s.peer_id_text, s.resolution, s.role, static_cast<std::uint8_t>(s.phase), s.peer_id_decimal};
}

}  // namespace

std::vector<ClientEvent> fold_session_status(SessionStatus& status, SessionStatusEvent event) {
  using E = SessionStatusEvent;
  std::vector<ClientEvent> out;
  if (status.phase == SessionPhase::Ended) return out;

  // The handlers take mutable references because `event` is this function's own copy, which lets
  // them move strings out of it.
  std::visit(qk_runtime::Overloaded{
                 [&](E::Started& e) {
                   status.peer_name = std::move(e.peer_name);
                   status.peer_id_text = std::move(e.peer_id_text);
                   status.peer_id_decimal = std::move(e.peer_id_decimal);
                   // Assigned even when empty, so a Started without a resolution clears an earlier
                   // one.
                   status.resolution = e.resolution;
                   status.phase = SessionPhase::Started;
                   out.push_back(state_of(status));
                 },
                 [&](E::Establishing&) {
                   status.phase = SessionPhase::Establishing;
                   out.push_back(state_of(status));
                 },
                 [&](E::Authenticated&) {},
                 [&](E::Accepted&) {},
                 [&](E::Live& e) {
                   // Resumed carries no size, so the resolution stored here is what it reports
                   // again after a reconnect.
                   status.resolution = Resolution{e.width, e.height};
                   status.phase = SessionPhase::Live;
                   out.push_back(state_of(status));
                 },
                 [&](E::Stats& e) {
                   out.push_back(ClientEvent::StatsUpdated{e.stats, status.role});
                 },
                 [&](E::Reconnecting&) {
                   status.phase = SessionPhase::Reconnecting;
                   out.push_back(state_of(status));
                 },
                 [&](E::Resumed&) {
                   status.phase = SessionPhase::Live;
                   out.push_back(state_of(status));
                 },
                 [&](E::Ended& e) {
                   SessionEndReason reason = e.reason;
                   // Must be tested before the phase becomes Ended below, which would erase the
                   // evidence that the session was reconnecting.
                   if (reason == SessionEndReason::PeerEnded && status.phase == SessionPhase::Reconnecting) {
                     reason = SessionEndReason::ConnectionLost;
                   }
                   status.phase = SessionPhase::Ended;
                   out.push_back(state_of(status));
                   out.push_back(ClientEvent::SessionEnded{reason, status.role});
                 },
                 [&](E::Failed& e) {
                   status.phase = SessionPhase::Ended;
                   out.push_back(service_error(std::move(e.message), /*fatal=*/true));
                   out.push_back(state_of(status));
                   out.push_back(ClientEvent::SessionEnded{SessionEndReason::Error, status.role});
                 },
             },
             event.value);
  return out;
}

asio::awaitable<void> report_host_session_event(SessionStatus& status, SessionStatusEvent event,
                                                ClientEventSender& events) {
  if (status.phase == SessionPhase::Ended) co_return;
  // `status` already holds the new phase before the first send, so a closed channel loses events
  // but not the change to the record.
  for (auto& e : fold_session_status(status, std::move(event))) {
    if (!co_await send_event(events, std::move(e))) co_return;
  }
}

}  // namespace qk_client_core
