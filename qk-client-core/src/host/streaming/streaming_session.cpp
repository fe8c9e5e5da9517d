/*
 * Runs one hosted video session from capture start to shutdown, in a single coroutine that waits
 * on commands, encoded frames, a statistics ticker and keyframe acknowledgements. Delta frames
 * leave as datagrams, while keyframes go over one reliable stream, one at a time. Helper tasks
 * read control messages, ping, send heartbeats and take input; they share cells and one stop flag
 * with the loop. Start-up must succeed before the helpers are prepared, and these must exist
 * before the loop, whose tick reads their cells. Once the helpers are there, every outcome of the
 * loop passes through the same shutdown.
 */
#include "host/streaming/streaming_session.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <qk_encode/stage_stats.h>
#include <qk_proto/video.h>
#include <qk_runtime/log.h>
#include <qk_runtime/saturating.h>
#include <qk_runtime/select.h>
#include <qk_transport/framing/frame_io.h>
#include <asio/this_coro.hpp>

#include "channels/event_send.h"
#include "host/streaming/control_tasks.h"
#include "host/streaming/session_stats.h"
#include "host/streaming/session_task.h"
#include "host/streaming/streaming_commands.h"
#include "qk_client_core/error.h"
#include "qk_client_core/transfer/file_send.h"
#include "qk_runtime/channel_await.h"
#include "session/session_status.h"

namespace qk_client_core::host {

namespace {

using namespace std::chrono_literals;
using detail::SessionTask;
using qk_encode::pipeline::PipelineFailed;
using qk_encode::pipeline::PipelineFrame;
using qk_encode::pipeline::PipelineMessage;
using qk_encode::pipeline::PipelineStarted;
using qk_runtime::log::Display;

constexpr std::string_view LOG_TARGET = "qk_client_core::host::video";

using EncoderReportSender = qk_runtime::Sender<qk_encode::pipeline::QualityReport>;

// Drops the fraction and turns a negative duration into 0, so 90.9 s is logged as 90.
std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The control reader's reports go to the capture thread only when its
// one-place queue has room; otherwise the report is dropped.
asio::awaitable<void> forward_reports(QualityReportReceiver from, EncoderReportSender to) {
  // Ends when the reader's side of the channel is closed and drained. Using try_send means a busy
  // capture thread never holds up the reading of later reports.
  for (;;) {
    auto report = co_await from.recv();
    if (!report) co_return;
    (void)to.try_send(*report);
  }
}

// The callee takes the clock by reference, so this wrapper holds the shared pointer in its own
// coroutine frame for as long as the reader runs. The ping and beacon wrappers exist for the same
// reason: their tasks must not depend on the session object to keep the clock alive.
asio::awaitable<void> control_reader_task(qk_transport::quic::RecvStream recv, ControlCells cells,
                                          QualityReportSender reports, std::shared_ptr<qk_runtime::Clock> clock,
                                          std::shared_ptr<std::atomic<bool>> lost) {
  co_await run_host_control_reader(std::move(recv), cells.keyframe_requested, cells.end, std::move(reports),
                                   cells.last_heard, cells.loss, *clock, std::move(lost));
}

// Waits until the viewer has acknowledged everything written on the keyframe
// stream: until then the last keyframe is in flight.
asio::awaitable<void> acknowledged(qk_transport::quic::SendStream stream) {
  (void)co_await stream.flushed();  // a stream that failed fails the next write
}

asio::awaitable<void> ping_task(qk_transport::quic::SendStream send, std::shared_ptr<std::atomic<bool>> stop,
                                std::shared_ptr<qk_runtime::Clock> clock) {
  co_await run_ping_sender(std::move(send), std::move(stop), *clock);
}

asio::awaitable<void> beacon_task(HostLink homebase, std::shared_ptr<std::atomic<bool>> stop, HeartbeatData heartbeat,
                                  std::shared_ptr<qk_runtime::Clock> clock, std::chrono::nanoseconds period,
                                  SessionLoss loss) {
  co_await run_session_beacon(std::move(homebase), std::move(stop), heartbeat, *clock, period, std::move(loss));
}

asio::awaitable<void> input_task(qk_transport::quic::Connection peer,
                                 std::shared_ptr<std::atomic<std::uint8_t>> allowed, std::shared_ptr<HostInput> input,
                                 std::shared_ptr<qk_runtime::Clock> clock) {
  // `input` reads the clock; the task keeps a share of it alive as long as it runs.
  (void)clock;
  // The connection, the control right and the input object are passed on by value, so the task can
  // outlive the session object that started it.
  co_await run_host_input(std::move(peer), std::move(allowed), std::move(input));
}

// State of one session, used for a single run(). The members are touched from the one coroutine
// chain under run(), so they need no locks; what the helper tasks or the capture thread also use
// is held through shared pointers.
class HostVideo {
 public:
  HostVideo(HostVideoArgs args, HostEnvironment env, HostVideoOptions options)
      : args_(std::move(args)),
        env_(std::move(env)),
        opt_(options),
        clock_(*env_.clock),
        rng_(std::random_device{}()) {}

