// The threads of the client core: each is named here and started by one of the functions
// below, and nowhere else. The client core's own thread, the host thread and each viewer
// thread are long-lived and detached, started with the environment's spawner (which tests
// replace to play a refusing system) and each running its own single-threaded runtime, whose
// blocking pool has four threads named as that thread's pool. The media threads of a running
// session are detached too, started with a spawner of the same kind (the environment's
// default unless a test gives another). The helper threads of the desktop's screen source and
// clipboard are owned and joined by the object they serve, which is handed a starter.
//
//   qk-client-core   the service: the UI's commands, the identity, the other threads' starts
//   qk-core-pool     the blocking pool of qk-client-core's runtime (four threads)
//   qk-host          the host side: homebase link, PIN rotation, hosted sessions
//   qk-host-pool     the blocking pool of qk-host's runtime (four threads)
//   qk-viewer        one per outgoing session
//   qk-viewer-pool   the blocking pool of each qk-viewer's runtime (four threads each)
//   qk-host-capture  a hosted session's capture and encode (the encoder's own worker threads,
//                    which OpenH264 starts, take this name from it)
//   qk-host-grab     the desktop source's grabs, one picture ahead (owned by the source)
//   qk-decode        an outgoing session's decode and RGBA conversion
//   qk-clipboard     the X11 clipboard's selection owner (owned by the clipboard)
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <qk_encode/decoded_frame.h>
#include <qk_encode/pipeline/capture_encode_thread.h>
#include <qk_encode/pipeline/decode_thread.h>
#include <qk_encode/video_decoder.h>
#include <qk_runtime/thread.h>
#include <qk_runtime/unique_function.h>
#include <tl/expected.hpp>

#include "qk_client_core/error.h"
#include "qk_client_core/runtime_seams.h"

namespace qk_client_core::threads {

inline constexpr const char* CLIENT_CORE = "qk-client-core";
inline constexpr const char* CLIENT_CORE_POOL = "qk-core-pool";
inline constexpr const char* HOST = "qk-host";
inline constexpr const char* HOST_POOL = "qk-host-pool";
inline constexpr const char* VIEWER = "qk-viewer";
inline constexpr const char* VIEWER_POOL = "qk-viewer-pool";
inline constexpr const char* HOST_CAPTURE = "qk-host-capture";
inline constexpr const char* HOST_GRAB = "qk-host-grab";
inline constexpr const char* DECODE = "qk-decode";
inline constexpr const char* CLIPBOARD = "qk-clipboard";

// The long-lived threads, each with `spawn`; the OS's refusal otherwise (the body dropped).
tl::expected<void, std::error_code> start_client_core_thread(const ThreadSpawner& spawn,
                                                             qk_runtime::UniqueFunction<void()> body);
tl::expected<void, std::error_code> start_host_thread(const ThreadSpawner& spawn,
                                                      qk_runtime::UniqueFunction<void()> body);
tl::expected<void, std::error_code> start_viewer_thread(const ThreadSpawner& spawn,
                                                        qk_runtime::UniqueFunction<void()> body);

// A hosted session's capture thread running run_capture_encode_thread, started with `spawn`;
// the system's refusal otherwise (the body dropped).
Result<void> start_capture_thread(const ThreadSpawner& spawn, qk_encode::pipeline::CaptureParams params,
                                  qk_encode::pipeline::SharedFlag force_keyframe,
                                  qk_encode::pipeline::SharedFlag session_stop,
                                  qk_encode::pipeline::VideoSendQueueSender video_queue,
                                  qk_encode::pipeline::QualityReportReceiver quality_reports,
                                  qk_encode::pipeline::CaptureEnvironment env);

// An outgoing session's decode thread running decode_thread_main, started with `spawn`; the
// system's refusal otherwise (the body dropped).
Result<void> start_decode_thread(const ThreadSpawner& spawn, std::unique_ptr<qk_encode::VideoDecoder> decoder,
                                 qk_encode::pipeline::DecodeQueueReceiver units, qk_encode::FrameSender frames,
                                 std::shared_ptr<qk_encode::pipeline::DecodeSignals> signals,
                                 qk_encode::pipeline::SpentUnitSender spent);

// The desktop source's grab thread, for the source to own and join.
qk_runtime::JoinedThreadStarter grab_thread_starter();

// The X11 clipboard's thread, for the clipboard to own and join.
tl::expected<std::thread, std::error_code> start_clipboard_thread(qk_runtime::UniqueFunction<void()> body);

}  // namespace qk_client_core::threads
