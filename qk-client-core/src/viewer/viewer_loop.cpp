// The running phase of one outgoing session: the side tasks of the streams,
// the decode thread, reassembly of the host's keyframes and datagrams, the
// decoder feeding with its drop-to-keyframe rule, keyframe requests, session
// commands, input, statistics once a second, the host's liveness and the end.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <qk_encode/pipeline/decode_thread.h>
#include <qk_encode/video_decoder.h>
#include <qk_runtime/log.h>
#include <qk_runtime/saturating.h>
#include <qk_runtime/select.h>
#include <qk_transport/framing/control_frame.h>
#include <qk_transport/video/frame_reassembler.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "channels/event_send.h"
#include "qk_client_core/error.h"
#include "qk_client_core/transfer/file_send.h"
#include "qk_runtime/channel_await.h"
#include "session/link_quality.h"
#include "session/peer_wait.h"
#include "viewer/viewer_internal.h"

namespace qk_client_core::viewer {

namespace {

using namespace std::chrono_literals;
using qk_proto::ControlMessage;
using qk_transport::quic::Connection;
using qk_transport::quic::SendStream;

// Datagrams waiting between the connection and the loop. The reader waits when
// the loop falls behind, so the transport's own receive buffer takes the rest.
constexpr std::size_t DATAGRAM_QUEUE_CAPACITY = 256;
// How long an ending session gives its last control message to leave.
constexpr auto END_FLUSH_WAIT = 1s;

using DatagramRead = tl::expected<std::vector<std::uint8_t>, qk_transport::quic::DatagramError>;

// Moves datagrams from the connection into the loop's queue, so that the loop can wait on them
// together with its other sources. The read error that ends the flow is sent as the last item,
// which lets on_datagram() log why it stopped.
asio::awaitable<void> pump_datagrams(Connection connection, qk_runtime::Sender<DatagramRead> out) {
  for (;;) {
    auto got = co_await connection.recv_datagram();
    // Noted before `got` is moved away. The send comes first in the condition below, so a failed
    // read is still delivered before the loop breaks.
    const bool failed = !got;
    if (!co_await out.send(std::move(got)) || failed) break;
  }
  out.close();
}

// One run of the session over one connection. The loop coroutine handles one event at a time; the
// side tasks and the decode thread reach it through queues, shared cells and atomics. `state` and
// `options` are held by reference and must outlive the object.
class SessionLoop {
 public:
  SessionLoop(ViewerConnection vc, SessionLoopState& state, const ViewerSessionOptions& options)
      : vc_(std::move(vc)),
        st_(state),
        opt_(options),
        clock_(*options.env.clock),
        reassembler_(options.timings.stall) {}