  // Returns true when this side ended the session, false when the viewer, the pipeline or the stop
  // flag did, and an error when start-up or a keyframe failed. A failed start-up returns before
  // end(), since no helper task is running yet.
  asio::awaitable<Result<bool>> run() {
    ex_ = co_await asio::this_coro::executor;
    if (auto failed = co_await start_up()) co_return std::move(*failed);
    co_await prepare_helpers();
    Result<bool> looped = co_await loop();
    // A session that ends in an error (a keyframe the closing viewer no longer
    // takes, say) still stops its helpers and reports its figures.
    co_await end(looped.has_value() && *looped);
    co_return looped;
  }

 private:
  // ---- start-up ------------------------------------------------------------------

  asio::awaitable<std::optional<ErrorChain>> start_up() {
    // Two queues join the session to the capture thread: pipeline messages come in through the
    // first, quality reports go out through the second. Both are bounded, so neither side can pile
    // up data without limit.
    auto [video_tx, video_rx] =
        qk_runtime::bounded_channel<PipelineMessage>(qk_encode::pipeline::VIDEO_SEND_QUEUE_CAPACITY);
    auto [report_tx, report_rx] =
        qk_runtime::bounded_channel<qk_encode::pipeline::QualityReport>(qk_encode::pipeline::QUALITY_REPORT_CAPACITY);
    video_rx_.emplace(std::move(video_rx));
    encoder_reports_ = std::move(report_tx);

    // A preferred rate of 0 is raised to 1, so the pipeline is never asked for zero frames per
    // second.
    qk_encode::pipeline::CaptureParams params{
        .max_height = args_.prefs.max_height,
        .fps = std::max<std::uint32_t>(args_.prefs.fps, 1),
        .force_synthetic = opt_.force_synthetic,
        .preset = args_.prefs.preset,
    };
    // The capture side receives the same two flags as the control reader. A keyframe request from
    // the viewer and the end of the session therefore reach it without passing through the loop.
    auto started = env_.start_capture(params, force_keyframe_, session_stop_, std::move(video_tx), std::move(report_rx),
                                      env_.capture);
    if (!started) co_return std::move(started.error()).context("spawn capture thread");

    // The first message decides whether start-up worked. A timeout, a closed queue, or a message
    // that is neither a start nor a failure with a reason all end in the general error below, with
    // the stop flag set so that capture does not run on alone.
    auto first = co_await qk_runtime::select(rng_, *video_rx_, qk_runtime::after(clock_, opt_.start_timeout));
    std::optional<PipelineMessage> message;
    if (first.index() == 0) message = std::move(std::get<0>(first));
    if (message) {
      if (auto* s = std::get_if<PipelineStarted>(&*message)) {
        QK_LOG_DEBUG(
            LOG_TARGET, "host video pipeline started",
            {{"capture", s->capture_label}, {"encoder", s->encoder_label}, {"width", s->width}, {"height", s->height}});
        // Two sizes are kept apart: width_ and height_ are announced in the Live event, while the
        // source size and origin describe the captured area that pointer positions are mapped to.
        width_ = s->width;
        height_ = s->height;
        codec_ = s->encoder_kind;
        capture_area_ = qk_capture::ScreenArea{s->origin.x, s->origin.y, s->source_width, s->source_height};
        co_return std::nullopt;
      }
      if (auto* f = std::get_if<PipelineFailed>(&*message); f && f->reason) {
        session_stop_->store(true);
        co_return ErrorChain::msg(*f->reason);
      }
    }
    session_stop_->store(true);
    co_return ErrorChain::msg("capture pipeline did not start");
  }

