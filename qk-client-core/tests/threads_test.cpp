// The thread map: each thread it starts runs under its own name.
#include "threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <qk_capture/error.h>
#include <qk_encode/pipeline/capture_encode_thread.h>
#include <qk_encode/pipeline/decode_thread.h>
#include <qk_encode/video_decoder.h>
#include <qk_runtime/channel.h>
#include <qk_runtime/thread.h>

namespace qk_client_core {
namespace {

using namespace std::chrono_literals;
using namespace qk_encode;
using namespace qk_encode::pipeline;

// A decoder that records the thread it runs on and yields nothing.
class SilentDecoder final : public VideoDecoder {
 public:
  explicit SilentDecoder(std::shared_ptr<std::string> thread) : thread_(std::move(thread)) {}
  // Called on whichever thread drives the decoder, so the name stored is that thread's own. The
  // empty optional inside a successful result means the unit was taken but gave no picture, which
  // is different from a CodecError.
  tl::expected<std::optional<I420View>, CodecError> decode(std::span<const std::uint8_t>) override {
    *thread_ = qk_runtime::thread_name();
    return std::nullopt;
  }

 private:
  // Shared with the test, because the decoder itself is moved into the decode thread and the test
  // reads the name after handing it over.
  std::shared_ptr<std::string> thread_;
};

TEST(DecodeThread, RunsOnANamedThreadAndAUnitWithoutPictureYieldsNothing) {
  auto name = std::make_shared<std::string>();
  auto [utx, urx] = decode_queue();
  auto [ftx, frx] = frame_channel();
  auto signals = std::make_shared<DecodeSignals>();
  ASSERT_TRUE(threads::start_decode_thread(default_thread_spawner(), std::make_unique<SilentDecoder>(name),
                                           std::move(urx), std::move(ftx), signals, {}));
  ASSERT_TRUE(utx.send_blocking(AccessUnit{1, 2, 3}));
  // Dropping the only sender closes the queue, so the decode loop ends after the one unit already
  // queued. With the sender still held, the thread would go on waiting for units and the receive
  // below would run to its full five seconds.
  utx = {};
  // An empty result comes from the closed frame channel as well as from the timeout. The thread
  // owns the frame sender, so the channel closing also puts the decoder's write to the name before
  // the read below.
  EXPECT_FALSE(frx.recv_blocking_for(5s));
  EXPECT_EQ(*name, "qk-decode");
  EXPECT_EQ(signals->frames_decoded.load(), 0u);
  // A unit without a picture is not a decode failure, so it must not raise a request for a
  // keyframe.
  EXPECT_FALSE(signals->keyframe_wanted.load());
}

TEST(CaptureThreadStart, RunsOnANamedThread) {
  auto name = std::make_shared<std::string>();
  auto [tx, rx] = qk_runtime::bounded_channel<PipelineMessage>(VIDEO_SEND_QUEUE_CAPACITY);
  auto [qtx, qrx] = qk_runtime::bounded_channel<QualityReport>(QUALITY_REPORT_CAPACITY);
  CaptureEnvironment env;
  // The callback holds its own reference to the name because it runs on the capture thread.
  // Failing here ends the pipeline before any frame is captured, so the test needs no screen.
  env.open_desktop = [name]() -> tl::expected<std::unique_ptr<qk_capture::CaptureSource>, qk_capture::CaptureError> {
    *name = qk_runtime::thread_name();
    return tl::unexpected(qk_capture::CaptureError::backend("none here"));
  };
  ASSERT_TRUE(threads::start_capture_thread(
      default_thread_spawner(), CaptureParams{}, std::make_shared<std::atomic<bool>>(true),
      std::make_shared<std::atomic<bool>>(false), std::move(tx), std::move(qrx), env));
  auto m = rx.recv_blocking_for(5s);
  ASSERT_TRUE(m && std::holds_alternative<PipelineFailed>(*m));
  // The text given to the error, "none here", arrives behind two prefixes, one for the failed
  // capture and one for the kind of error.
  EXPECT_EQ(std::get<PipelineFailed>(*m).reason, "Screen capture unavailable: capture backend error: none here");
  // Nothing may follow the failure message. The name is read only after this wait, once the thread
  // has let go of its sender.
  EXPECT_FALSE(rx.recv_blocking_for(5s));
  EXPECT_EQ(*name, "qk-host-capture");
}

// The media threads start through the spawner as the long-lived ones do: it is asked for the
// thread by its name, and its refusal is the start's failure.
TEST(ThreadMap, TheMediaThreadsStartThroughTheSpawner) {
  struct Start {
    const char* thread;
    // Each call builds its own channels and environment, since the ends are moved into the start
    // and the loop below calls every entry twice.
    std::function<Result<void>(const ThreadSpawner&)> start;
  };
  const Start starts[] = {
      {"qk-host-capture",
       [](const ThreadSpawner& spawn) {
         auto [tx, rx] = qk_runtime::bounded_channel<PipelineMessage>(VIDEO_SEND_QUEUE_CAPACITY);
         auto [qtx, qrx] = qk_runtime::bounded_channel<QualityReport>(QUALITY_REPORT_CAPACITY);
         CaptureEnvironment env;  // no screen: the thread ends at once
         env.open_desktop = []() -> tl::expected<std::unique_ptr<qk_capture::CaptureSource>, qk_capture::CaptureError> {
           return tl::unexpected(qk_capture::CaptureError::backend("none here"));
         };
         return threads::start_capture_thread(spawn, CaptureParams{}, std::make_shared<std::atomic<bool>>(true),
                                              std::make_shared<std::atomic<bool>>(false), std::move(tx), std::move(qrx),
                                              env);
       }},
      {"qk-decode",
       [](const ThreadSpawner& spawn) {
         auto [utx, urx] = decode_queue();
         utx = {};  // no units: the thread ends at once
         auto [ftx, frx] = frame_channel();
         return threads::start_decode_thread(spawn, std::make_unique<SilentDecoder>(std::make_shared<std::string>()),
                                             std::move(urx), std::move(ftx), std::make_shared<DecodeSignals>(), {});
       }},
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(s.thread);
    std::vector<std::string> asked;
    ThreadSpawner recording = [&asked](std::string name,
                                       qk_runtime::UniqueFunction<void()> body) -> tl::expected<void, std::error_code> {
      // The name is recorded before the next line moves it away.
      asked.push_back(name);
      return default_thread_spawner()(std::move(name), std::move(body));
    };
    EXPECT_TRUE(s.start(recording));
    // Comparing the whole list also catches a start that asks for a second thread.
    EXPECT_EQ(asked, std::vector<std::string>{s.thread});
    // Drops the body without running it, so the error returned is the only outcome the start can
    // report.
    ThreadSpawner refusing = [](std::string,
                                qk_runtime::UniqueFunction<void()>) -> tl::expected<void, std::error_code> {
      return tl::make_unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    auto refused = s.start(refusing);
    ASSERT_FALSE(refused);
    // The spawner's error code must come through as its plain system message, with no text added.
    EXPECT_EQ(refused.error().plain(), std::make_error_code(std::errc::resource_unavailable_try_again).message());
  }
}

// The owned helper threads: each starter runs its body under the thread's name, on a thread
// its owner joins.
TEST(ThreadMap, TheOwnedHelperThreadsRunUnderTheirNames) {
  std::string grab;
  // The starter is fetched first and then called with the body. The body writes to a local by
  // reference, so the join has to come before the name is read.
  auto started = threads::grab_thread_starter()([&] { grab = qk_runtime::thread_name(); });
  ASSERT_TRUE(started);
  started->join();
  EXPECT_EQ(grab, "qk-host-grab");
  std::string clipboard;
  auto clip = threads::start_clipboard_thread([&] { clipboard = qk_runtime::thread_name(); });
  ASSERT_TRUE(clip);
  clip->join();
  EXPECT_EQ(clipboard, "qk-clipboard");
}

}  // namespace
}  // namespace qk_client_core
