// The streaming part of a host session over loopback QUIC: small synthetic
// pictures encoded for real, a scripted viewer collecting what arrives, the
// test homebase on the host's link, and the session's timers on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <qk_runtime/channel_await.h>
#include <qk_runtime/sleep.h>
#include "channels/event_send.h"
#include "host/streaming/streaming_session_fixture.h"

namespace qk_client_core::host::video_testing {
namespace {

using qk_capture::InjectionRecord;
using qk_proto::HomebaseMessage;
using qk_proto::MouseButton;

// ---- the picture ---------------------------------------------------------------------

TEST_F(HostVideoTest, KeyframesTravelOnTheStreamAndDeltasAsDatagramsUnderOneNumbering) {
  // The body is a coroutine, so a failed precondition leaves it through CO_REQUIRE, which records
  // the failure and does co_return; the plain return inside the ASSERT macros would not compile
  // here. A body still unfinished after 20 s fails the test.
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    auto result = start(args(), options());

    // Live, then the first statistics at once, without the clock moving.
    CO_REQUIRE(co_await eventually([&] { return went_live() && stats_events() >= 1; }, 10s));
    // The first picture is a keyframe numbered 1, then deltas follow as datagrams.
    CO_REQUIRE(
        co_await eventually([&] { return !received->keyframes.empty() && received->datagrams.size() >= 5; }, 10s));
    EXPECT_EQ(received->keyframes[0].frame_no, 1u);
    EXPECT_EQ(received->keyframes[0].epoch, 0u);
    EXPECT_GT(received->keyframes[0].timestamp, 1'600'000'000'000'000u);  // host wall clock, microseconds
    for (const auto& d : received->datagrams) EXPECT_GT(d.frame_no, 1u);

    // A keyframe request: a later keyframe, numbered in the same sequence.
    ControlMessage request{ControlMessage::RequestKeyframe{}};
    CO_REQUIRE(co_await viewer->send(std::move(request)));
    CO_REQUIRE(co_await eventually([&] { return received->keyframes.size() >= 2; }, 10s));
    // At least one delta came between the two keyframes, so the second one's number must be above
    // 2.
    const std::uint32_t second = received->keyframes[1].frame_no;
    EXPECT_GT(second, 2u);
    // Frames on both paths share the numbers 1, 2, 3, ... with no gap and no repeat.
    CO_REQUIRE(co_await eventually(
        [&] {
          // Keyframes and datagrams are collected by separate coroutines, so their order of
          // arrival says nothing; the set only asks whether each number has been seen. Going to
          // second + 2 also demands deltas after the second keyframe: if it is number 9, then 1 to
          // 11 must all be there.
          std::set<std::uint32_t> seen;
          for (auto n : received->frame_numbers()) seen.insert(n);
          for (std::uint32_t n = 1; n <= second + 2; ++n)
            if (!seen.contains(n)) return false;
          return true;
        },
        10s));

    auto ended = co_await stop_session(result);
    CO_REQUIRE(ended.has_value());
    EXPECT_TRUE(*ended);  // ended on this side
    CO_REQUIRE(co_await eventually([&] { return received->keyframe_stream_ended; }));

    // Pictures keep coming until the stop takes effect, so the total can be above the second
    // keyframe's number but not below it.
    const auto frames = logged("host video ended", "frames");
    CO_REQUIRE(frames.has_value());
    EXPECT_GE(std::stoul(*frames), second);
    EXPECT_EQ(logged("host video ended", "forced_dropped"), "0");
    EXPECT_TRUE(capture->find("host video pipeline started", VIDEO_TARGET).has_value());
  }());
}

// Withholding happens on the host before sending, so the host's own closing log line gives exact
// counts, whatever the viewer happens to receive.
TEST_F(HostVideoTest, EveryThirdDatagramIsWithheldAndCounted) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    auto o = options();
    o.video.drop_every_nth = 3;
    auto result = start(args(), std::move(o));
    CO_REQUIRE(co_await eventually([&] { return received->datagrams.size() >= 12; }, 10s));
    auto ended = co_await stop_session(result);
    CO_REQUIRE(ended.has_value());

    // A missing log line or field reads as 0, so the check on dropped below fails in the ordinary
    // way instead of std::stoull throwing on a missing value.
    const auto sent = std::stoull(logged("host video ended", "datagrams").value_or("0"));
    const auto dropped = std::stoull(logged("host video ended", "forced_dropped").value_or("0"));
    EXPECT_GT(dropped, 0u);
    // Every third datagram in the order they were built.
    EXPECT_EQ(dropped, (sent + dropped) / 3);
    // QUIC datagrams may be lost, so the full number need not arrive and the result of this wait
    // is ignored. Only the upper bound is certain: the viewer cannot hold more than the host says
    // it sent.
    co_await eventually([&] { return received->datagrams.size() >= sent; }, 1s);
    EXPECT_LE(received->datagrams.size(), sent);
  }());
}

// ---- how a session ends ---------------------------------------------------------------

struct Companions {
  // The flags are shared between the companion coroutines, which set them, and the test body,
  // which reads them. They are held by shared_ptr, so a companion can still write its end flag
  // however late it is stopped.
  bool clipboard_started = false, files_started = false;
  bool clipboard_ended = false, files_ended = false;
  // True when the callbacks were handed the very cells in the host's shared state, not copies, so
  // that a later change of a setting reaches a running companion.
  bool live_cells = false;
};

// Stands in for a companion task: notes its start, waits, notes its end.
asio::awaitable<void> companion(std::shared_ptr<Companions> seen, std::shared_ptr<qk_runtime::ManualClock> clock,
                                bool Companions::*started, bool Companions::*ended) {
  (*seen).*started = true;
  // If the session stops the companion by breaking off its sleep with an exception, the catch lets
  // the coroutine go on to note its end. Without it the ended flag would stay false and the
  // companion would look as if it had never been stopped.
  try {
    co_await qk_runtime::sleep_for(*clock, std::chrono::hours(1));
  } catch (...) {
  }
  (*seen).*ended = true;
}