  // Sets the session up step by step, then waits for one event at a time until a handler returns
  // an end reason. Errors during setup come back as an error chain; once the loop runs, the result
  // is an end reason that has passed through finish().
  asio::awaitable<Result<SessionEndReason>> run() {
    auto ex = co_await asio::this_coro::executor;
    Connection& conn = vc_.connection;
    const auto& t = opt_.timings;

    // The control reader.
    last_heard_ = std::make_shared<LastHeard>(clock_.now());
    // What the host granted, for the window to show view only when input is not let through.
    ClientEvent granted = ClientEvent::ControlGranted{.granted = vc_.control_granted, .role = 0};
    // A failed send means that nobody takes the session's events any more, which counts as the
    // user ending the session.
    if (!co_await send_event(st_.events, std::move(granted))) co_return SessionEndReason::LocalEnd;
    // Shared by two tasks: the control reader puts the host's new clipboard direction in, and the
    // clipboard sync started by the stream acceptor follows it.
    auto direction = std::make_shared<ClipboardDirectionCell>(vc_.clipboard);
    control_reader_ = TaskHandle::spawn(ex, read_control_frames(vc_.control.recv, last_heard_, opt_.env.clock,
                                                                st_.events, vc_.control_granted, direction));

    // The input stream and its writer.
    auto input_stream = co_await conn.open_uni();
    if (!input_stream) co_return ErrorChain::with_context(std::move(input_stream.error()), "open input stream");
    auto [input_tx, input_rx] = qk_runtime::unbounded_channel<qk_proto::InputEvent>();
    input_writer_ = std::move(input_tx);
    // Detached, without a TaskHandle, because the writer is not aborted: it ends when finish()
    // closes `input_writer_`, and then finishes its stream in order.
    asio::co_spawn(ex, write_input_events(std::move(*input_stream), std::move(input_rx)), asio::detached);

    // The first keyframe request; the reassembler waits for a keyframe.
    co_await request_keyframe();

    // The decoder on its own thread.
    auto decoder = opt_.env.make_decoder();
    if (!decoder) co_return ErrorChain::with_context(std::move(decoder.error()), "openh264 decoder");
    auto [units_tx, units_rx] = qk_encode::pipeline::decode_queue();
    decode_queue_ = std::move(units_tx);
    // Shared with the decode thread: it carries the count of decoded frames, the wish for a
    // keyframe and the picture size, which the loop polls in housekeeping() and on_stats_tick().
    signals_ = std::make_shared<qk_encode::pipeline::DecodeSignals>();
    std::unique_ptr<qk_encode::VideoDecoder> owned_decoder = std::move(*decoder);
    auto [spent_tx, spent_rx] = qk_encode::pipeline::spent_unit_queue();
    // The way back for buffers the decoder has used; housekeeping() hands them to the reassembler
    // for reuse.
    spent_units_ = std::move(spent_rx);
    auto started =
        opt_.env.start_decode(std::move(owned_decoder), std::move(units_rx), st_.frames, signals_, std::move(spent_tx));
    if (!started) co_return std::move(started.error()).context("spawn decode thread");

    // The keyframe stream and its reader.
    auto keyframe_stream = co_await until_deadline(conn.accept_uni(), clock_, clock_.now() + t.keyframe_stream_wait);
    // Two layers of failure: the outer value is empty when the deadline passed, the inner one
    // holds the error of the accept itself.
    if (!keyframe_stream) co_return ErrorChain::msg("await keyframe stream");
    if (!*keyframe_stream) {
      co_return ErrorChain::with_context(std::move(keyframe_stream->error()), "accept keyframe stream");
    }
    auto [keyframes_tx, keyframes_rx] = qk_runtime::bounded_channel<qk_proto::KeyframeMessage>(KEYFRAME_QUEUE_CAPACITY);
    keyframes_ = std::move(keyframes_rx);
    keyframe_reader_ = TaskHandle::spawn(ex, read_keyframes(std::move(**keyframe_stream), std::move(keyframes_tx)));

    // Streams the host opens.
    acceptor_ = TaskHandle::spawn(ex, accept_incoming_streams(conn, direction, st_.events, st_.file_policy,
                                                              opt_.env.transfers, st_.blocking_pool));

    auto [datagrams_tx, datagrams_rx] = qk_runtime::bounded_channel<DatagramRead>(DATAGRAM_QUEUE_CAPACITY);
    datagrams_ = std::move(datagrams_rx);
    datagram_pump_ = TaskHandle::spawn(ex, pump_datagrams(conn, std::move(datagrams_tx)));

    // Statistics, first one period from now.
    qk_runtime::Ticker stats(clock_, t.stats_period, qk_runtime::Ticker::First::AfterPeriod);
    // Taken right after the ticker is made, so that the first statistics window is about one
    // period long and leaves out the setup time.
    window_start_ = clock_.now();
    previous_stale_ = reassembler_.stale_dropped();

    // What the user asked for while the host decided, in order.
    for (SessionCommand& early : std::exchange(vc_.early_commands, {})) {
      // A stop among the early commands ends the session here, through finish(), so the host still
      // gets EndSession. The commands after it are not applied.
      if (auto end = co_await on_command(std::move(early))) co_return co_await finish(*end);
    }

    std::minstd_rand rng{std::random_device{}()};
    for (;;) {
      // The case numbers below follow the order of these arguments. The input branch is switched
      // off once its channel has closed, as a closed channel would otherwise be ready on every
      // pass. The housekeeping timer is made anew each pass, so it fires only when nothing else
      // happened for that long.
      auto got = co_await qk_runtime::select(rng, datagrams_, keyframes_, st_.commands,
                                             qk_runtime::when(st_.input_open, st_.input), stats,
                                             qk_runtime::after(clock_, t.housekeeping));
      std::optional<SessionEndReason> end;
      switch (got.index()) {
        case 0:
          end = on_datagram(std::move(std::get<0>(got)));
          break;
        case 1:
          end = on_keyframe(std::move(std::get<1>(got)));
          break;
        case 2:
          end = co_await on_command(std::move(std::get<2>(got)));
          break;
        case 3:
          on_input(std::move(std::get<3>(got)));
          break;
        case 4:
          end = co_await on_stats_tick();
          break;
        default:
          break;  // the housekeeping timer
      }
      // Runs after every event that did not end the session, not just on the timer, so a frame
      // completed by the datagram just handled goes to the decoder in the same pass.
      if (!end) end = co_await housekeeping();
      if (end) co_return co_await finish(*end);
    }
  }

