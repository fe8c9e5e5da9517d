// The files-and-clipboard tasks as a running session starts them, for both
// roles: file sending, the file acceptor with its receives, and clipboard sync
// on the given clipboard.
//
//   // The host thread, once its runtime exists:
//   HostVideoOptions streaming{.clock = clock};
//   add_host_transfer_tasks(streaming, runtime.blocking_pool(), clipboard::desktop_clipboard());
//
//   // The viewer side, when the environment is built:
//   ViewerSessionOptions options{.transfers = viewer_transfer_tasks(clipboard::desktop_clipboard())};
#pragma once

#include <memory>

#include <qk_runtime/clock.h>
#include <qk_runtime/thread.h>

#include "qk_client_core/clipboard/clipboard_backend.h"
#include "qk_client_core/host/host_video.h"
#include "qk_client_core/viewer/viewer_session.h"

namespace qk_client_core::transfer {

// Fills the hosted session's clipboard, file-acceptor and send-file tasks.
// `pool` is the host runtime's blocking pool and must outlive every session
// run with these options.
void add_host_transfer_tasks(host::HostVideoOptions& options, qk_runtime::BlockingPool& pool,
                             std::shared_ptr<clipboard::ClipboardBackend> clipboard);

// The viewer session's tasks; each is handed the session runtime's pool.
// Received files go to destination_folder(); a stalled receive is timed on
// `clock`.
viewer::ViewerTransferTasks viewer_transfer_tasks(std::shared_ptr<clipboard::ClipboardBackend> clipboard,
                                                  std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock());

}  // namespace qk_client_core::transfer
