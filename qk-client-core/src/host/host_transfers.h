// The files-and-clipboard tasks of a hosted session: file sending, the file
// acceptor with its receives, and clipboard sync on the given clipboard.
//
//   // The host thread, once its runtime exists:
//   HostVideoOptions streaming{.clock = clock};
//   add_host_transfer_tasks(streaming, runtime.blocking_pool(), clipboard::desktop_clipboard());
#pragma once

#include <memory>

#include <qk_runtime/thread.h>

#include "host/host_video.h"
#include "qk_client_core/clipboard/clipboard_backend.h"

namespace qk_client_core::host {

// Fills the hosted session's clipboard, file-acceptor and send-file tasks.
// `pool` is the host runtime's blocking pool and must outlive every session
// run with these options.
void add_host_transfer_tasks(HostVideoOptions& options, qk_runtime::BlockingPool& pool,
                             std::shared_ptr<clipboard::ClipboardBackend> clipboard);

}  // namespace qk_client_core::host
