// The channels that carry the in-process commands (command_types.h): user
// interface to client service, service to host thread and to the running
// viewer session, the operator's consent answers, and viewer input.
#pragma once

#include <utility>

#include <qk_proto/input_event.h>
#include <qk_runtime/channel.h>

#include "qk_client_core/channels/command_types.h"

namespace qk_client_core {

// ---- channels ----------------------------------------------------------------------

using UiCommandSender = qk_runtime::Sender<UiCommand>;
using UiCommandReceiver = qk_runtime::Receiver<UiCommand>;
using InputSender = qk_runtime::Sender<qk_proto::InputEvent>;
using InputReceiver = qk_runtime::Receiver<qk_proto::InputEvent>;
using HostCommandSender = qk_runtime::Sender<HostCommand>;
using HostCommandReceiver = qk_runtime::Receiver<HostCommand>;
using ConsentReplySender = qk_runtime::Sender<ConsentDecision>;
using ConsentReplyReceiver = qk_runtime::Receiver<ConsentDecision>;
using SessionCommandSender = qk_runtime::Sender<SessionCommand>;
using SessionCommandReceiver = qk_runtime::Receiver<SessionCommand>;

// All of these are unbounded.
inline std::pair<UiCommandSender, UiCommandReceiver> ui_command_channel() {
  return qk_runtime::unbounded_channel<UiCommand>();
}
inline std::pair<InputSender, InputReceiver> input_channel() {
  return qk_runtime::unbounded_channel<qk_proto::InputEvent>();
}
inline std::pair<HostCommandSender, HostCommandReceiver> host_command_channel() {
  return qk_runtime::unbounded_channel<HostCommand>();
}
inline std::pair<ConsentReplySender, ConsentReplyReceiver> consent_reply_channel() {
  return qk_runtime::unbounded_channel<ConsentDecision>();
}
inline std::pair<SessionCommandSender, SessionCommandReceiver> session_command_channel() {
  return qk_runtime::unbounded_channel<SessionCommand>();
}

}  // namespace qk_client_core