// Runs a session with all its helpers busy, stops it from the host's side, and then looks for
// anything left over: sleepers on the clock, companions without an end, further heartbeats, or a
// keyframe stream left open.
TEST_F(HostVideoTest, StopSessionEndsLocallyAndStopsEveryHelper) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    shared.control_allowed->store(1);
    // The viewer's input stream is open, so input injection waits on no timer.
    auto input = co_await viewer->connection().open_uni();
    CO_REQUIRE(input.has_value());
    // The host learns of a QUIC stream only when data arrives on it, so opening it is not enough
    // and one event has to be sent.
    CO_REQUIRE(co_await send_input(*input, InputEvent::PointerMove{1, 1}));
    // The companion tasks of the files-and-clipboard side: started with the
    // host's live cells, and waiting until the session stops them.
    auto seen = std::make_shared<Companions>();
    auto o = options();
    auto c = clock;
    const auto direction = shared.clipboard_direction;
    const auto policy = shared.file_policy;
    o.env.transfers.clipboard = [seen, c, direction](qk_transport::quic::Connection,
                                                     std::shared_ptr<LockedCell<ClipboardDirection>> d,
                                                     ClientEventSender) {
      // This compares the pointers, not the values: a copy holding the same direction would fail.
      seen->live_cells = d == direction;
      return companion(seen, c, &Companions::clipboard_started, &Companions::clipboard_ended);
    };
    o.env.transfers.accept_files = [seen, c, policy](qk_transport::quic::Connection, ClientEventSender,
                                                     std::shared_ptr<LockedCell<FileTransferPolicy>> p) {
      // Joined with the flag's earlier value, so a wrong clipboard cell that was already noticed
      // is not covered up by a right policy cell.
      seen->live_cells = seen->live_cells && p == policy;
      return companion(seen, c, &Companions::files_started, &Companions::files_ended);
    };
    auto result = start(args(), std::move(o));
    CO_REQUIRE(co_await eventually([&] { return batches() >= 1 && !hb.heartbeats().empty(); }, 10s));
    EXPECT_TRUE(seen->clipboard_started && seen->files_started);
    EXPECT_TRUE(seen->live_cells);

    auto ended = co_await stop_session(result);
    CO_REQUIRE(ended.has_value());
    EXPECT_TRUE(*ended);

    // The statistics ticker, the ping sender and the beacon wait on the clock
    // while they run; once the session is over nothing does.
    EXPECT_TRUE(co_await eventually([&] { return clock->sleepers() == 0; }));
    EXPECT_TRUE(seen->clipboard_ended && seen->files_ended);
    // The count is taken after the last sleeper has gone. Then 20 s pass on the manual clock,
    // enough for a beacon still running to fall due, and 300 ms of waiting on a condition that is
    // never true give a late heartbeat time to arrive.
    const std::size_t beats = hb.heartbeats().size();
    clock->advance(20s);
    co_await eventually([] { return false; }, 300ms);
    EXPECT_EQ(hb.heartbeats().size(), beats);
    EXPECT_TRUE(received->keyframe_stream_ended);
    // The input counters are logged once, as control stood at the end.
    EXPECT_EQ(capture->count("host input (control granted)"), 1u);
    EXPECT_EQ(logged("host input (control granted)", "received"), "1");
  }());
}

// Ends decided elsewhere than by a command or a timer.
enum class Closer { CommandChannel, UiChannel, ViewerEndSession };

// The field local is the value the session must return: true when the end was decided on the
// host's side, false when it came from the viewer.
struct CloserCase {
  const char* name;
  Closer closer;
  bool local;
};

class SessionEndTest : public HostVideoTest, public ::testing::WithParamInterface<CloserCase> {};

// All three rows wait for the first statistics before closing anything, so each one ends a session
// that is already streaming and not one that is still starting.
TEST_P(SessionEndTest, EndsWithWhereItWasDecided) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    auto result = start(args(), options());
    CO_REQUIRE(co_await eventually([&] { return went_live() && stats_events() >= 1; }, 10s));
    switch (GetParam().closer) {
      case Closer::CommandChannel:
        // Assigning an empty sender drops the fixture's own one and so closes the channel. No
        // StopSession is sent; the closed channel alone has to end the session.
        commands.first = HostCommandSender{};
        break;
      case Closer::UiChannel:
        // The next statistics report finds the UI's channel closed.
        events.second = ClientEventReceiver{};
        // The session notices the closed channel only when it tries to report something, and the
        // ticker stands still until the manual clock moves.
        clock->advance(1s);
        break;
      case Closer::ViewerEndSession:
        CO_REQUIRE(co_await viewer->send_end_session());
        break;
    }
    CO_REQUIRE(co_await eventually([&] { return result.is_done(); }, 10s));
    auto ended = co_await result.get();
    CO_REQUIRE(ended.has_value());
    EXPECT_EQ(*ended, GetParam().local);
  }());
}

// GoogleTest accepts only letters, digits and underscores in the names of parameterized tests, so
// the case names are written without spaces.
INSTANTIATE_TEST_SUITE_P(Closers, SessionEndTest,
                         ::testing::Values(CloserCase{"CommandChannelClosed", Closer::CommandChannel, true},
                                           CloserCase{"UiChannelClosed", Closer::UiChannel, true},
                                           CloserCase{"ViewerEndedIt", Closer::ViewerEndSession, false}),
                         [](const ::testing::TestParamInfo<CloserCase>& info) { return std::string(info.param.name); });

