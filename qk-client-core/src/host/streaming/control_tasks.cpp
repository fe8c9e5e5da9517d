/*
 * Runs both directions of a session's control stream: one coroutine writes pings on a fixed
 * schedule, the other turns incoming frames into flags and cells shared with the rest of the
 * session. The two meet only in the `end` flag, which the reader sets on its way out and the
 * sender checks before each ping. A failed ping write ends the sender alone and leaves the flag as
 * it was.
 */
#include "host/streaming/control_tasks.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <qk_proto/version.h>
#include <qk_runtime/log.h>
#include <qk_runtime/sleep.h>
#include <qk_transport/framing/control_frame.h>
#include <qk_transport/framing/frame_codec.h>

namespace qk_client_core::host {

namespace {

using namespace std::chrono_literals;
using qk_proto::ControlMessage;

constexpr std::string_view VIDEO_TARGET = "qk_client_core::host::video";
constexpr auto PING_PERIOD = 1s;

}  // namespace

ControlCells ControlCells::create(qk_runtime::SteadyTime now) {
  // `last_heard` starts at `now`, so a silence measured before the first message counts from the
  // session's start.
  return ControlCells{
      .end = std::make_shared<std::atomic<bool>>(false),
      .keyframe_requested = std::make_shared<std::atomic<bool>>(false),
      .last_heard = std::make_shared<LockedCell<qk_runtime::SteadyTime>>(now),
      .loss = std::make_shared<LockedCell<float>>(0.0f),
  };
}

std::optional<float> loss_of(const qk_proto::QualityReport& report) {
  // For example, 90 received and 30 dropped give 30 / 120 = 0.25.
  const std::uint64_t total = std::uint64_t{report.frames_received} + std::uint64_t{report.frames_dropped};
  if (total == 0) return std::nullopt;
  return static_cast<float>(report.frames_dropped) / static_cast<float>(total);
}

asio::awaitable<tl::expected<void, qk_transport::quic::StreamError>> write_control_whole(
    qk_transport::quic::SendStream& send, const ControlMessage& message) {
  const auto body = qk_proto::encode_versioned(message);
  auto frame = qk_transport::framing::encode_frame(body);
  // Control messages stay far below MAX_MESSAGE; a larger one is refused as a closed stream.
  if (!frame) co_return tl::make_unexpected(qk_transport::quic::StreamError::closed());
  co_return co_await send.write(*frame);
}

asio::awaitable<void> run_ping_sender(qk_transport::quic::SendStream send, std::shared_ptr<std::atomic<bool>> end,
                                      qk_runtime::Clock& clock) {
  const ControlMessage ping = ControlMessage::Ping{0};
  // The first deadline is already due, so the first ping does not wait a period.
  auto next = clock.now();
  for (;;) {
    co_await qk_runtime::sleep_until(clock, next);
    // Checked after the sleep, so an end set meanwhile stops the ping that was due.
    if (end->load()) co_return;
    auto wrote = co_await write_control_whole(send, ping);
    if (!wrote) co_return;
    // Counts from the planned time, not from now: if the ping due at 0 s finishes writing at 2.5
    // s, those due at 1 s and 2 s follow at once and the next waits for 3 s.
    next += PING_PERIOD;
  }
}

asio::awaitable<void> run_host_control_reader(qk_transport::quic::RecvStream recv,
                                              std::shared_ptr<std::atomic<bool>> keyframe_requested,
                                              std::shared_ptr<std::atomic<bool>> end, QualityReportSender reports,
                                              std::shared_ptr<LockedCell<qk_runtime::SteadyTime>> last_heard,
                                              std::shared_ptr<LockedCell<float>> loss, qk_runtime::Clock& clock,
                                              std::shared_ptr<std::atomic<bool>> lost) {
  for (;;) {
    auto frame = co_await qk_transport::framing::read_control_frame(recv);
    // The outer test is a failed read, the inner one a read that brought no message.
    if (!frame || !*frame) {
      // A stream the viewer finished is its end of the session, and a frame
      // that does not decode its fault; a read that fails is a connection
      // that went away under both sides.
      if (!frame && lost && frame.error().kind() == qk_transport::TransportError::Kind::Connection) lost->store(true);
      // Set after `lost`, so a task that sees `end` here can already read why.
      end->store(true);
      co_return;
    }
    // Stamped before the type is looked at, so even an ignored message counts as a sign of life.
    last_heard->set(clock.now());
    ControlMessage& message = **frame;
    if (auto* q = std::get_if<ControlMessage::QualityReport>(&message.value)) {
      const qk_proto::QualityReport report = q->value;
      // A report that counts no frames keeps the previous loss.
      if (auto l = loss_of(report)) loss->set(*l);
      (void)reports.try_send(report);  // unbounded: fails only when the pipeline is gone
    } else if (std::holds_alternative<ControlMessage::RequestKeyframe>(message.value)) {
      QK_LOG_DEBUG(VIDEO_TARGET, "viewer requested a keyframe");
      // Requests that arrive before the flag is cleared merge into one.
      keyframe_requested->store(true);
    } else if (std::holds_alternative<ControlMessage::EndSession>(message.value)) {
      // `lost` stays untouched, as the viewer chose this end.
      end->store(true);
      co_return;
    } else {
      QK_LOG_DEBUG(VIDEO_TARGET, "ignoring control message: " + qk_proto::to_debug_string(message));
    }
  }
}

}  // namespace qk_client_core::host