  asio::awaitable<void> prepare_helpers() {
    // last_heard starts at the present moment, so a viewer that never sends anything gets the full
    // liveness timeout instead of being dropped on the first tick. The loss cell starts at 0
    // because statistics can be due before the first report.
    cells_ = ControlCells{
        .end = session_stop_,
        .keyframe_requested = force_keyframe_,
        .last_heard = std::make_shared<LockedCell<qk_runtime::SteadyTime>>(clock_.now()),
        .loss = std::make_shared<LockedCell<float>>(0.0f),
    };
    auto [reports_tx, reports_rx] = quality_report_channel();
    reader_ = SessionTask(ex_, control_reader_task(args_.control.recv, cells_, std::move(reports_tx), env_.clock,
                                                   args_.shared.session_lost));
    // Takes over the sender that start_up() stored; from here on the forwarder owns it and
    // encoder_reports_ is spent.
    forwarder_ = SessionTask(ex_, forward_reports(std::move(reports_rx), std::move(encoder_reports_)));
    pinger_ = SessionTask(ex_, ping_task(args_.control.send, session_stop_, env_.clock));
    co_return;
  }

  // Opens the keyframe stream and starts the companion tasks; an error when
  // the stream cannot be opened.
  asio::awaitable<std::optional<ErrorChain>> open_streams() {
    // A maximum of 0 is passed on as "unknown" rather than as a size. The payload size is settled
    // once for the session; should the path later take less, send_datagrams() skips the datagrams
    // that no longer fit.
    const std::size_t max_datagram = args_.peer.max_datagram_size();
    payload_size_ =
        qk_proto::fragment_payload_size(max_datagram == 0 ? std::nullopt : std::optional<std::size_t>(max_datagram));
    epoch_ = 0;
    // Opened before any companion task starts, so a failure here leaves only the helpers from
    // prepare_helpers() for end() to stop.
    auto opened = co_await args_.peer.open_uni();
    if (!opened) co_return ErrorChain::with_context(opened.error(), "open keyframe stream");
    keyframes_.emplace(std::move(*opened));

    ClientEventSender events = args_.events;
    const HostTransferTasks& tasks = env_.transfers;
    // Clipboard and file acceptance are optional: where the environment supplies no function, the
    // task stays unstarted.
    if (tasks.clipboard)
      clipboard_ = SessionTask(ex_, tasks.clipboard(args_.peer, args_.shared.clipboard_direction, events));
    if (tasks.accept_files) files_ = SessionTask(ex_, tasks.accept_files(args_.peer, events, args_.shared.file_policy));
    std::unique_ptr<qk_capture::InputInjector> injector = env_.make_injector();
    // The viewer points over the picture it is shown: the captured monitor,
    // wherever it sits on the host's screen.
    if (capture_area_.width != 0 && capture_area_.height != 0) injector->set_screen_area(capture_area_);
    input_ = std::make_shared<HostInput>(std::move(injector), clock_);
    // Not aborted: it ends with its stream and releases what it holds.
    input_task_ = SessionTask(ex_, input_task(args_.peer, args_.shared.control_allowed, input_, env_.clock));
    HeartbeatData heartbeat{args_.session_id, args_.viewer_reri_id, args_.host_reri_id, args_.started_at_unix_s,
                            args_.transport};
    // The beacon shares the stop flag in both directions: it ends with the session, and it can end
    // the session when the homebase asks for that.
    beacon_ = SessionTask(ex_, beacon_task(args_.homebase, session_stop_, heartbeat, env_.clock, opt_.heartbeat_period,
                                           SessionLoss{args_.shared.session_lost, args_.shared.returning_viewer}));

    // Sent before the ticker exists, so the Live status precedes the first Stats of the session.
    SessionStatusEvent live = SessionStatusEvent::Live{width_, height_};
    co_await report_host_session_event(args_.status, std::move(live), args_.events);
    co_await tell_own_grant();
    co_return std::nullopt;
  }