// Nothing is sent by the viewer after connect(), so the whole time on the clock counts as silence.
// The two steps lie on either side of the five-second limit, at 4.9 s and 5.9 s.
TEST_F(HostVideoTest, ASilentViewerEndsTheSessionAfterFiveSecondsNotLocally) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    auto result = start(args(), options());
    CO_REQUIRE(co_await eventually([&] { return stats_events() >= 1; }, 10s));
    // 4.9 s of silence keeps the session.
    CO_REQUIRE(co_await advance_one_tick(4900ms, result));
    EXPECT_FALSE(result.is_done());
    // The next tick comes a period after the late one, at 5.9 s: it ends the session.
    clock->advance(1s);
    CO_REQUIRE(co_await eventually([&] { return result.is_done(); }, 10s));
    auto ended = co_await result.get();
    CO_REQUIRE(ended.has_value());
    EXPECT_FALSE(*ended);
    EXPECT_TRUE(capture->contains(Level::Info, VIDEO_TARGET, "viewer liveness timeout \u2014 ending session"));
  }());
}

// The silence is applied in a single jump of the clock, and idle_secs is the text expected in the
// log. That text is the time actually spent idle and not the length of the lock, so 301 s against
// a 300 s lock logs "301".
struct IdleCase {
  std::chrono::seconds silence;
  bool local;  // ended by the idle lock
  const char* idle_secs;
};

class IdleLockTest : public HostVideoTest, public ::testing::WithParamInterface<IdleCase> {};

// Each of these silences is also far past the viewer's five-second limit, so both reasons to end
// hold from 300 s on and the lock has to win. The return value tells them apart: 299 s gives
// false, for a lost viewer, while 300 s gives true, for a local end at exactly the limit.
TEST_P(IdleLockTest, AnUnattendedSessionWithoutInputEndsAtItsIdleLock) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    auto a = args();
    a.idle_lock = 300s;
    auto result = start(std::move(a), options());
    CO_REQUIRE(co_await eventually([&] { return stats_events() >= 1; }, 10s));
    clock->advance(GetParam().silence);
    CO_REQUIRE(co_await eventually([&] { return result.is_done(); }, 10s));
    auto ended = co_await result.get();
    CO_REQUIRE(ended.has_value());
    EXPECT_EQ(*ended, GetParam().local);
    if (GetParam().local) {
      EXPECT_EQ(logged("unattended idle-lock: ending session", "idle_secs"), GetParam().idle_secs);
    } else {
      // Short of the lock: the viewer's silence ends it instead.
      EXPECT_FALSE(capture->find("unattended idle-lock: ending session").has_value());
    }
  }());
}

INSTANTIATE_TEST_SUITE_P(Silence, IdleLockTest,
                         ::testing::Values(IdleCase{299s, false, ""}, IdleCase{300s, true, "300"},
                                           IdleCase{301s, true, "301"}));

// The lock is 3 s here and the rounds are 2 s apart, so no round reaches it alone, but the four
// together make 8 s. The session lives through them only if each input starts the idle time again.
TEST_F(HostVideoTest, InputKeepsAnUnattendedSessionFromItsIdleLock) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    shared.control_allowed->store(1);
    auto a = args();
    a.idle_lock = 3s;
    auto result = start(std::move(a), options());
    auto input = co_await viewer->connection().open_uni();
    CO_REQUIRE(input.has_value());
    CO_REQUIRE(co_await eventually([&] { return stats_events() >= 1; }, 10s));
    for (int i = 0; i < 4; ++i) {
      // Viewer input and control traffic every two seconds: neither lock nor liveness.
      const std::size_t before = batches();
      CO_REQUIRE(co_await send_input(*input, InputEvent::PointerMove{10, 10}));
      CO_REQUIRE(co_await viewer->send_quality_report());
      CO_REQUIRE(co_await eventually([&] { return batches() > before; }));
      // The quality report leaves no trace the test could wait for, so it gets a fixed 100 ms to
      // be read before the clock moves.
      co_await eventually([] { return false; }, 100ms);  // the report too
      CO_REQUIRE(co_await advance_one_tick(2s, result));
      EXPECT_FALSE(result.is_done()) << "turn " << i;
    }
    // Then nothing more: three seconds later the lock ends it here.
    clock->advance(3s);
    CO_REQUIRE(co_await eventually([&] { return result.is_done(); }, 10s));
    auto ended = co_await result.get();
    CO_REQUIRE(ended.has_value());
    EXPECT_TRUE(*ended);
  }());
}

// ---- start-up and keyframe failures ---------------------------------------------------

using qk_encode::pipeline::PipelineFailed;
using qk_encode::pipeline::PipelineFrame;
using qk_encode::pipeline::VideoSendQueueSender;

// What the stand-in capture thread does with its queue.
using CaptureScript = std::function<Result<void>(VideoSendQueueSender&)>;

// The field plain is the outermost message alone, while chain is that message followed by its
// causes, joined with ": ". The two are equal when there is no deeper cause.
struct StartCase {
  const char* name;
  CaptureScript script;
  bool wait_out_start = false;  // move the clock past the 10 s start-up wait
  const char* plain;
  const char* chain;
};

class StartFailureTest : public HostVideoTest, public ::testing::WithParamInterface<StartCase> {};