 private:
  // A failed write is ignored: a broken connection shows itself to the loop through the datagram
  // and keyframe queues.
  asio::awaitable<void> write_control(const ControlMessage& message) {
    (void)co_await qk_transport::framing::write_control_frame(vc_.control.send, message);
  }
  // Asks the host for a keyframe unless a request is still in flight: the
  // keyframe that answers it serves every reason to ask that came meanwhile.
  asio::awaitable<void> request_keyframe() {
    const auto now = clock_.now();
    // With a retry time of 500 ms, a request at 0 ms suppresses those at 200 and 400 ms, and one
    // at 500 ms goes out again. A keyframe that arrives earlier clears the mark, so the next
    // request need not wait.
    if (keyframe_asked_ && now - *keyframe_asked_ < opt_.timings.keyframe_retry) co_return;
    keyframe_asked_ = now;
    const ControlMessage request = ControlMessage::RequestKeyframe{};
    co_await write_control(request);
  }

  // The host closing the connection ends its keyframe stream and the datagram
  // flow at about the same moment; whichever the loop notices first, a close
  // by the host is the host ending the session, not a connection to resume.
  SessionEndReason ended_by_connection(SessionEndReason otherwise) const {
    // `otherwise` counts only while the connection has no close reason. If the keyframe stream
    // ends because the connection timed out, on_keyframe() offers PeerEnded, but the result is
    // ConnectionLost.
    const auto reason = vc_.connection.close_reason();
    if (!reason) return otherwise;
    return reason->kind == qk_transport::quic::ConnectionError::Kind::ClosedByPeer ? SessionEndReason::PeerEnded
                                                                                   : SessionEndReason::ConnectionLost;
  }

  std::optional<SessionEndReason> on_datagram(std::optional<DatagramRead> got) {
    // The outer value is empty when the queue has closed, the inner one is an error when the read
    // failed. Both end the session.
    if (!got || !*got) {
      std::string error = "connection closed";
      if (got) error = to_string(got->error());
      QK_LOG_DEBUG(LOG_TARGET, "datagram stream ended", {{"error", error}});
      return ended_by_connection(SessionEndReason::ConnectionLost);
    }
    // Only stores the fragment; the housekeeping() call that follows in the same pass takes out
    // the frames that are ready.
    reassembler_.insert_fragment(std::move(**got), clock_.now());
    return std::nullopt;
  }

  std::optional<SessionEndReason> on_keyframe(std::optional<qk_proto::KeyframeMessage> got) {
    // The keyframe queue closes with its reader. If the connection is still open then, the session
    // counts as ended by the host.
    if (!got) return ended_by_connection(SessionEndReason::PeerEnded);
    keyframe_asked_.reset();  // answered, or overtaken by one the host sent anyway
    reassembler_.accept_keyframe(std::move(*got), clock_.now());
    return std::nullopt;
  }