  // ---- the loop ------------------------------------------------------------------

  enum class Turn { Continue, EndLocal, EndRemote };

  asio::awaitable<Result<bool>> loop() {
    if (auto failed = co_await open_streams()) co_return std::move(*failed);
    // The first tick is due at once, so last_tick_ is set right after; that tick covers almost no
    // time and relies on the minimum window length in host_stats_tick().
    qk_runtime::Ticker ticker(clock_, opt_.stats_period, qk_runtime::Ticker::First::Immediately);
    last_tick_ = clock_.now();
    for (;;) {
      // The flag is polled once per turn and does not wake the select. The ticker bounds the
      // delay: with no other traffic, a set flag is noticed at about the next statistics period.
      if (session_stop_->load()) co_return false;
      // The acknowledgement branch is offered only while a keyframe is really outstanding. A task
      // that has finished would otherwise be ready again on every turn and keep the loop spinning.
      const bool in_flight = in_flight_.started() && !in_flight_.done();
      auto got = co_await qk_runtime::select(rng_, args_.commands, *video_rx_, ticker,
                                             qk_runtime::when(in_flight, in_flight_.future()));
      Result<Turn> turn = Turn::Continue;
      switch (got.index()) {
        case 0:
          turn = co_await on_command(std::move(std::get<0>(got)));
          break;
        case 1:
          turn = co_await on_message(std::move(std::get<1>(got)));
          break;
        case 2:
          turn = co_await on_tick();
          break;
        default: {  // the keyframe in flight was acknowledged
          auto failed = co_await send_pending_keyframe();
          if (failed) turn = std::move(*failed);
          break;
        }
      }
      // An error leaves the loop at once, but run() still calls end() before handing it on.
      if (!turn) co_return std::move(turn.error());
      if (*turn == Turn::EndLocal) co_return true;
      if (*turn == Turn::EndRemote) co_return false;
    }
  }

