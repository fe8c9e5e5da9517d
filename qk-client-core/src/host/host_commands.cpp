/*
 * Sorts a host command by its type: settings are written to the shared cells at once, and the
 * three commands whose meaning depends on the session's state are handed back by name. The cells
 * are shared, so a running session and the next one read the same values.
 */
#include "host/host_commands.h"

#include <string>
#include <utility>

#include "channels/event_send.h"
#include "host/unattended_prefs.h"

namespace qk_client_core::host {

asio::awaitable<HostCommandRest> apply_host_command(HostCommand& command, const HostCommandTarget& target) {
  const HostShared& shared = target.shared;
  if (auto* option = command.get_if<HostCommand::SetHostOption>()) {
    shared.control_allowed->store(option->value);
  } else if (auto* clipboard = command.get_if<HostCommand::SetClipboardMode>()) {
    shared.clipboard_direction->set(clipboard->mode);
  } else if (auto* policy = command.get_if<HostCommand::SetFilePolicy>()) {
    // The policy is moved out, as is the password hash below, so a command must be applied only
    // once.
    shared.file_policy->set(std::move(policy->policy));
  } else if (auto* video = command.get_if<HostCommand::SetVideoPrefs>()) {
    shared.video_prefs->set(video->prefs);
  } else if (auto* prefs = command.get_if<HostCommand::SetUnattendedPrefs>()) {
    // An event comes back only when there is an enrolment to show; otherwise the change is silent.
    auto enrollment = apply_unattended_prefs(*shared.unattended, *prefs, target.data_dir);
    if (enrollment) {
      ClientEvent shown = std::move(*enrollment);
      co_await send_event(target.events, std::move(shown));
    }
  } else if (auto* password = command.get_if<HostCommand::SetUnattendedPassword>()) {
    // Replaced under the same lock the credential check takes, so a viewer is checked against the
    // old hash or the new one, never a mix.
    shared.unattended->with([&](UnattendedSettings& u) { u.password_phc = std::move(password->phc); });
  } else if (command.is<HostCommand::RequestNewPin>()) {
    co_return HostCommandRest::RequestNewPin;
  } else if (command.is<HostCommand::StopSession>()) {
    co_return HostCommandRest::StopSession;
  } else if (command.is<HostCommand::SendFiles>()) {
    co_return HostCommandRest::SendFiles;
  }
  co_return HostCommandRest::Applied;
}

asio::awaitable<void> refuse_files_without_session(ClientEventSender& events) {
  ClientEvent finished = ClientEvent::TransferFinished{std::string("no active session")};
  co_await send_event(events, std::move(finished));
}

}  // namespace qk_client_core::host