  asio::awaitable<std::optional<SessionEndReason>> on_command(std::optional<SessionCommand> command) {
    // A closed command channel is treated like StopSession, since no one is left who could stop
    // the session later.
    if (!command || command->is<SessionCommand::StopSession>()) co_return SessionEndReason::LocalEnd;
    if (auto* enabled = command->get_if<SessionCommand::SetInputEnabled>()) {
      // Kept in the state that outlives this run, so a later run starts with the user's last
      // choice.
      st_.input_enabled = enabled->enabled;
    } else if (auto* send = command->get_if<SessionCommand::SendFiles>()) {
      co_await send_file(std::move(send->path));
    } else if (auto* policy = command->get_if<SessionCommand::SetFilePolicy>()) {
      // The acceptor holds the same cell, so the new policy reaches it without a restart of the
      // task.
      st_.file_policy->set(std::move(policy->policy));
    }
    // The unattended proof only counts while connecting.
    co_return std::nullopt;
  }

  asio::awaitable<void> send_file(std::filesystem::path path) {
    // Stays empty when there is no send function or no pool. The slot is started even so and is
    // given the event sender along with the empty task.
    transfer::FileSendSlot::SendTask send;
    if (opt_.env.transfers.send_file && st_.blocking_pool != nullptr) {
      // The path is moved out on the call, so this task can be run only once. It refers to the
      // loop object through `this` and must not be called after the loop is gone.
      send = [this, path = std::move(path)]() mutable {
        return opt_.env.transfers.send_file(std::move(path), vc_.connection, st_.events, *st_.blocking_pool);
      };
    }
    auto ex = co_await asio::this_coro::executor;
    co_await sender_.start(ex, std::move(send), st_.events);
  }

  void on_input(std::optional<qk_proto::InputEvent> event) {
    if (!event) {
      // Takes the input branch out of the select; the session itself goes on without input.
      st_.input_open = false;
      return;
    }
    // Events that come while input is disabled are dropped, not kept for later, so enabling it
    // does not replay old keys or clicks.
    if (st_.input_enabled) (void)input_writer_.try_send(*event);
  }

  // Closes one statistics window: reads and resets its counters, reports them to the host and to
  // the user, then checks whether the host is still heard.
  asio::awaitable<std::optional<SessionEndReason>> on_stats_tick() {
    const auto now = clock_.now();
    // The floor of one millisecond keeps the divisions by `window` below away from zero.
    const float window = std::max(0.001f, std::chrono::duration<float>(now - window_start_).count());
    window_start_ = now;
    // Reads and clears in one atomic step, so a frame the decode thread counts meanwhile falls
    // into the next window and is not lost.
    const std::uint32_t decoded = signals_->frames_decoded.exchange(0);
    const float fps = static_cast<float>(decoded) / window;
    const std::uint64_t stale = reassembler_.stale_dropped();
    // The reassembler's count is a running total, so the window's share is the difference. The
    // comparison keeps the unsigned subtraction from wrapping.
    const std::uint64_t stale_delta = stale > previous_stale_ ? stale - previous_stale_ : 0;
    previous_stale_ = stale;
    const std::uint64_t lost = stale_delta + dropped_;
    dropped_ = 0;
    const std::uint64_t total = lost + decoded;
    // With 3 stale frames, 2 dropped before decoding and 45 decoded, `lost` is 5, `total` is 50
    // and the loss is 0.1. A window without frames counts as no loss.
    const float loss = total == 0 ? 0.0f : static_cast<float>(double(lost) / double(total));

    const auto estimate = vc_.connection.rtt();
    // Falls back to the latest sample while the smoothed value is still zero.
    const auto rtt = estimate.smoothed.count() > 0 ? estimate.smoothed : estimate.latest;
    const std::uint32_t rtt_us = qk_runtime::whole_micros_u32(rtt);
    const std::uint32_t lost32 = lost > std::numeric_limits<std::uint32_t>::max()
                                     ? std::numeric_limits<std::uint32_t>::max()
                                     : static_cast<std::uint32_t>(lost);
    const ControlMessage report = ControlMessage::QualityReport{qk_proto::QualityReport{decoded, lost32, 0, rtt_us}};
    co_await write_control(report);

    // 1,250,000 bytes in a window of one second give 10 Mbit/s. Counted are frames offered to the
    // decode queue, including those it refused, but not frames skipped while waiting for a
    // keyframe.
    const float mbps = static_cast<float>(double(bytes_) * 8.0 / window / 1'000'000.0);
    bytes_ = 0;
    SessionStats stats;
    stats.duration = std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(now - st_.session_start));
    stats.rtt_ms = static_cast<float>(std::chrono::duration<double, std::milli>(rtt).count());
    stats.fps = fps;
    stats.mbps = mbps;
    stats.loss = loss;
    stats.codec = 2;
    stats.quality = static_cast<std::uint8_t>(quality_grade(grade_rtt_ms(rtt), loss));
    SessionStatusEvent event = SessionStatusEvent::Stats{stats};
    if (!co_await report_viewer_session_event(st_.status, std::move(event), st_.events)) {
      co_return SessionEndReason::LocalEnd;
    }
    // Only control messages refresh this time; datagrams and keyframes do not. The check runs once
    // per statistics period, so with a limit of 5 s and a period of 1 s the loss is noticed
    // between 5 and 6 s after the last message.
    if (now - last_heard_->get() >= opt_.timings.liveness) {
      QK_LOG_INFO(LOG_TARGET, "host liveness timeout — connection lost");
      co_return SessionEndReason::ConnectionLost;
    }
    co_return std::nullopt;
  }