  // Numbers each frame, sends it or parks it, then adds it to the statistics window. Keyframes and
  // delta frames share one number sequence starting at 1, although they travel by different
  // routes.
  asio::awaitable<Result<Turn>> on_message(std::optional<PipelineMessage> message) {
    if (!message) co_return Turn::EndRemote;  // the capture thread has ended
    if (auto* failed = std::get_if<PipelineFailed>(&*message)) {
      capture_error_ = failed->reason;
      co_return Turn::EndRemote;
    }
    auto* frame = std::get_if<PipelineFrame>(&*message);
    if (frame == nullptr) co_return Turn::Continue;  // a late Started
    frame_no_ += 1;
    window_.encode_us = qk_runtime::saturating_add(window_.encode_us, frame->encode_us);
    // Taken before the keyframe branch moves the data out, since the byte count is needed again at
    // the end.
    const std::size_t unit_bytes = frame->unit.data.size();
    if (frame->unit.keyframe) {
      // The message's head, then the access unit as the encoder gave it: not copied into a
      // message first.
      auto head = qk_proto::encode_keyframe_message_head(epoch_, frame_no_, frame->wall_timestamp_us, unit_bytes);
      if (!head) co_return ErrorChain::with_context(head.error(), "keyframe exceeds MAX_VIDEO_KEYFRAME");
      // With keyframe 10 in flight and 40 waiting, the arrival of 70 discards 40; once 10 is
      // acknowledged, 70 is written. At most one keyframe is ever held back.
      if (pending_keyframe_) {
        keyframes_replaced_ += 1;
        QK_LOG_DEBUG(LOG_TARGET, "unsent keyframe replaced by a newer one",
                     {{"stale", pending_keyframe_->frame_no}, {"frame", frame_no_}});
      }
      pending_keyframe_ = PendingKeyframe{frame_no_, std::move(*head), std::move(frame->unit.data)};
    } else {
      send_datagrams(*frame);
    }
    // Tried after delta frames as well. If the acknowledgement arrived while another branch was
    // being handled, the loop no longer offers its branch, and this call sends the waiting
    // keyframe.
    if (auto failed = co_await send_pending_keyframe()) co_return std::move(*failed);
    // Counts what the encoder delivered, not what reached the network: a keyframe later replaced
    // and a datagram that failed are both included.
    window_.frames = qk_runtime::saturating_add(window_.frames, 1u);
    window_.bytes = qk_runtime::saturating_add(window_.bytes, unit_bytes);
    co_return Turn::Continue;
  }

  // One keyframe in flight at a time: the waiting one is written once the one
  // before it is acknowledged; a newer one replaces it until then, so a stale
  // picture is never sent behind a fresher one.
  asio::awaitable<std::optional<ErrorChain>> send_pending_keyframe() {
    // Harmless to call at any time: with nothing waiting, or with the previous keyframe
    // unacknowledged, it returns without error and leaves the state as it was.
    if (!pending_keyframe_ || (in_flight_.started() && !in_flight_.done())) co_return std::nullopt;
    const PendingKeyframe keyframe = std::move(*pending_keyframe_);
    pending_keyframe_.reset();
    auto wrote = co_await qk_transport::framing::write_frame_parts(*keyframes_, keyframe.head, keyframe.unit);
    if (!wrote) co_return ErrorChain::with_context(wrote.error(), "send keyframe");
    keyframes_sent_ += 1;
    QK_LOG_DEBUG(LOG_TARGET, "keyframe sent", {{"frame", keyframe.frame_no}, {"bytes", keyframe.unit.size()}});
    // Reached only when the earlier task is unstarted or done, so the assignment never discards a
    // running wait. From here in_flight_ blocks the next keyframe until the viewer has
    // acknowledged this one.
    in_flight_ = SessionTask(ex_, acknowledged(*keyframes_));
    co_return std::nullopt;
  }

  // Datagram failures are logged and the session goes on, whereas a failed keyframe write ends it.
  // One bad fragment does not stop the remaining fragments of the frame from being tried.
  void send_datagrams(const PipelineFrame& frame) {
    auto datagrams =
        qk_proto::fragment_frame(epoch_, frame_no_, frame.wall_timestamp_us, frame.unit.data, payload_size_);
    if (!datagrams) {
      QK_LOG_WARN(LOG_TARGET, "send_datagram failed", {{"error", Display{qk_proto::to_string(datagrams.error())}}});
      return;
    }
    for (auto& d : *datagrams) {
      const std::uint32_t n = opt_.drop_every_nth;
      // Drops on purpose by position: with n = 3, two datagrams pass and the third is dropped,
      // then the sixth, because sent and dropped ones both count. A failed send changes neither
      // counter, so the next datagram takes its position. Zero turns dropping off.
      if (n != 0 && (datagrams_sent_ + forced_drops_ + 1) % n == 0) {
        forced_drops_ += 1;
        continue;
      }
      auto sent = args_.peer.send_owned_datagram(std::move(d));  // queued as cut, not copied again
      if (sent) {
        datagrams_sent_ += 1;
      } else if (sent.error().kind == qk_transport::quic::DatagramError::Kind::TooLarge) {
        QK_LOG_DEBUG(LOG_TARGET, "datagram too large for path MTU; skipped");
      } else {
        QK_LOG_WARN(LOG_TARGET, "send_datagram failed",
                    {{"error", Display{qk_transport::quic::to_string(sent.error())}}});
      }
    }
  }

