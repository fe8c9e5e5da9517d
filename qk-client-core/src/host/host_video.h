// The streaming part of one accepted host session: the capture-and-encode
// thread, the session's helper tasks, keyframes on a stream of their own and
// other frames as datagrams, the host's commands while the session runs, the
// once-a-second statistics with the idle lock and the viewer's liveness, and
// an ordered teardown.
//
//   HostOptions options;
//   options.run_host_video = host_video();            // what the running program uses
//   ...
//   // A test: synthetic pictures, every third datagram withheld, a short liveness.
//   HostVideoOptions o{.clock = clock, .force_synthetic = true, .drop_every_nth = 3,
//                      .liveness_timeout = 2s};
//   RunHostVideoFn fn = host_video(std::move(o));
//
// The result is true when the session was ended on this side (StopSession,
// the command channel closed, the UI's event channel closed, the idle lock),
// false when it ended otherwise (the viewer, the homebase, liveness, the
// capture thread), or an error for the start-up and keyframe failures. When
// the connection to the viewer was lost under both sides (the viewer fell
// silent, the connection failed, or the viewer announced a new session) the
// pipeline also sets the host's `session_lost` cell.
//
// Keyframes leave one at a time: the next is written once the viewer has
// acknowledged the one before, and a keyframe still waiting when a newer one
// is encoded is replaced by it, so a stale picture never queues ahead of the
// session's other traffic. The viewer counts as heard on every control
// message and every input event that arrives from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <qk_capture/input_injector.h>
#include <qk_encode/pipeline/capture_encode_thread.h>
#include <qk_runtime/clock.h>
#include <qk_transport/quic/connection.h>
#include <asio/awaitable.hpp>

#include "host/accept_session.h"
#include "host/host_input.h"
#include "host/host_shared.h"
#include "host/session_beacon.h"
#include "qk_client_core/events.h"
#include "qk_client_core/outcome.h"

namespace qk_client_core::host {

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

// Starts the capture thread; the text of the system's refusal otherwise.
using StartCaptureFn = std::function<tl::expected<void, std::string>(
    qk_encode::pipeline::CaptureParams, qk_encode::pipeline::SharedFlag force_keyframe,
    qk_encode::pipeline::SharedFlag session_stop, qk_encode::pipeline::VideoSendQueueSender,
    qk_encode::pipeline::QualityReportReceiver, qk_encode::pipeline::CaptureEnvironment)>;

struct HostVideoOptions {
  std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock();

  // Test seams; the running program keeps these defaults.
  bool force_synthetic = false;      // the synthetic source in place of the desktop
  std::uint32_t drop_every_nth = 0;  // withhold every Nth datagram; 0 off
  std::chrono::nanoseconds start_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds liveness_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds stats_period = std::chrono::seconds(1);
  std::chrono::nanoseconds heartbeat_period = HEARTBEAT_PERIOD;
  qk_encode::pipeline::CaptureEnvironment capture;                            // scripted sources and encoders
  StartCaptureFn start_capture;                                               // empty: the "qk-host-capture" thread
  std::function<std::unique_ptr<qk_capture::InputInjector>()> make_injector;  // empty: the desktop's

  // Filled by the files-and-clipboard side; empty: not started (a SendFiles
  // is then answered "file transfer is not available").
  ClipboardTaskFn clipboard;
  FileAcceptorFn accept_files;
  SendFileFn send_file;
};

asio::awaitable<Outcome<bool>> run_host_video(HostVideoArgs args, HostVideoOptions options);

// run_host_video bound to `options`.
RunHostVideoFn host_video(HostVideoOptions options = {});

}  // namespace qk_client_core::host
