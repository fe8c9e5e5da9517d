// The files-and-clipboard tasks of a viewer session: file sending, file
// receiving and clipboard sync on the given clipboard.
//
//   // When the environment is built:
//   ViewerSessionOptions options{.transfers = viewer_transfer_tasks(clipboard::desktop_clipboard())};
#pragma once

#include <memory>

#include <qk_runtime/clock.h>

#include "qk_client_core/clipboard/clipboard_backend.h"
#include "viewer/viewer_session.h"

namespace qk_client_core::viewer {

// The viewer session's tasks; each is handed the session runtime's pool.
// Received files go to destination_folder(); a stalled receive is timed on
// `clock`.
ViewerTransferTasks viewer_transfer_tasks(std::shared_ptr<clipboard::ClipboardBackend> clipboard,
                                          std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock());

}  // namespace qk_client_core::viewer