  asio::awaitable<Result<Turn>> on_command(std::optional<HostCommand> command) {
    // A closed command channel is treated like StopSession: nobody is left to steer the session
    // from this side.
    if (!command || command->is<HostCommand::StopSession>()) co_return Turn::EndLocal;
    if (auto* send = command->get_if<HostCommand::SendFiles>()) {
      co_await start_send_file(std::move(send->path));
      co_return Turn::Continue;
    }
    // What kind of command it is gets read before apply_streaming_settings(), which takes the
    // command by mutable reference and may leave it changed.
    const bool option = command->is<HostCommand::SetHostOption>();
    // The viewer keeps its own copy of the clipboard direction: it hears of a change too.
    const bool clipboard = command->is<HostCommand::SetClipboardMode>();
    const bool withdrawn = option && command->get_if<HostCommand::SetHostOption>()->value == 0;
    (void)co_await detail::apply_streaming_settings(args_, *command);
    // Nothing the viewer pressed stays down once control is withdrawn.
    if (withdrawn && input_) input_->release_held();
    // Both announcements read the shared cells, so they must follow the applied change, or they
    // would report the old rights.
    if (option || clipboard) co_await tell_grant();
    if (option) co_await tell_own_grant();
    co_return Turn::Continue;
  }

  // Whether the viewer controls this reri, as the control right stands now, for this reri's
  // own windows: they say so only while it does.
  asio::awaitable<void> tell_own_grant() {
    // A missing control cell counts as no control, here and in tell_grant().
    const bool control = args_.shared.control_allowed && args_.shared.control_allowed->load() != 0;
    ClientEvent granted = ClientEvent::ControlGranted{.granted = control, .role = HOST_SESSION_ROLE};
    (void)co_await send_event(args_.events, std::move(granted));
  }

  // The acceptance again, with the control right and clipboard direction as they stand now, so
  // that the viewer shows whether its input is let through and sends its clipboard only where
  // it may. A viewer that reads no control messages ignores it.
  asio::awaitable<void> tell_grant() {
    qk_proto::Capabilities granted;
    granted.control = args_.shared.control_allowed && args_.shared.control_allowed->load() != 0;
    if (args_.shared.clipboard_direction) granted.clipboard = args_.shared.clipboard_direction->get();
    granted.file_transfer = false;
    const qk_proto::ControlMessage accepted{qk_proto::ControlMessage::SessionAccepted{granted}};
    // The ping task writes to the same control stream. A failed write is only logged: the setting
    // already holds on this side, whether or not the viewer hears of it.
    if (auto wrote = co_await write_control_whole(args_.control.send, accepted); !wrote) {
      QK_LOG_DEBUG(LOG_TARGET, "could not tell the viewer the control grant",
                   {{"error", Display{qk_transport::quic::to_string(wrote.error())}}});
    }
  }

  asio::awaitable<void> start_send_file(std::filesystem::path path) {
    transfer::FileSendSlot::SendTask send;
    if (env_.transfers.send_file) {
      // The path is moved out when the task is called, hence the mutable lambda, which is good for
      // one call. It also refers to this object, so the transfer must not be started after the
      // session object is gone.
      send = [this, path = std::move(path)]() mutable {
        return env_.transfers.send_file(std::move(path), args_.peer, args_.events);
      };
    }
    co_await send_file_.start(ex_, std::move(send), args_.events);
  }

