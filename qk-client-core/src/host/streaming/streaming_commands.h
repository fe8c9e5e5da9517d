// Host commands that change the host's settings, applied while a session
// streams: they reach the host's shared cells (so that they hold for the
// host and the next sessions), the running session keeps the copies it was
// started with except for its own control right.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>

#include "host/session_args.h"
#include "qk_client_core/channels/command_types.h"

namespace qk_client_core::host::detail {

// Applies SetHostOption, SetClipboardMode, SetFilePolicy, SetVideoPrefs,
// SetUnattendedPrefs, SetUnattendedPassword and RequestNewPin. Returns false
// for any other command (left to the caller). A new one-time-code secret is
// announced on the event channel.
asio::awaitable<bool> apply_streaming_settings(const HostVideoArgs& args, HostCommand& command);

}  // namespace qk_client_core::host::detail