// There is no connect() here: the session waits for the capture thread's first message before it
// needs either link, so the connections in args() can stay unconnected.
TEST_P(StartFailureTest, FailsWithTheTextOfItsCause) {
  const StartCase& c = GetParam();
  std::shared_ptr<std::atomic<bool>> stop_seen;
  // Keeps the queue's sender alive after the callback has returned. If it were destroyed there,
  // the queue would close at once and the row that sends nothing would end as a closed queue,
  // without ever reaching its ten-second wait.
  std::optional<VideoSendQueueSender> kept;
  run([&]() -> asio::awaitable<void> {
    auto o = options();
    // The callback captures by reference, so the case, the stop flag and the kept sender are
    // declared outside the coroutine and outlive the session that calls it.
    o.env.start_capture = [&](qk_encode::pipeline::CaptureParams, qk_encode::pipeline::SharedFlag,
                              qk_encode::pipeline::SharedFlag stop, VideoSendQueueSender queue,
                              qk_encode::pipeline::QualityReportReceiver,
                              qk_encode::pipeline::CaptureEnvironment) -> Result<void> {
      stop_seen = stop;
      // The script gets the sender by reference, so it can replace it with an empty one to close
      // the queue; what is left of it is then moved into kept.
      auto r = c.script(queue);
      kept.emplace(std::move(queue));
      return r;
    };
    auto result = start(args(), std::move(o));
    if (c.wait_out_start) {
      // The session must already be sleeping on the clock before it is advanced. A wait that began
      // after the jump would count its ten seconds from the new time and never run out.
      CO_REQUIRE(co_await eventually([&] { return clock->sleepers() >= 1; }));
      clock->advance(10s);
    }
    CO_REQUIRE(co_await eventually([&] { return result.is_done(); }, 10s));
    auto ended = co_await result.get();
    CO_REQUIRE(!ended.has_value());
    EXPECT_EQ(ended.error().plain(), c.plain);
    EXPECT_EQ(ended.error().chain(), c.chain);
    // The capture thread is told to stop, unless it never started.
    if (std::string_view(c.plain) != "spawn capture thread") {
      CO_REQUIRE(stop_seen != nullptr);
      EXPECT_TRUE(stop_seen->load());
    }
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartFailureTest,
    ::testing::Values(
        StartCase{"NoThread",
                  [](VideoSendQueueSender&) -> Result<void> { return fail_msg("Resource temporarily unavailable"); },
                  false, "spawn capture thread", "spawn capture thread: Resource temporarily unavailable"},
        StartCase{"FailedWithText",
                  [](VideoSendQueueSender& q) -> Result<void> {
                    // The text of the failure is passed on as it is, with nothing put in front, so
                    // plain and chain are the same.
                    q.try_send(PipelineFailed{"Screen capture unavailable: no display"});
                    return {};
                  },
                  false, "Screen capture unavailable: no display", "Screen capture unavailable: no display"},
        StartCase{"FailedWithoutText",
                  [](VideoSendQueueSender& q) -> Result<void> {
                    // Without a text of its own the failure gets the general message, the same one
                    // as for a closed queue or a start that times out.
                    q.try_send(PipelineFailed{std::nullopt});
                    return {};
                  },
                  false, "capture pipeline did not start", "capture pipeline did not start"},
        StartCase{"FrameFirst",
                  [](VideoSendQueueSender& q) -> Result<void> {
                    // The first message has to be PipelineStarted, which carries the picture size
                    // and the encoder. A frame in its place counts as a failed start and is not
                    // streamed.
                    q.try_send(PipelineFrame{});
                    return {};
                  },
                  false, "capture pipeline did not start", "capture pipeline did not start"},
        StartCase{"QueueClosed",
                  [](VideoSendQueueSender& q) -> Result<void> {
                    // Move-assigning an empty sender destroys the real one, so the session sees
                    // the queue close before any message.
                    q = VideoSendQueueSender{};
                    return {};
                  },
                  false, "capture pipeline did not start", "capture pipeline did not start"},
        StartCase{"NothingWithinTenSeconds", [](VideoSendQueueSender&) -> Result<void> { return {}; }, true,
                  "capture pipeline did not start", "capture pipeline did not start"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// Four keyframes go in and three come out: the first is delivered, the second is stuck in flight,
// the third waits, and the fourth takes the third's place. The last two differ in size, 1000 and
// 2000 bytes, so the one that arrives can be told from the one replaced.
TEST_F(HostVideoTest, AKeyframeWaitingBehindOneInFlightIsReplacedByANewerOneNotSentAsWell) {
  // Declared outside the coroutine because the callback made by fn() keeps a pointer to it, and
  // the sender it stores must stay open for as long as the session runs.
  ScriptedCapture capture_thread;
  run([&]() -> asio::awaitable<void> {
    qk_runtime::Future<Result<bool>> result;
    CO_REQUIRE(co_await start_live(capture_thread, result));
    CO_REQUIRE(co_await hold_a_keyframe_in_flight(capture_thread, 2000));
    received->hold_keyframes = false;
    CO_REQUIRE(co_await eventually([&] { return received->keyframes.size() >= 3; }, 10s));
    co_await eventually([] { return false; }, 300ms);  // nothing else comes
    std::vector<std::uint32_t> numbers;
    for (const auto& k : received->keyframes) numbers.push_back(k.frame_no);
    // The number 3 was already given to the replaced keyframe and is not used again, so the viewer
    // sees a gap there. The wait before this would have let a late number 3 arrive.
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 4}));
    EXPECT_EQ(received->keyframes.back().data.size(), 2000u);
    auto ended = co_await stop_session(result);
    EXPECT_TRUE(ended.has_value());
    EXPECT_EQ(logged("host video ended", "keyframes"), "3");
    EXPECT_EQ(logged("host video ended", "keyframes_replaced"), "1");
  }());
}

// One byte over the limit, 1,048,577 bytes, is an error of the session and not a dropped picture:
// the future holds an error without any stop having been sent.
TEST_F(HostVideoTest, AKeyframeOverOneMebibyteEndsTheSessionWithAnError) {
  ScriptedCapture capture_thread;
  run([&]() -> asio::awaitable<void> {
    qk_runtime::Future<Result<bool>> result;
    CO_REQUIRE(co_await start_live(capture_thread, result));
    capture_thread.send_keyframe(qk_proto::MAX_VIDEO_KEYFRAME + 1);
    auto ended = co_await result.get();
    CO_REQUIRE(!ended.has_value());
    EXPECT_EQ(ended.error().plain(), "keyframe exceeds MAX_VIDEO_KEYFRAME");
    // The chain has to name the limit, 1048576; the size of the keyframe itself would read 1048577
    // and not match.
    EXPECT_NE(ended.error().chain().find("1048576"), std::string::npos) << ended.error().chain();
  }());
}

// The other side of the same boundary: the limit itself is still allowed, and the keyframe arrives
// whole.
TEST_F(HostVideoTest, AKeyframeOfExactlyOneMebibyteIsSent) {
  ScriptedCapture capture_thread;
  run([&]() -> asio::awaitable<void> {
    qk_runtime::Future<Result<bool>> result;
    CO_REQUIRE(co_await start_live(capture_thread, result));
    capture_thread.send_keyframe(qk_proto::MAX_VIDEO_KEYFRAME);
    CO_REQUIRE(co_await eventually([&] { return !received->keyframes.empty(); }, 10s));
    EXPECT_EQ(received->keyframes[0].data.size(), qk_proto::MAX_VIDEO_KEYFRAME);
    auto ended = co_await stop_session(result);
    EXPECT_TRUE(ended.has_value());
  }());
}

TEST_F(HostVideoTest, AKeyframeThatCannotBeWrittenEndsTheSessionWithAnError) {
  ScriptedCapture capture_thread;
  run([&]() -> asio::awaitable<void> {
    qk_runtime::Future<Result<bool>> result;
    CO_REQUIRE(co_await start_live(capture_thread, result));
    // A keyframe is waiting behind one in flight when the connection ends, so
    // the write that fails is the waiting one's, whichever of the session's
    // tasks hears of the end first: the viewer stops reading, the second
    // keyframe stays in flight, and a fourth replaces the third while it waits.
    CO_REQUIRE(co_await hold_a_keyframe_in_flight(capture_thread, 1000));
    // This is the same connection that args() gave the session as its peer, so closing it here
    // takes it away under the write that is still waiting.
    host_conn.close(0, "gone");
    auto ended = co_await result.get();
    CO_REQUIRE(!ended.has_value());
    EXPECT_EQ(ended.error().plain(), "send keyframe");
  }());
  // The session's figures are reported all the same, the keyframes sent before among them.
  EXPECT_EQ(logged("host video ended", "keyframes"), "2");
}

TEST_F(HostVideoTest, AKeyframeStreamThatCannotBeOpenedEndsTheSessionWithAnError) {
  ScriptedCapture capture_thread;
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    // Closed before the session starts, so capture starts normally and opening the keyframe stream
    // is the first thing to fail. start_live() cannot be used here, as it waits for a session that
    // goes live.
    host_conn.close(0, "gone");
    auto o = options();
    o.env.start_capture = capture_thread.fn();
    auto result = start(args(), std::move(o));
    auto ended = co_await result.get();
    CO_REQUIRE(!ended.has_value());
    EXPECT_EQ(ended.error().plain(), "open keyframe stream");
  }());
}