  // The work that follows each event: buffers go back to the reassembler, finished frames go to
  // the decoder, and the decode thread's signals are read.
  asio::awaitable<std::optional<SessionEndReason>> housekeeping() {
    const auto now = clock_.now();
    // Expires old partial frames; says when a keyframe request is due.
    if (reassembler_.on_tick(now)) co_await request_keyframe();
    // Buffers of decoded frames, for the next frames to be joined into.
    while (auto spent = spent_units_.try_recv()) reassembler_.give_back(std::move(*spent));

    while (auto frame = reassembler_.pop_ready_frame()) {
      // After a dropped frame, the ones that build on it cannot be decoded properly. If the queue
      // refuses frame 10, delta frame 11 is skipped too, keyframe 12 is offered, and once it is
      // accepted frame 13 follows: `dropped_` has grown by 2.
      if (awaiting_keyframe_ && !frame->keyframe) {
        dropped_ = qk_runtime::saturating_add(dropped_, 1u);
        continue;
      }
      // The size has to be read before the data is moved into the queue on the next line.
      bytes_ = qk_runtime::saturating_add(bytes_, static_cast<std::uint64_t>(frame->data.size()));
      auto offered = decode_queue_.try_send(std::move(frame->data));
      if (offered) {
        // Cleared only when the queue has taken the frame; a keyframe refused for lack of room
        // leaves the loop waiting for another one.
        awaiting_keyframe_ = false;
      } else if (offered.error() == qk_runtime::TrySendError::Full) {
        dropped_ = qk_runtime::saturating_add(dropped_, 1u);
        if (!awaiting_keyframe_) {
          awaiting_keyframe_ = true;
          co_await request_keyframe();
        }
      } else {
        co_return SessionEndReason::LocalEnd;  // the decode thread is gone
      }
    }
    // The exchange clears the flag as it reads it, so a wish the decode thread raises afterwards
    // is seen in the next pass.
    if (signals_->keyframe_wanted.exchange(false)) co_await request_keyframe();

    if (!st_.live_reported) {
      // Both dimensions are packed into one atomic value, so they are read as a matching pair:
      // 0x0000078000000438 gives 1920 from the upper half and 1080 from the lower. Zero means that
      // no size is known yet.
      const std::uint64_t size = signals_->picture_size.load();
      if (size != 0) {
        // The flag lives in the state that outlives this run, so Live is not reported again by a
        // later run.
        st_.live_reported = true;
        SessionStatusEvent live = SessionStatusEvent::Live{static_cast<std::uint32_t>(size >> 32),
                                                           static_cast<std::uint32_t>(size & 0xFFFFFFFFu)};
        if (!co_await report_viewer_session_event(st_.status, std::move(live), st_.events)) {
          co_return SessionEndReason::LocalEnd;
        }
      }
    }
    co_return std::nullopt;
  }