  // Publishes the statistics, then checks the reasons for ending in a fixed order: closed event
  // channel, idle lock, viewer silence. If idle lock and silence fall due on the same tick, the
  // idle lock wins and the session is not marked lost.
  asio::awaitable<Result<Turn>> on_tick() {
    const auto now = clock_.now();
    const StatsWindow window = window_;
    window_ = StatsWindow{};
    // Rates use the time really elapsed, so a late tick does not inflate them: 30 frames over 1.5
    // s give 20 fps.
    const HostTick tick = host_stats_tick(window, now - last_tick_, args_.peer.rtt().smoothed, cells_.loss->get(),
                                          args_.peer.datagram_send_buffer_space(), now - args_.session_start, codec_);
    last_tick_ = now;
    if (tick.queue.queued_bytes > 0) {
      QK_LOG_DEBUG(LOG_TARGET, "video send queue",
                   {{"queued_bytes", tick.queue.queued_bytes},
                    {"queue_pct", tick.queue.queue_pct},
                    {"queue_ms", tick.queue.queue_ms},
                    {"fps", tick.stats.fps},
                    {"mbps", tick.stats.mbps},
                    {"encode_ms", tick.stats.encode_ms},
                    {"rtt_ms", tick.stats.rtt_ms}});
    }
    SessionStatusEvent stats = SessionStatusEvent::Stats{tick.stats};
    co_await report_host_session_event(args_.status, std::move(stats), args_.events);
    if (args_.events.is_closed()) co_return Turn::EndLocal;

    if (args_.idle_lock) {
      // Without any input yet, idleness counts from the session start. With a lock of 10 minutes
      // and the last input at minute 12, the session ends on the first tick from minute 22. Input
      // may be stamped after `now` was read, as reporting waits in between, so a negative span
      // becomes 0. input_ is set here because the loop turns only after open_streams() succeeded.
      const qk_runtime::SteadyTime reference = input_->last_input().value_or(args_.session_start);
      const auto idle = now > reference ? now - reference : std::chrono::nanoseconds{0};
      if (idle >= *args_.idle_lock) {
        QK_LOG_INFO(LOG_TARGET, "unattended idle-lock: ending session", {{"idle_secs", whole_seconds(idle)}});
        co_return Turn::EndLocal;
      }
    }
    // The viewer is heard by whatever of its own arrives: control messages and input events.
    auto heard = cells_.last_heard->get();
    // The later of the two times counts, so a viewer that only moves the pointer stays alive
    // without control messages. The comparison below guards against a time newer than `now`.
    if (auto input = input_ ? input_->last_input() : std::nullopt; input && *input > heard) heard = *input;
    if (now > heard && now - heard >= opt_.liveness_timeout) {
      QK_LOG_INFO(LOG_TARGET, "viewer liveness timeout \u2014 ending session");
      // Tells a vanished viewer apart from an ordinary end; it is set before the loop returns.
      if (args_.shared.session_lost) args_.shared.session_lost->store(true);
      co_return Turn::EndRemote;
    }
    co_return Turn::Continue;
  }

  // ---- the end -------------------------------------------------------------------

  asio::awaitable<void> end(bool locally) {
    (void)locally;
    // The flag goes first, so that capture and the tasks sharing it see the end before the aborts
    // and the closing of the stream.
    session_stop_->store(true);
    // The stream is absent if opening it failed; the same holds for input_ further down.
    if (keyframes_) (void)keyframes_->finish();
    for (SessionTask* task : {&reader_, &pinger_, &forwarder_, &beacon_, &clipboard_, &files_, &in_flight_}) {
      task->abort();
    }
    send_file_.abort();
    if (input_) input_->release_held();
    QK_LOG_DEBUG(LOG_TARGET, "host video ended",
                 {{"frames", frame_no_},
                  {"datagrams", datagrams_sent_},
                  {"forced_dropped", forced_drops_},
                  {"keyframes", keyframes_sent_},
                  {"keyframes_replaced", keyframes_replaced_}});
    const InputStats s = input_ ? input_->stats() : InputStats{};
    // The right as it stands now selects the summary, even if it changed during the session.
    if (args_.shared.control_allowed && args_.shared.control_allowed->load() != 0) {
      QK_LOG_DEBUG(LOG_TARGET, "host input (control granted)",
                   {{"received", s.received},
                    {"injected", s.injected},
                    {"blocked", s.blocked},
                    {"inject_median_us", qk_encode::percentile(s.latency_us, 0.5)}});
    } else {
      QK_LOG_DEBUG(LOG_TARGET, "host input (view-only)",
                   {{"received", s.received}, {"dropped_view_only", s.dropped_view_only}});
    }
    if (capture_error_) QK_LOG_WARN(LOG_TARGET, "video pipeline error ended the session", {{"error", *capture_error_}});
    // The receiver is given up last, after the stop flag is set; frames still queued are discarded
    // unsent.
    video_rx_.reset();
    co_return;
  }