// The same message that makes a start fail with an error has another result once the session is
// live: it ends with the value false, and the cause is found only in the log.
TEST_F(HostVideoTest, ACaptureFailureAfterStartUpEndsNotLocallyWithOneWarning) {
  ScriptedCapture capture_thread;
  run([&]() -> asio::awaitable<void> {
    qk_runtime::Future<Result<bool>> result;
    CO_REQUIRE(co_await start_live(capture_thread, result));
    capture_thread.queue->try_send(PipelineFailed{"capture: the screen went away"});
    auto ended = co_await result.get();
    CO_REQUIRE(ended.has_value());
    EXPECT_FALSE(*ended);
    EXPECT_EQ(capture->count("video pipeline error ended the session"), 1u);
    EXPECT_EQ(logged("video pipeline error ended the session", "error"), "capture: the screen went away");
  }());
}

// ---- host commands during the session -------------------------------------------------

TEST_F(HostVideoTest, SettingsCommandsReachTheHostsSharedStateWhileStreaming) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    auto result = start(args(), options());
    CO_REQUIRE(co_await eventually([&] { return went_live(); }, 10s));
    VideoPrefs prefs;
    prefs.fps = 15;
    send_command(HostCommand::SetVideoPrefs{prefs});
    send_command(HostCommand::SetUnattendedPassword{"$argon2id$v=19$m=65536,t=3,p=1$c2FsdA$aGFzaA"});
    send_command(HostCommand::SetHostOption{1});
    send_command(HostCommand::SetClipboardMode{ClipboardDirection::HostToViewer});
    send_command(HostCommand::RequestNewPin{});
    // RequestNewPin was sent last on a channel that keeps its order, so once its flag is set the
    // four settings before it have been taken up too, and they can be checked without waits of
    // their own.
    CO_REQUIRE(co_await eventually([&] { return shared.pin_refresh_requested->load(); }));
    EXPECT_EQ(shared.video_prefs->get().fps, 15u);
    EXPECT_EQ(shared.unattended->with([](const UnattendedSettings& u) { return u.password_phc; }),
              "$argon2id$v=19$m=65536,t=3,p=1$c2FsdA$aGFzaA");
    EXPECT_EQ(shared.control_allowed->load(), 1);
    EXPECT_EQ(shared.clipboard_direction->get(), ClipboardDirection::HostToViewer);

    // Without a transfer side a file cannot be sent; the UI hears why.
    send_command(HostCommand::SendFiles{"/tmp/x.txt"});
    // options() sets no function for sending files, so the command can only be answered with a
    // finished transfer that never started. The session itself has to go on, as the next line
    // checks.
    CO_REQUIRE(co_await eventually([&] { return !events_of<ClientEvent::TransferFinished>().empty(); }, 5s));
    EXPECT_FALSE(result.is_done());
    auto ended = co_await stop_session(result);
    EXPECT_TRUE(ended.has_value());
  }());
}

