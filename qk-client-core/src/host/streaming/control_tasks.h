// The two small tasks a streaming host session keeps on its control stream:
// a liveness ping to the viewer every second, and a reader that turns what the
// viewer sends into shared state for the video pipeline.
//
//   auto cells = ControlCells::create(clock.now());
//   auto [reports_tx, reports_rx] = quality_report_channel();
//   co_spawn(ex, run_ping_sender(control.send, cells.end, clock), detached);
//   co_spawn(ex, run_host_control_reader(control.recv, cells.keyframe_requested, cells.end,
//                                        std::move(reports_tx), cells.last_heard, cells.loss, clock),
//            detached);
//
// Both run on the host thread's executor beside the pipeline; each holds its
// own references to the cells, and the clock must outlive them.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <qk_proto/control.h>
#include <qk_runtime/channel.h>
#include <qk_runtime/clock.h>
#include <qk_transport/quic/stream.h>
#include <asio/awaitable.hpp>

#include "host/host_shared.h"

namespace qk_client_core::host {

using QualityReportSender = qk_runtime::Sender<qk_proto::QualityReport>;
using QualityReportReceiver = qk_runtime::Receiver<qk_proto::QualityReport>;

// Unbounded, so the reader never waits for the pipeline.
inline std::pair<QualityReportSender, QualityReportReceiver> quality_report_channel() {
  return qk_runtime::unbounded_channel<qk_proto::QualityReport>();
}

// The shared state of one streaming session's control stream. The reader only
// ever sets the two flags to true.
struct ControlCells {
  std::shared_ptr<std::atomic<bool>> end;                          // the session is over
  std::shared_ptr<std::atomic<bool>> keyframe_requested;           // the viewer asked for a keyframe
  std::shared_ptr<LockedCell<qk_runtime::SteadyTime>> last_heard;  // last control message from the viewer
  std::shared_ptr<LockedCell<float>> loss;                         // share of frames dropped, 0.0 to 1.0

  // Flags clear, loss 0, last heard `now`.
  static ControlCells create(qk_runtime::SteadyTime now);
};

// The share of dropped frames in a quality report, or none when it counts no
// frame at all. The sum is taken in 64 bits, so counts near the u32 limit
// neither wrap nor divide by zero.
std::optional<float> loss_of(const qk_proto::QualityReport& report);

// Writes Ping {nonce 0} at once and then once a second (ticks that were missed
// are caught up without delay) until the end flag is seen at a tick or a write
// fails. Each ping goes out in a single write, so it never interleaves with
// another whole-frame write on the same send half. Logs nothing.
asio::awaitable<void> run_ping_sender(qk_transport::quic::SendStream send, std::shared_ptr<std::atomic<bool>> end,
                                      qk_runtime::Clock& clock);

// Reads control messages until the viewer finishes the stream, sends
// EndSession, or a read fails; in every case it then sets the end flag, and
// when the connection failed under the read also `lost` (when given). Every
// message refreshes last heard; QualityReport updates loss and is forwarded
// (dropped when the channel is closed); RequestKeyframe sets its flag; any
// other message is logged at debug and otherwise ignored.
asio::awaitable<void> run_host_control_reader(qk_transport::quic::RecvStream recv,
                                              std::shared_ptr<std::atomic<bool>> keyframe_requested,
                                              std::shared_ptr<std::atomic<bool>> end, QualityReportSender reports,
                                              std::shared_ptr<LockedCell<qk_runtime::SteadyTime>> last_heard,
                                              std::shared_ptr<LockedCell<float>> loss, qk_runtime::Clock& clock,
                                              std::shared_ptr<std::atomic<bool>> lost = nullptr);

// Writes one control message as a single frame in a single write.
asio::awaitable<tl::expected<void, qk_transport::quic::StreamError>> write_control_whole(
    qk_transport::quic::SendStream& send, const qk_proto::ControlMessage& message);

}  // namespace qk_client_core::host