  // The order of declaration matters: clock_ refers to the clock owned by env_, so env_ must be
  // built before it and destroyed after it.
  HostVideoArgs args_;
  HostEnvironment env_;
  HostVideoOptions opt_;
  qk_runtime::Clock& clock_;
  std::minstd_rand rng_;
  asio::any_io_executor ex_;

  // Starts true, so a keyframe is already requested when capture begins: a new viewer has no
  // earlier picture for delta frames to build on.
  std::shared_ptr<std::atomic<bool>> force_keyframe_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> session_stop_ = std::make_shared<std::atomic<bool>>(false);
  // Empty until start_up() creates the channel, and emptied again by end().
  std::optional<qk_runtime::Receiver<PipelineMessage>> video_rx_;
  EncoderReportSender encoder_reports_;
  ControlCells cells_;
  std::shared_ptr<HostInput> input_;
  std::optional<qk_transport::quic::SendStream> keyframes_;

  SessionTask reader_, forwarder_, pinger_, clipboard_, files_, input_task_, beacon_;
  transfer::FileSendSlot send_file_;
  SessionTask in_flight_;  // waits for the last keyframe's acknowledgement
  // A keyframe waiting for the one in flight: its encoded message head and the access unit.
  struct PendingKeyframe {
    std::uint32_t frame_no = 0;
    qk_proto::Bytes head;
    std::vector<std::uint8_t> unit;
  };
  // Filled by on_message() and emptied by send_pending_keyframe(), which moves the contents out
  // before it writes.
  std::optional<PendingKeyframe> pending_keyframe_;
  std::uint64_t keyframes_sent_ = 0;
  std::uint64_t keyframes_replaced_ = 0;

  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint8_t codec_ = 0;
  qk_capture::ScreenArea capture_area_;
  std::size_t payload_size_ = qk_proto::DEFAULT_FRAGMENT_PAYLOAD;
  // Stays 0 throughout the session and is written into both keyframe heads and datagrams.
  std::uint16_t epoch_ = 0;
  std::uint32_t frame_no_ = 0;
  std::uint64_t datagrams_sent_ = 0;
  std::uint64_t forced_drops_ = 0;
  StatsWindow window_;
  qk_runtime::SteadyTime last_tick_{};
  // Noted when the pipeline fails during the loop and logged by end(); such a failure ends the
  // session as a remote end, not as an error.
  std::optional<std::string> capture_error_;
};

}  // namespace

// The session object lives in this coroutine's frame, so it stays valid across all waits until
// run() has finished.
asio::awaitable<Result<bool>> run_host_video(HostVideoArgs args, HostEnvironment env, HostVideoOptions options) {
  HostVideo video(std::move(args), std::move(env), options);
  co_return co_await video.run();
}

RunHostVideoFn host_video(HostEnvironment env, HostVideoOptions options) {
  // Each call copies env, so one function can serve many sessions. The lambda is no coroutine
  // itself: it hands its values to run_host_video(), which takes them by value, so the awaitable
  // does not refer back to the lambda's captures.
  return [env = std::move(env), options](HostVideoArgs args) -> asio::awaitable<Result<bool>> {
    return run_host_video(std::move(args), env, options);
  };
}

}  // namespace qk_client_core::host