// The host's own windows hear whether its viewer controls it: once the session streams, with the
// right its admission set (here view only), and again each time the right changes.
TEST_F(HostVideoTest, TheHostsWindowsHearTheControlRightAsItStands) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    // Set before the start, because the first event reports the right as it stands when the
    // session begins to stream.
    shared.control_allowed->store(0);
    auto result = start(args(), options());
    // The fixture keeps every event it has ever read, so this list grows from the start of the
    // session. The exact sizes below therefore also catch an event sent twice, and the final list
    // shows the order of the changes.
    const auto grants = [&] {
      std::vector<bool> out;
      for (const auto& g : events_of<ClientEvent::ControlGranted>())
        if (g.role == HOST_SESSION_ROLE) out.push_back(g.granted);
      return out;
    };
    CO_REQUIRE(co_await eventually([&] { return went_live() && grants().size() == 1; }, 10s));
    EXPECT_EQ(grants(), std::vector<bool>{false});
    send_command(HostCommand::SetHostOption{1});
    CO_REQUIRE(co_await eventually([&] { return grants().size() == 2; }, 10s));
    send_command(HostCommand::SetHostOption{0});
    CO_REQUIRE(co_await eventually([&] { return grants().size() == 3; }, 10s));
    EXPECT_EQ(grants(), (std::vector<bool>{false, true, false}));
    auto ended = co_await stop_session(result);
    EXPECT_TRUE(ended.has_value());
  }());
}

// Sends that each wait until the test lets one finish; counts those started.
struct HeldSends {
  // One message lets one waiting send go on. Its value is not looked at, so the 1 and 2 sent below
  // are only there to be received.
  std::pair<qk_runtime::Sender<int>, qk_runtime::Receiver<int>> release = qk_runtime::unbounded_channel<int>();
  int started = 0;
};

// Both parameters are taken by value: the coroutine is suspended long after the callback that made
// it has returned, and it needs its own hold on the counter and the event channel until then.
asio::awaitable<void> held_send(std::shared_ptr<HeldSends> held, ClientEventSender events) {
  ++held->started;
  (void)co_await held->release.second.recv();
  // An empty error means that the transfer succeeded, which is how the test tells this end from a
  // refusal, where a text is set.
  ClientEvent finished = ClientEvent::TransferFinished{std::nullopt};
  (void)co_await send_event(events, std::move(finished));
}

// One outgoing file at a time: a SendFiles while one is under way is refused at once with
// why, the one under way goes on to its end, and the next one after it is started.
TEST_F(HostVideoTest, ASecondSendWhileOneRunsIsRefusedAtOnce) {
  auto held = std::make_shared<HeldSends>();
  // Refusals and real ends arrive as the same kind of event, so their order in this list shows
  // which came first: the refusal at index 0, the end of the first file at index 1.
  const auto finishes = [&] {
    std::vector<std::optional<std::string>> out;
    for (const auto& f : events_of<ClientEvent::TransferFinished>()) out.push_back(f.error);
    return out;
  };
  const auto send_files = [&] { send_command(HostCommand::SendFiles{"/tmp/report.pdf"}); };
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    auto o = options();
    o.env.transfers.send_file = [held](std::filesystem::path, qk_transport::quic::Connection,
                                       ClientEventSender events) { return held_send(held, std::move(events)); };
    auto result = start(args(), std::move(o));
    CO_REQUIRE(co_await eventually([&] { return went_live(); }, 10s));

    send_files();
    CO_REQUIRE(co_await eventually([&] { return held->started == 1; }, 5s));
    // The first send is still waiting on its release, so this command certainly meets a transfer
    // under way.
    send_files();
    CO_REQUIRE(co_await eventually([&] { return finishes().size() == 1; }, 5s));
    EXPECT_EQ(finishes()[0], std::optional<std::string>("a transfer is already in progress"));
    // The refusal comes before the send function is called: a second call would have raised the
    // counter to 2.
    EXPECT_EQ(held->started, 1);

    held->release.first.try_send(1);
    CO_REQUIRE(co_await eventually([&] { return finishes().size() == 2; }, 5s));
    EXPECT_EQ(finishes()[1], std::nullopt);
    send_files();
    EXPECT_TRUE(co_await eventually([&] { return held->started == 2; }, 5s))
        << "a new send starts once the first has finished";

    // Releases the second send as well before the session is stopped, so no transfer is left
    // waiting on the channel.
    held->release.first.try_send(2);
    auto ended = co_await stop_session(result);
    EXPECT_TRUE(ended.has_value());
  }());
}

// ---- the homebase during the session --------------------------------------------------

