// The viewer side's platform pieces in one value: the clock, the decoder and the start of the
// decode thread it runs on, and the files-and-clipboard tasks with the folder received files go
// to. production_viewer_environment() is the desktop's; the tests' stand-in (the test's clock,
// an in-memory clipboard or none, a folder of their own) is fake_viewer_environment() in
// qk_client_core/testing/fake_viewer_environment.h.
//
//   viewer::ViewerSessionOptions options;
//   options.env = viewer::production_viewer_environment();
//   StartViewerFn start = make_start_viewer(viewer::viewer_session_body(std::move(options)));
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <qk_encode/decoded_frame.h>
#include <qk_encode/error.h>
#include <qk_encode/pipeline/decode_thread.h>
#include <qk_encode/video_decoder.h>
#include <qk_proto/control.h>
#include <qk_runtime/clock.h>
#include <qk_runtime/thread.h>
#include <qk_transport/quic/connection.h>
#include <qk_transport/quic/stream.h>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "qk_client_core/channels/events.h"
#include "qk_client_core/channels/file_transfer_policy.h"
#include "qk_client_core/clipboard/clipboard_backend.h"
#include "qk_client_core/error.h"
#include "qk_client_core/runtime_seams.h"
#include "qk_client_core/session/locked_cell.h"

namespace qk_client_core::viewer {

using ClipboardDirectionCell = LockedCell<qk_proto::ClipboardDirection>;

// The files-and-clipboard tasks a session starts on the streams the host opens
// and for the user's files (viewer_transfer_tasks() in the running program).
// Each is optional: without one, a clipboard stream is dropped, a file stream is
// dropped (the sender sees it end) and a file to send is answered with
// TransferFinished "file transfer is not available". `pool` is the blocking pool
// of the session's runtime, which outlives the tasks.
struct ViewerTransferTasks {
  // The session's clipboard stream (both halves), the granted direction, the
  // event sender; is_viewer is always true here.
  std::function<asio::awaitable<void>(qk_transport::quic::BiStream stream,
                                      std::shared_ptr<ClipboardDirectionCell> direction, ClientEventSender events,
                                      qk_runtime::BlockingPool& pool)>
      run_clipboard_sync;
  // One incoming file stream under a copy of the policy in force.
  std::function<asio::awaitable<void>(qk_transport::quic::BiStream stream, FileTransferPolicy policy,
                                      std::filesystem::path downloads, ClientEventSender events,
                                      qk_runtime::BlockingPool& pool)>
      receive_file;
  // A file stream that arrives while a receive runs.
  std::function<asio::awaitable<void>(qk_transport::quic::BiStream stream)> refuse_busy_transfer;
  // Sends one file to the host.
  std::function<asio::awaitable<void>(std::filesystem::path path, qk_transport::quic::Connection connection,
                                      ClientEventSender events, qk_runtime::BlockingPool& pool)>
      send_file;
  // Where received files go; looked up once per run of the session loop.
  std::function<std::filesystem::path()> downloads_dir;
};

// The viewer session's tasks on `clipboard`; each is handed the session runtime's pool.
// Received files go to destination_folder(); a stalled receive is timed on `clock`.
ViewerTransferTasks viewer_transfer_tasks(std::shared_ptr<clipboard::ClipboardBackend> clipboard,
                                          std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock());

// Makes the decoder of one run of the session loop.
using DecoderFactory = std::function<tl::expected<std::unique_ptr<qk_encode::VideoDecoder>, qk_encode::CodecError>()>;
// Starts the decode thread running decode_thread_main on what it is given; the system's
// refusal otherwise.
using StartDecodeFn = std::function<Result<void>(
    std::unique_ptr<qk_encode::VideoDecoder> decoder, qk_encode::pipeline::DecodeQueueReceiver units,
    qk_encode::FrameSender frames, std::shared_ptr<qk_encode::pipeline::DecodeSignals> signals,
    qk_encode::pipeline::SpentUnitSender spent)>;

// OpenH264's decoder.
DecoderFactory openh264_decoder_factory();
// "qk-decode", started where the client core starts its threads, with `spawn`.
StartDecodeFn decode_thread_start(ThreadSpawner spawn = default_thread_spawner());

// Each piece defaults to the desktop's but the transfers (none); the viewer side calls what it
// is given as it stands.
struct ViewerEnvironment {
  std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock();
  DecoderFactory make_decoder = openh264_decoder_factory();
  StartDecodeFn start_decode = decode_thread_start();
  ViewerTransferTasks transfers;
};

// The desktop's pieces: the defaults above, with the tasks on the desktop's clipboard.
ViewerEnvironment production_viewer_environment();

}  // namespace qk_client_core::viewer
