/*
 * Supplies the function objects through which a viewer session reaches the clipboard, file
 * transfers and the video decoder. What a callable needs for its whole life, such as the clipboard
 * backend, the clock or the thread spawner, is captured when it is built. What belongs to one
 * call, such as a stream, an event sender or the blocking pool, arrives as an argument. Streams,
 * paths and senders are moved on into the task, while the pool goes by reference or pointer and so
 * has to outlast it.
 */
#include "qk_client_core/viewer/viewer_environment.h"

#include <utility>

#include "clipboard/clipboard_sync.h"
#include "qk_client_core/transfer/file_receive.h"
#include "qk_client_core/transfer/file_send.h"
#include "threads.h"

namespace qk_client_core::viewer {

ViewerTransferTasks viewer_transfer_tasks(std::shared_ptr<clipboard::ClipboardBackend> clipboard,
                                          std::shared_ptr<qk_runtime::Clock> clock) {
  ViewerTransferTasks tasks;
  tasks.run_clipboard_sync = [clipboard = std::move(clipboard)](
                                 qk_transport::quic::BiStream stream,
                                 std::shared_ptr<clipboard::ClipboardDirectionCell> direction, ClientEventSender events,
                                 qk_runtime::BlockingPool& pool) {
    // The lambda is not mutable, so the captured backend is copied into the runtime, not moved
    // out: the same callable can run again for a later clipboard stream.
    return clipboard::run_clipboard_sync(std::move(stream), std::move(direction), std::move(events), true,
                                         clipboard::ClipboardRuntime{clipboard, &pool});
  };
  tasks.receive_file = [clock = std::move(clock)](qk_transport::quic::BiStream stream, FileTransferPolicy policy,
                                                  std::filesystem::path downloads, ClientEventSender events,
                                                  qk_runtime::BlockingPool& pool) {
    return transfer::receive_file(std::move(stream), std::move(policy), std::move(downloads), std::move(events), pool,
                                  clock);
  };
  tasks.refuse_busy_transfer = [](qk_transport::quic::BiStream stream) {
    return transfer::refuse_busy_transfer(std::move(stream));
  };
  tasks.send_file = [](std::filesystem::path path, qk_transport::quic::Connection connection, ClientEventSender events,
                       qk_runtime::BlockingPool& pool) {
    return transfer::send_file(std::move(connection), std::move(path), std::move(events), pool);
  };
  // The folder is looked up at the time of the call, not when the tasks are built.
  tasks.downloads_dir = [] { return transfer::destination_folder(); };
  return tasks;
}

DecoderFactory openh264_decoder_factory() {
  return []() -> tl::expected<std::unique_ptr<qk_encode::VideoDecoder>, qk_encode::CodecError> {
    auto decoder = qk_encode::OpenH264Decoder::create();
    if (!decoder) return tl::unexpected(std::move(decoder.error()));
    return std::unique_ptr<qk_encode::VideoDecoder>(std::move(*decoder));
  };
}

StartDecodeFn decode_thread_start(ThreadSpawner spawn) {
  return [spawn = std::move(spawn)](std::unique_ptr<qk_encode::VideoDecoder> decoder,
                                    qk_encode::pipeline::DecodeQueueReceiver units, qk_encode::FrameSender frames,
                                    std::shared_ptr<qk_encode::pipeline::DecodeSignals> signals,
                                    qk_encode::pipeline::SpentUnitSender spent) {
    // `spawn` is passed on without a move, so one start function can serve several runs of the
    // session loop.
    return threads::start_decode_thread(spawn, std::move(decoder), std::move(units), std::move(frames),
                                        std::move(signals), std::move(spent));
  };
}

ViewerEnvironment production_viewer_environment() {
  ViewerEnvironment env;
  env.transfers = viewer_transfer_tasks(clipboard::desktop_clipboard());
  return env;
}

}  // namespace qk_client_core::viewer