TEST_F(HostVideoTest, TheHomebaseHearsHeartbeatsAndIsAnsweredDuringTheSession) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    auto result = start(args(), options());
    CO_REQUIRE(co_await eventually([&] { return !hb.heartbeats().empty(); }, 10s));
    // Taken as a copy, since further heartbeats can arrive while the fields are compared. The
    // expected values are the ones args() gave the session.
    const auto beat = hb.heartbeats()[0];
    EXPECT_EQ(beat.from, host_desk.reri_id());
    EXPECT_EQ(beat.heartbeat.session_id, session_id());
    EXPECT_EQ(beat.heartbeat.viewer_reri_id, viewer_desk.reri_id());
    EXPECT_EQ(beat.heartbeat.host_reri_id, host_desk.reri_id());
    EXPECT_EQ(beat.heartbeat.started_at, 1'700'000'000u);
    EXPECT_EQ(beat.heartbeat.transport, qk_proto::TransportKind::Direct);

    // A push meant for the host loop is answered now, not after the session.
    HomebaseMessage other = HomebaseMessage::TerminateSession{qk_proto::SessionId{}};
    auto answer = co_await hb.async_push(host_desk.reri_id(), std::move(other));
    CO_REQUIRE(answer.has_value());
    const HomebaseMessage refused = HomebaseMessage::Rejected{qk_proto::RejectReason::Unavailable};
    EXPECT_EQ(*answer, refused);
    EXPECT_FALSE(result.is_done());

    // The homebase orders this session's end: acknowledged, and the session ends not locally.
    HomebaseMessage order = HomebaseMessage::TerminateSession{session_id()};
    auto ack = co_await hb.async_push(host_desk.reri_id(), std::move(order));
    CO_REQUIRE(ack.has_value());
    const HomebaseMessage acked = HomebaseMessage::Ack{};
    EXPECT_EQ(*ack, acked);
    clock->advance(1s);
    CO_REQUIRE(co_await eventually([&] { return result.is_done(); }, 10s));
    auto ended = co_await result.get();
    CO_REQUIRE(ended.has_value());
    EXPECT_FALSE(*ended);
    EXPECT_TRUE(capture->contains(Level::Info, VIDEO_TARGET, "admin ordered this session ended"));
  }());
}

// ---- input ----------------------------------------------------------------------------

TEST_F(HostVideoTest, AViewerHeardOnlyThroughItsInputIsAliveUntilItFallsSilent) {
  // Three rounds of 3 s make 9 s without a control message, well past the five-second limit, so
  // the session survives only if input counts as a sign of life too.
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    shared.control_allowed->store(1);
    auto result = start(args(), options());
    auto input = co_await viewer->connection().open_uni();
    CO_REQUIRE(input.has_value());
    // No control message for nine seconds, but input every three.
    for (int i = 0; i < 3; ++i) {
      const std::size_t before = batches();
      CO_REQUIRE(co_await send_input(*input, InputEvent::PointerMove{100, 100}));
      // The input has to be injected before the clock moves on; otherwise the host could read it
      // after the jump and the silence would be measured from the wrong moment.
      CO_REQUIRE(co_await eventually([&] { return batches() > before; }, 10s));
      CO_REQUIRE(co_await advance_one_tick(3s, result));
      CO_REQUIRE(!result.is_done());
    }
    // Then nothing at all: the session ends, not locally, as a lost one.
    clock->advance(5s);
    CO_REQUIRE(co_await eventually([&] { return result.is_done(); }, 10s));
    auto ended = co_await result.get();
    CO_REQUIRE(ended.has_value());
    EXPECT_FALSE(*ended);
    EXPECT_TRUE(capture->contains(Level::Info, VIDEO_TARGET, "viewer liveness timeout \u2014 ending session"));
    // A viewer that fell silent also sets the lost flag in the host's shared state, which the
    // return value alone does not tell, as it is false for an ordinary end by the viewer too.
    EXPECT_TRUE(shared.session_lost->load());
  }());
}

TEST_F(HostVideoTest, InputLandsOnTheCapturedMonitorWhileControlIsGranted) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    shared.control_allowed->store(1);
    // The monitor starts at 200, 100 on the host's screen and its pictures are 320 by 240, which
    // gives the injection area checked below.
    auto result = start(args(), options(qk_capture::ScreenOrigin{200, 100}));
    auto input = co_await viewer->connection().open_uni();
    CO_REQUIRE(input.has_value());
    CO_REQUIRE(co_await send_input(*input, InputEvent::PointerMove{32768, 0}));
    CO_REQUIRE(co_await send_input(*input, InputEvent::PointerWheel{0, -2}));
    CO_REQUIRE(co_await eventually([&] { return batches() >= 2; }, 10s));
    {
      // The injector's record is guarded by this mutex. The block ends before the next co_await,
      // so the lock is not held while the coroutine is suspended, when the injector may need it.
      std::lock_guard lock(injected->m);
      // Positions map onto the monitor the pictures come from.
      EXPECT_EQ(injected->area, (qk_capture::ScreenArea{200, 100, 320, 240}));
      // The position is passed on unchanged: 32768 is about the middle of the 0 to 65535 range of
      // absolute coordinates, and the area set above ties that range to the monitor.
      EXPECT_EQ(injected->batches[0],
                (std::vector{InjectionRecord::mouse(qk_capture::MOUSEEVENTF_MOVE | qk_capture::MOUSEEVENTF_ABSOLUTE, 0,
                                                    32768, 0)}));
      // One wheel step is 120 units in Windows input, so -2 steps become -240.
      EXPECT_EQ(injected->batches[1], (std::vector{InjectionRecord::mouse(qk_capture::MOUSEEVENTF_WHEEL, -240)}));
    }
    auto ended = co_await stop_session(result);
    EXPECT_TRUE(ended.has_value());
    EXPECT_EQ(logged("host input (control granted)", "injected"), "2");
  }());
}