  // Ends the run in a fixed order: side tasks stop first, then the last control message goes out,
  // then the connection closes. After ConnectionLost the stream is not finished and the connection
  // not closed here, as nothing more can reach the host.
  asio::awaitable<SessionEndReason> finish(SessionEndReason reason) {
    acceptor_.abort();
    control_reader_.abort();
    sender_.abort();
    datagram_pump_.abort();
    Connection& conn = vc_.connection;
    if (reason == SessionEndReason::LocalEnd) {
      const ControlMessage end = ControlMessage::EndSession{};
      co_await write_control(end);
    }
    // Has to come after EndSession is written, because nothing can be sent on a finished stream.
    if (reason != SessionEndReason::ConnectionLost) (void)vc_.control.send.finish();
    input_writer_.close();
    keyframe_reader_.abort();
    if (reason != SessionEndReason::ConnectionLost) {
      // Closing at once would drop EndSession still in flight: give it a moment.
      if (reason == SessionEndReason::LocalEnd) {
        (void)co_await until_deadline(vc_.control.send.flushed(), clock_, clock_.now() + END_FLUSH_WAIT);
      }
      conn.close(0, reason == SessionEndReason::LocalEnd ? "viewer done" : "session ended");
    }
    // Done for every end reason, so that the decode thread reading from this queue learns that no
    // more units will come.
    decode_queue_.close();
    co_return reason;
  }

  ViewerConnection vc_;
  SessionLoopState& st_;
  const ViewerSessionOptions& opt_;
  qk_runtime::Clock& clock_;
  qk_transport::video::FrameReassembler reassembler_;

  // Written by the control reader, read by on_stats_tick().
  std::shared_ptr<LastHeard> last_heard_;
  InputWriterSender input_writer_;
  qk_encode::pipeline::DecodeQueueSender decode_queue_;
  qk_encode::pipeline::SpentUnitReceiver spent_units_;
  std::shared_ptr<qk_encode::pipeline::DecodeSignals> signals_;
  KeyframeReceiver keyframes_;
  qk_runtime::Receiver<DatagramRead> datagrams_;

  TaskHandle control_reader_;
  TaskHandle keyframe_reader_;
  TaskHandle acceptor_;
  TaskHandle datagram_pump_;
  transfer::FileSendSlot sender_;

  // Starts false because the reassembler itself waits for the first keyframe; it is set when the
  // full decode queue refuses a frame.
  bool awaiting_keyframe_ = false;
  std::optional<qk_runtime::SteadyTime> keyframe_asked_;  // the request in flight
  // Frames discarded by housekeeping() since the last statistics tick; stale frames are counted by
  // the reassembler instead.
  std::uint32_t dropped_ = 0;
  std::uint64_t bytes_ = 0;
  qk_runtime::SteadyTime window_start_{};
  // The reassembler's stale total at the last tick, from which the next window's share is worked
  // out.
  std::uint64_t previous_stale_ = 0;
};

}  // namespace

// The loop object lives in this coroutine's frame until run() is done, so `state` and `options`
// must stay valid for as long as the caller awaits it.
asio::awaitable<Result<SessionEndReason>> run_viewer_session_loop(ViewerConnection connection, SessionLoopState& state,
                                                                  const ViewerSessionOptions& options) {
  SessionLoop loop(std::move(connection), state, options);
  co_return co_await loop.run();
}

}  // namespace qk_client_core::viewer
