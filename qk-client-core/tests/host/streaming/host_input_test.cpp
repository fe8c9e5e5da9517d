// What the host injects for the viewer's input: the bounds a hostile or
// broken viewer meets (wheel turns, key codes) and the host's thread staying
// free for the session's other work while a flood of input is injected.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <qk_capture/testing/recording_injector.h>
#include <qk_proto/input_event.h>
#include <qk_runtime/clock.h>
#include <qk_runtime/select.h>
#include <qk_transport/framing/frame_codec.h>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "host/streaming/host_input.h"
#include "support/peer_pair.h"

namespace qk_client_core::host {
namespace {

using namespace std::chrono_literals;
using qk_capture::InjectionRecord;
using qk_capture::KEYEVENTF_EXTENDEDKEY;
using qk_capture::KEYEVENTF_KEYUP;
using qk_capture::KEYEVENTF_SCANCODE;
using qk_capture::MOUSEEVENTF_HWHEEL;
using qk_capture::MOUSEEVENTF_WHEEL;
using qk_proto::InputEvent;

#define CO_REQUIRE(cond)               \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

struct WheelCase {
  std::int16_t dx, dy;
  std::vector<InjectionRecord> records;
};

TEST(HostInputRecords, AWheelEventInjectsAtMostTheNotchesOfOneRealTurn) {
  const std::vector<WheelCase> cases{
      {0, -2, {InjectionRecord::mouse(MOUSEEVENTF_WHEEL, -240)}},
      {1, 1, {InjectionRecord::mouse(MOUSEEVENTF_WHEEL, 120), InjectionRecord::mouse(MOUSEEVENTF_HWHEEL, 120)}},
      {0, 10, {InjectionRecord::mouse(MOUSEEVENTF_WHEEL, 1200)}},
      {0, 11, {InjectionRecord::mouse(MOUSEEVENTF_WHEEL, 1200)}},
      {0, 32767, {InjectionRecord::mouse(MOUSEEVENTF_WHEEL, 1200)}},
      {-32768, 0, {InjectionRecord::mouse(MOUSEEVENTF_HWHEEL, -1200)}},
      {32767,
       -32768,
       {InjectionRecord::mouse(MOUSEEVENTF_WHEEL, -1200), InjectionRecord::mouse(MOUSEEVENTF_HWHEEL, 1200)}},
      {0, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records_for(InputEvent::PointerWheel{c.dx, c.dy}), c.records) << c.dx << ", " << c.dy;
  }
}

struct KeyCase {
  std::uint32_t code;
  bool injected;
  std::uint16_t scan;
  std::uint32_t flags;
};

TEST(HostInputRecords, KeyCodesOutsideTheScanCodeRangeInjectNothing) {
  const std::vector<KeyCase> cases{
      {0x1E, true, 0x1E, KEYEVENTF_SCANCODE},
      {0xE04B, true, 0x4B, KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY},
      {0xFF, true, 0xFF, KEYEVENTF_SCANCODE},
      {0x011E, false, 0, 0},      // a second byte that is not 0xE0
      {0xE11D, false, 0, 0},      // 0xE1 is no prefix of a key here
      {0x1001E, false, 0, 0},     // high bits under a valid low byte
      {0xE0E04B, false, 0, 0},    // high bits under a valid extended key
      {0xFFFFFFFF, false, 0, 0},  // everything set
  };
  for (const auto& c : cases) {
    const auto records = records_for(InputEvent::KeyStroke{c.code, true});
    EXPECT_EQ(is_scan_code(c.code), c.injected) << std::hex << c.code;
    if (c.injected) {
      EXPECT_EQ(records, (std::vector{InjectionRecord::keyboard(c.scan, c.flags)})) << std::hex << c.code;
    } else {
      EXPECT_TRUE(records.empty()) << std::hex << c.code;
    }
  }
}

TEST(HostInput, AFloodOfKeyCodesHoldsAtMostTheScanCodesAndInjectsOnlyThem) {
  qk_runtime::ManualClock clock;
  auto log = std::make_shared<qk_capture::testing::RecordingInjector::Log>();
  HostInput input(std::make_unique<qk_capture::testing::RecordingInjector>(log), clock);
  // Every key-down a 16-bit code space gives, then the same codes with high bits set.
  for (std::uint32_t code = 0; code <= 0xFFFF; ++code) input.handle(InputEvent::KeyStroke{code, true}, true);
  for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
    input.handle(InputEvent::KeyStroke{code | 0xABCD0000u, true}, true);
  }
  EXPECT_EQ(input.held_keys(), 512u) << "only 0x00nn and 0xE0nn are keys";
  const InputStats stats = input.stats();
  EXPECT_EQ(stats.received, 2u * 65536u);
  EXPECT_EQ(stats.injected, 512u);
  EXPECT_EQ(stats.dropped_out_of_range, 2u * 65536u - 512u);
  {
    std::lock_guard lock(log->m);
    EXPECT_EQ(log->batches.size(), 512u);
  }
  // The release lets go of exactly what was injected down, in one batch.
  input.release_held();
  std::lock_guard lock(log->m);
  ASSERT_EQ(log->batches.size(), 513u);
  EXPECT_EQ(log->batches.back().size(), 512u);
  EXPECT_TRUE(std::all_of(log->batches.back().begin(), log->batches.back().end(),
                          [](const InjectionRecord& r) { return (r.flags & KEYEVENTF_KEYUP) != 0; }));
}

// Records, for every batch, how often a task beside the injection has run so far.
class TurnRecordingInjector final : public qk_capture::InputInjector {
 public:
  explicit TurnRecordingInjector(std::shared_ptr<std::atomic<std::uint64_t>> turns,
                                 std::shared_ptr<std::vector<std::uint64_t>> seen)
      : turns_(std::move(turns)), seen_(std::move(seen)) {}
  std::size_t inject(std::span<const InjectionRecord> records) override {
    seen_->push_back(turns_->load());
    return records.size();
  }
  void set_screen_area(qk_capture::ScreenArea) override {}

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> turns_;
  std::shared_ptr<std::vector<std::uint64_t>> seen_;
};

asio::awaitable<void> count_turns(std::shared_ptr<std::atomic<std::uint64_t>> turns,
                                  std::shared_ptr<std::atomic<bool>> done) {
  const auto ex = co_await asio::this_coro::executor;
  while (!*done) {
    turns->fetch_add(1);
    co_await asio::post(ex, asio::use_awaitable);
  }
}

TEST(HostInput, AFloodOfWheelEventsLeavesTheHostsThreadToItsOtherTasks) {
  constexpr std::size_t EVENTS = 400;
  qk_runtime::ManualClock clock;
  asio::io_context io;
  qk_client_core::testing::PeerPair peers(io);
  auto turns = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto seen = std::make_shared<std::vector<std::uint64_t>>();
  auto input = std::make_shared<HostInput>(std::make_unique<TurnRecordingInjector>(turns, seen), clock);
  auto allowed = std::make_shared<std::atomic<std::uint8_t>>(1);
  auto done = std::make_shared<std::atomic<bool>>(false);
  EXPECT_TRUE(qk_client_core::testing::run_on(
      io,
      [&]() -> asio::awaitable<void> {
        CO_REQUIRE(co_await peers.connect());
        auto task = qk_runtime::spawn_future(io.get_executor(), run_host_input(peers.host(), allowed, input));
        // Another task of the host's thread: it counts its turns while the input is injected.
        auto other = qk_runtime::spawn_future(io.get_executor(), count_turns(turns, done));
        auto stream = co_await peers.viewer().open_uni();
        CO_REQUIRE(stream.has_value());
        // Every event in one write, so they arrive together and could all be read at once.
        std::vector<std::uint8_t> all;
        for (std::size_t i = 0; i < EVENTS; ++i) {
          const auto frame =
              qk_transport::framing::encode_frame(qk_proto::encode_input_event(InputEvent::PointerWheel{0, 32767}));
          CO_REQUIRE(frame.has_value());
          all.insert(all.end(), frame->begin(), frame->end());
        }
        CO_REQUIRE((co_await stream->write(all)).has_value());
        CO_REQUIRE(stream->finish().has_value());
        CO_REQUIRE(co_await qk_client_core::testing::eventually([&] { return task.is_done(); }, 10s));
        *done = true;
        co_await other.get();
      }(),
      20s));
  ASSERT_EQ(seen->size(), EVENTS);
  // Between any two injections the other task had its turn.
  for (std::size_t i = 1; i < seen->size(); ++i) {
    ASSERT_GT((*seen)[i], (*seen)[i - 1]) << "injection " << i << " followed " << i - 1 << " without a turn between";
  }
}

}  // namespace
}  // namespace qk_client_core::host