// A viewer that gives no input for a while opens its input stream late (the host sees a
// stream only with its first frame): what it sends after twenty quiet seconds still lands.
TEST_F(HostVideoTest, InputAfterTwentyQuietSecondsStillLands) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    shared.control_allowed->store(1);
    auto result = start(args(), options());
    CO_REQUIRE(co_await eventually([&] { return stats_events() >= 1; }, 10s));
    // Ten rounds of 2 s make the twenty seconds. The steps stay below the five-second limit, and
    // each report gets 50 ms to arrive, so the quiet input stream is the only thing being tested.
    for (int i = 0; i < 10; ++i) {
      // Control traffic only, so the viewer stays alive.
      CO_REQUIRE(co_await viewer->send_quality_report());
      co_await eventually([] { return false; }, 50ms);
      CO_REQUIRE(co_await advance_one_tick(2s, result));
      CO_REQUIRE(!result.is_done());
    }
    auto input = co_await viewer->connection().open_uni();
    CO_REQUIRE(input.has_value());
    CO_REQUIRE(co_await send_input(*input, InputEvent::PointerButton{qk_proto::MouseButton::Left, true}));
    CO_REQUIRE(co_await send_input(*input, InputEvent::PointerButton{qk_proto::MouseButton::Left, false}));
    CO_REQUIRE(co_await send_input(*input, InputEvent::KeyStroke{0x1E, true}));
    CO_REQUIRE(co_await eventually([&] { return batches() >= 3; }, 10s));
    {
      std::lock_guard lock(injected->m);
      EXPECT_EQ(injected->batches[0], (std::vector{InjectionRecord::mouse(qk_capture::MOUSEEVENTF_LEFTDOWN)}));
      EXPECT_EQ(injected->batches[1], (std::vector{InjectionRecord::mouse(qk_capture::MOUSEEVENTF_LEFTUP)}));
      // Only the number of records is checked for the key: one keystroke makes one batch with one
      // record.
      EXPECT_EQ(injected->batches[2].size(), 1u);
    }
    // The missing stream must not have been given up on at any time during the quiet stretch.
    EXPECT_FALSE(capture->find("no input stream from viewer").has_value());
    auto ended = co_await stop_session(result);
    EXPECT_TRUE(ended.has_value());
  }());
}

// How a session with a key and a button held by the viewer comes to an end.
enum class VideoEnding { InputStreamEnds, ControlWithdrawn, SessionStopped, ViewerGone };

class HeldInputTest : public HostVideoTest, public ::testing::WithParamInterface<VideoEnding> {};

// Leaves Shift and the left button down, takes one of four ways out, and expects exactly one extra
// batch that lets both go. A key left down would stay pressed on the host after the viewer has
// gone.
TEST_P(HeldInputTest, HeldKeysAndButtonsAreReleased) {
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(co_await connect());
    shared.control_allowed->store(1);
    auto result = start(args(), options());
    auto input = co_await viewer->connection().open_uni();
    CO_REQUIRE(input.has_value());
    CO_REQUIRE(co_await send_input(*input, InputEvent::KeyStroke{0x2A, true}));    // left Shift
    CO_REQUIRE(co_await send_input(*input, InputEvent::KeyStroke{0xE04B, true}));  // Left arrow
    // The arrow key is released again by the viewer, so it must not appear in the release batch;
    // this shows that the host follows what is held and not everything that was ever pressed.
    CO_REQUIRE(co_await send_input(*input, InputEvent::KeyStroke{0xE04B, false}));
    CO_REQUIRE(co_await send_input(*input, InputEvent::PointerButton{MouseButton::Left, true}));
    // Each event is injected as a batch of its own, so the four events fill indexes 0 to 3 and the
    // release becomes index 4.
    CO_REQUIRE(co_await eventually([&] { return batches() >= 4; }, 10s));

    switch (GetParam()) {
      case VideoEnding::InputStreamEnds:
        // Finishing the stream is an orderly end of the input alone; the session goes on without
        // it.
        CO_REQUIRE(input->finish().has_value());
        break;
      case VideoEnding::ControlWithdrawn: {
        send_command(HostCommand::SetHostOption{0});
        break;
      }
      case VideoEnding::SessionStopped:
        send_stop();
        break;
      case VideoEnding::ViewerGone:
        viewer->connection().close(0, "bye");
        break;
    }
    CO_REQUIRE(co_await eventually([&] { return batches() >= 5; }, 10s));
    co_await eventually([] { return false; }, 200ms);  // nothing more comes
    const auto all = injected_batches();
    EXPECT_EQ(all.size(), 5u) << "one release, once";
    // The check above records a wrong count but goes on, so this one guards the access to index 4.
    CO_REQUIRE(all.size() >= 5);
    const auto& release = all[4];
    CO_REQUIRE(release.size() == 2u);
    // Keys first, then buttons.
    EXPECT_EQ(release[0],
              InjectionRecord::keyboard(0x2A, qk_capture::KEYEVENTF_SCANCODE | qk_capture::KEYEVENTF_KEYUP));
    EXPECT_EQ(release[1], InjectionRecord::mouse(qk_capture::MOUSEEVENTF_LEFTUP));

    // When only the input stream ended or control was withdrawn, the session is still streaming
    // and has to be stopped. In the other two cases it may already be over or on its way out.
    if (!result.is_done()) send_stop();
    auto ended = co_await result.get();
    // When the connection vanishes, the session may end with an error or with a value, depending
    // on which of its tasks notices first, so both are accepted in that case only.
    EXPECT_TRUE(ended.has_value() || GetParam() == VideoEnding::ViewerGone);
    // The end of the session is itself a reason to release held input. After an earlier release
    // nothing is held any more, so the count must still be 5.
    EXPECT_EQ(injected_batches().size(), 5u) << "nothing is released twice";
  }());
}

INSTANTIATE_TEST_SUITE_P(Endings, HeldInputTest,
                         ::testing::Values(VideoEnding::InputStreamEnds, VideoEnding::ControlWithdrawn,
                                           VideoEnding::SessionStopped, VideoEnding::ViewerGone),
                         [](const ::testing::TestParamInfo<VideoEnding>& info) {
                           // ViewerGone leaves the switch by its break and takes its name from the
                           // return after it, so the function returns a string on every path.
                           switch (info.param) {
                             case VideoEnding::InputStreamEnds:
                               return std::string("InputStreamEnds");
                             case VideoEnding::ControlWithdrawn:
                               return std::string("ControlWithdrawn");
                             case VideoEnding::SessionStopped:
                               return std::string("SessionStopped");
                             case VideoEnding::ViewerGone:
                               break;
                           }
                           return std::string("ViewerGone");
                         });

}  // namespace
}  // namespace qk_client_core::host::video_testing
