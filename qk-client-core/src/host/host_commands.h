// How a host command from the client service changes the host: one function
// applies the commands that write the host's shared settings, the same way
// whether no session runs, a session is being set up or one streams. What the
// remaining commands mean depends on that state, so they go back to the caller.
//
//   HostCommandTarget target{.shared = shared, .events = events, .data_dir = dir};
//   switch (co_await apply_host_command(command, target)) {
//     case HostCommandRest::Applied: break;
//     case HostCommandRest::RequestNewPin: ...  // rotate now, or flag it for later
//     case HostCommandRest::StopSession: ...    // end the session, if any
//     case HostCommandRest::SendFiles: ...      // send, or refuse without a session
//   }
//
// Runs on the host thread; the cells are shared with the session that runs.
#pragma once

#include <cstdint>
#include <filesystem>

#include <asio/awaitable.hpp>

#include "host/host_shared.h"
#include "qk_client_core/channels/commands.h"
#include "qk_client_core/channels/events.h"

namespace qk_client_core::host {

// What a command left to its caller once apply_host_command returned.
enum class HostCommandRest : std::uint8_t {
  Applied,        // a settings command: the shared cells hold its values now
  RequestNewPin,  // the caller rotates the PIN or sets pin_refresh_requested
  StopSession,    // the caller ends the running session, if there is one
  SendFiles,      // the caller sends the files or answers that it cannot
};

// Where settings commands land. Everything referred to outlives the call.
struct HostCommandTarget {
  const HostShared& shared;
  ClientEventSender& events;              // the one-time-code enrolment is shown through it
  const std::filesystem::path& data_dir;  // where the one-time-code secret is kept
};

// SetHostOption, SetClipboardMode, SetFilePolicy, SetVideoPrefs,
// SetUnattendedPrefs (loading or creating the code secret and showing a new
// one's enrolment) and SetUnattendedPassword are applied to the shared cells;
// the other commands are left untouched for the caller (their policy or path
// is still in `command`).
asio::awaitable<HostCommandRest> apply_host_command(HostCommand& command, const HostCommandTarget& target);

// The answer to SendFiles when no session streams: one TransferFinished with
// the error "no active session".
asio::awaitable<void> refuse_files_without_session(ClientEventSender& events);

}  // namespace qk_client_core::host
