// A streaming stand-in for hosts built without a video pipeline: it keeps the
// session's control stream alive (ping sender and control reader) and serves
// the host commands until the viewer or the operator ends the session. It
// captures and sends no picture, so it reports no size and no statistics.
#pragma once

#include <memory>

#include <qk_runtime/clock.h>

#include "qk_client_core/host/accept_session.h"

namespace qk_client_core::host {

// True when the viewer ended the session (EndSession, its side finished or
// lost) or the operator stopped it (StopSession, after EndSession was sent to
// the viewer, or the command channel closed). While it runs, RequestNewPin
// sets pin_refresh_requested, SendFiles is answered with one TransferFinished
// "file transfer is not available", and the settings commands update the
// host's shared cells.
RunHostVideoFn builtin_host_video(std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock());

}  // namespace qk_client_core::host
