// The channels of the client core that carry events and notices (the values
// are in event_types.h).
//
// The ClientEventChannel is bounded to 256. Senders on a running runtime use
// `send_event` (waits for room; in event_send.h, so that the plain users of
// these channels do not parse the coroutine machinery); the enrolment's status reports use
// `try_send_event` (dropped when full); a thread without a running runtime uses
// `send_event_blocking`. Every one of them drops the event silently once the
// receiving end is gone.
#pragma once

#include <cstddef>
#include <utility>

#include <qk_proto/ids.h>
#include <qk_runtime/channel.h>

#include "qk_client_core/channels/event_types.h"

namespace qk_client_core {

// ---- channels ----------------------------------------------------------------------

inline constexpr std::size_t CLIENT_EVENT_CAPACITY = 256;

using ClientEventSender = qk_runtime::Sender<ClientEvent>;
using ClientEventReceiver = qk_runtime::Receiver<ClientEvent>;

inline std::pair<ClientEventSender, ClientEventReceiver> client_event_channel() {
  return qk_runtime::bounded_channel<ClientEvent>(CLIENT_EVENT_CAPACITY);
}

// The empty notice a viewer session's thread sends once when it ends.
struct SessionEndedNotice {};
using SessionEndedSender = qk_runtime::Sender<SessionEndedNotice>;
using SessionEndedReceiver = qk_runtime::Receiver<SessionEndedNotice>;
inline std::pair<SessionEndedSender, SessionEndedReceiver> session_ended_channel() {
  return qk_runtime::unbounded_channel<SessionEndedNotice>();
}

// The host's reri id, sent once by a viewer session that has connected.
using PeerConnectedSender = qk_runtime::Sender<qk_proto::ReriId>;
using PeerConnectedReceiver = qk_runtime::Receiver<qk_proto::ReriId>;
inline std::pair<PeerConnectedSender, PeerConnectedReceiver> peer_connected_channel() {
  return qk_runtime::unbounded_channel<qk_proto::ReriId>();
}

// Gives up at once when the channel is full or closed.
bool try_send_event(ClientEventSender& events, ClientEvent event);
// For a thread without a running runtime.
bool send_event_blocking(ClientEventSender& events, ClientEvent event);

}  // namespace qk_client_core
