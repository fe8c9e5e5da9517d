/*
 * Fills the callback slots through which host and viewer sessions reach the clipboard and file
 * transfer code. Each callback is a thin adapter: it joins what the session passes per call
 * (connection or stream, event sender, policy) with what was captured at setup, and hands back the
 * callee's result. The two sides differ in the blocking pool: host callbacks keep a pointer to one
 * pool, while the viewer's callbacks that need a pool get it with each call.
 */
#include "qk_client_core/transfer/session_transfers.h"

#include <utility>

#include "qk_client_core/clipboard/clipboard_sync.h"
#include "qk_client_core/transfer/file_receive.h"
#include "qk_client_core/transfer/file_send.h"

namespace qk_client_core::transfer {

void add_host_transfer_tasks(host::HostVideoOptions& options, qk_runtime::BlockingPool& pool,
                             std::shared_ptr<clipboard::ClipboardBackend> clipboard) {
  // The callbacks copy this address, not the pool, so the pool must outlive `options`, every copy
  // of these callbacks and the work they start.
  qk_runtime::BlockingPool* shared_pool = &pool;
  options.clipboard = [clipboard = std::move(clipboard), shared_pool](
                          qk_transport::quic::Connection peer,
                          std::shared_ptr<clipboard::ClipboardDirectionCell> direction, ClientEventSender events) {
    // The capture is copied, not moved, so the callback can run again with the same backend.
    // Before `::` the name means the namespace, inside the braces the captured pointer.
    return clipboard::run_host_clipboard(std::move(peer), std::move(direction), std::move(events),
                                         clipboard::ClipboardRuntime{clipboard, shared_pool});
  };
  // The clock is copied out of `options` here, so it must be set before this call; replacing
  // `options.clock` later does not reach this callback.
  options.accept_files = [shared_pool, clock = options.clock](qk_transport::quic::Connection peer,
                                                              ClientEventSender events,
                                                              std::shared_ptr<FilePolicyCell> policy) {
    // The policy goes before the events here, the reverse of the callback's own parameter order.
    return accept_host_file_streams(std::move(peer), std::move(policy), std::move(events), *shared_pool, clock);
  };
  options.send_file = [shared_pool](std::filesystem::path path, qk_transport::quic::Connection peer,
                                    ClientEventSender events) {
    return send_file(std::move(peer), std::move(path), std::move(events), *shared_pool);
  };
}

viewer::ViewerTransferTasks viewer_transfer_tasks(std::shared_ptr<clipboard::ClipboardBackend> clipboard,
                                                  std::shared_ptr<qk_runtime::Clock> clock) {
  viewer::ViewerTransferTasks tasks;
  tasks.run_clipboard_sync = [clipboard = std::move(clipboard)](
                                 qk_transport::quic::BiStream stream,
                                 std::shared_ptr<clipboard::ClipboardDirectionCell> direction, ClientEventSender events,
                                 qk_runtime::BlockingPool& pool) {
    return clipboard::run_clipboard_sync(std::move(stream), std::move(direction), std::move(events), true,
                                         clipboard::ClipboardRuntime{clipboard, &pool});
  };
  tasks.receive_file = [clock = std::move(clock)](qk_transport::quic::BiStream stream, FileTransferPolicy policy,
                                                  std::filesystem::path downloads, ClientEventSender events,
                                                  qk_runtime::BlockingPool& pool) {
    // `clock` is passed as a copy or reference and never moved, since later files use the same
    // capture.
    return receive_file(std::move(stream), std::move(policy), std::move(downloads), std::move(events), pool, clock);
  };
  tasks.refuse_busy_transfer = [](qk_transport::quic::BiStream stream) {
    return refuse_busy_transfer(std::move(stream));
  };
  tasks.send_file = [](std::filesystem::path path, qk_transport::quic::Connection connection, ClientEventSender events,
                       qk_runtime::BlockingPool& pool) {
    return send_file(std::move(connection), std::move(path), std::move(events), pool);
  };
  // The folder is looked up at each call, not once when the tasks are built.
  tasks.downloads_dir = [] { return destination_folder(); };
  return tasks;
}

}  // namespace qk_client_core::transfer
