// The host side's platform pieces in one value: the clock, the capture-and-encode
// thread with the screen sources and encoders it opens, the input injector of a
// session, the clipboard sessions sync, the files-and-clipboard tasks made from
// it, and the PIN generator. production_host_environment() is the desktop's; the
// tests' stand-in (synthetic pictures, a recording injector, an in-memory
// clipboard or none) is fake_host_environment() in
// qk_client_core/testing/fake_host_environment.h.
//
//   HostOptions options;                     // the desktop's environment
//   options.env = testing::fake_host_environment(injected, clock);
//   host_thread_main(std::move(args), std::move(options));
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <qk_capture/input_injector.h>
#include <qk_encode/pipeline/capture_encode_thread.h>
#include <qk_runtime/clock.h>
#include <qk_runtime/thread.h>
#include <qk_transport/quic/connection.h>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <qk_crypto/pin.h>

#include "qk_client_core/channels/command_types.h"
#include "qk_client_core/channels/events.h"
#include "qk_client_core/channels/file_transfer_policy.h"
#include "qk_client_core/clipboard/clipboard_backend.h"
#include "qk_client_core/error.h"
#include "qk_client_core/runtime_seams.h"
#include "qk_client_core/session/locked_cell.h"

namespace qk_client_core::host {

// Starts the capture thread; the system's refusal otherwise.
using StartCaptureFn =
    std::function<Result<void>(qk_encode::pipeline::CaptureParams, qk_encode::pipeline::SharedFlag force_keyframe,
                               qk_encode::pipeline::SharedFlag session_stop, qk_encode::pipeline::VideoSendQueueSender,
                               qk_encode::pipeline::QualityReportReceiver, qk_encode::pipeline::CaptureEnvironment)>;

// The capture thread as the client core starts it, with `spawn`.
StartCaptureFn capture_thread_start(ThreadSpawner spawn = default_thread_spawner());

// Makes a new PIN.
using PinGenerator = std::function<qk_crypto::Pin()>;

// Opens the input injector of one session.
using InjectorFactory = std::function<std::unique_ptr<qk_capture::InputInjector>()>;

// Companion tasks of the files-and-clipboard side. Each runs on the host's
// executor for the session and is aborted at its end.
// The clipboard sync with the viewer, reading the live direction cell.
using ClipboardTaskFn = std::function<asio::awaitable<void>(qk_transport::quic::Connection peer,
                                                            std::shared_ptr<LockedCell<ClipboardDirection>> direction,
                                                            ClientEventSender events)>;
// The acceptor of files the viewer offers, applying the live policy.
using FileAcceptorFn =
    std::function<asio::awaitable<void>(qk_transport::quic::Connection peer, ClientEventSender events,
                                        std::shared_ptr<LockedCell<FileTransferPolicy>> policy)>;
// Sends one file to the viewer; reports its own TransferFinished.
using SendFileFn = std::function<asio::awaitable<void>(std::filesystem::path path, qk_transport::quic::Connection peer,
                                                       ClientEventSender events)>;

// The files-and-clipboard tasks of a hosted session. Each is optional: without
// one it is not started (a SendFiles is then answered "file transfer is not
// available").
struct HostTransferTasks {
  ClipboardTaskFn clipboard;
  FileAcceptorFn accept_files;
  SendFileFn send_file;
};

// The desktop's screen, grabbed one picture ahead on a thread of its own, and the usual
// encoders.
qk_encode::pipeline::CaptureEnvironment desktop_capture_environment();

// Each piece defaults to the desktop's; the host side calls what it is given
// as it stands.
struct HostEnvironment {
  std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock();
  // Starts "qk-host-capture", which opens the sources and encoders of `capture`
  // (by default the desktop's screen, grabbed on "qk-host-grab", and the usual encoders).
  StartCaptureFn start_capture = capture_thread_start();
  qk_encode::pipeline::CaptureEnvironment capture = desktop_capture_environment();
  InjectorFactory make_injector = [] { return qk_capture::open_desktop_injector(); };  // one per session
  // The clipboard sessions sync. When set, host_thread_main makes `transfers`
  // from it with its runtime's blocking pool; null: sessions run the tasks
  // `transfers` holds as given (none by default).
  std::shared_ptr<clipboard::ClipboardBackend> clipboard = clipboard::desktop_clipboard();
  HostTransferTasks transfers;
  // Makes each new PIN of the host.
  PinGenerator generate_pin = [] { return qk_crypto::generate_pin(); };
};

// The desktop's pieces (the defaults above): the real clock, the capture thread
// on the desktop's screen, the desktop's injector and clipboard.
inline HostEnvironment production_host_environment() { return HostEnvironment{}; }

// Clipboard sync on `clipboard`, the file acceptor and file sending, all with
// `pool` (the host runtime's blocking pool, which must outlive every session
// that runs them) and `clock`.
HostTransferTasks host_transfer_tasks(qk_runtime::BlockingPool& pool,
                                      std::shared_ptr<clipboard::ClipboardBackend> clipboard,
                                      std::shared_ptr<qk_runtime::Clock> clock);

}  // namespace qk_client_core::host
