/*
 * Tests the manual clock, the ticker and the real clock through blocking sleeps, coroutine sleeps
 * and select deadlines. The manual clock tests follow one pattern: a second thread starts waiting,
 * wait_for_sleepers confirms it, and only then does the test move time forward. Joining that
 * thread afterwards shows that the wait really ended.
 */
#include "qk_runtime/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "qk_runtime/select.h"
#include "qk_runtime/sleep.h"

namespace qk_runtime {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, CoroutineWaitOfADayEndsInMillisecondsOfRealTime) {
  ManualClock clock;
  const auto start_steady = clock.now();
  const auto start_wall = clock.unix_seconds();
  asio::io_context io(1);
  std::atomic<bool> done{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleep_for(clock, 24h);
        done = true;
      },
      [](std::exception_ptr e) {
        // Rethrown out of io.run() on the runner thread, where nothing catches it, so a failure
        // ends the process instead of passing unnoticed.
        if (e) std::rethrow_exception(e);
      });
  const auto real_start = std::chrono::steady_clock::now();
  std::thread runner([&] { io.run(); });
  // sleep_for reads the clock when it starts, so advancing before this point would only move its
  // starting time, and the day would never be over.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(24h - 1s);
  std::this_thread::sleep_for(5ms);  // the sleeper must NOT wake: a bounded time on purpose
  EXPECT_FALSE(done.load());
  // Brings the total to exactly 24 h, and a deadline counts as reached when now() equals it.
  clock.advance(1s);
  runner.join();
  EXPECT_TRUE(done.load());
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 2s);
  EXPECT_EQ(clock.now() - start_steady, 24h);
  // The wall time moves with the steady time: 24 * 60 * 60 = 86400 seconds.
  EXPECT_EQ(clock.unix_seconds() - start_wall, 86400);
}

TEST(ManualClock, BlockingSleepWakesOnAdvance) {
  ManualClock clock;
  std::atomic<bool> done{false};
  std::thread sleeper([&] {
    sleep_for_blocking(clock, 600s);
    done = true;
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Manual time has not moved since the sleep began, so now() + 600s is the sleeper's own
  // deadline.
  EXPECT_EQ(clock.next_deadline(), clock.now() + 600s);
  clock.advance(599s);
  std::this_thread::sleep_for(5ms);  // the sleeper must NOT wake: a bounded time on purpose
  EXPECT_FALSE(done.load());
  // Jumps over the remaining second, from 599 s to 600 s.
  EXPECT_TRUE(clock.advance_to_next_deadline());
  sleeper.join();
  EXPECT_TRUE(done.load());
  // The only sleeper has gone, so there is no deadline left to go to.
  EXPECT_FALSE(clock.advance_to_next_deadline());
}

TEST(ManualClock, SelectDeadlineRacesAChannel) {
  ManualClock clock;
  auto [tx, rx] = unbounded_channel<int>();
  asio::io_context io(1);
  // No valid index, so it shows if the coroutine never stored a result.
  std::size_t winner = 99;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::mt19937 rng(5);
        auto r = co_await select(rng, rx, after(clock, 300s));
        winner = r.index();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(300s);
  runner.join();
  EXPECT_EQ(winner, 1u);
  // The finished select must leave no registration behind on the clock.
  EXPECT_EQ(clock.sleepers(), 0u);
}

// Late ticks push the following ones back instead of bursting.
TEST(Ticker, LateTickDelaysTheNextOne) {
  ManualClock clock;
  const auto t0 = clock.now();
  Ticker t(clock, 1s, Ticker::First::Immediately);
  EXPECT_EQ(t.poll(), t0);
  EXPECT_EQ(t.poll(), std::nullopt);
  clock.advance(1s);
  EXPECT_EQ(t.poll(), t0 + 1s);
  clock.advance(3500ms);  // 2.5 periods late
  // A late tick reports the time it was due, t0 + 2s, and not the current t0 + 4.5s.
  EXPECT_EQ(t.poll(), t0 + 2s);
  EXPECT_EQ(t.poll(), std::nullopt);  // no burst
  // Counted from the late poll: 1 s + 3.5 s + a period of 1 s = 5.5 s. The ticks due at 3 s and 4
  // s are skipped.
  EXPECT_EQ(t.next_tick(), t0 + 5500ms);
  Ticker later(clock, 5s, Ticker::First::AfterPeriod);
  EXPECT_EQ(later.poll(), std::nullopt);
}

TEST(ManualClock, SleepersAndCancellation) {
  ManualClock clock;
  asio::io_context io(1);
  auto [tx, rx] = unbounded_channel<int>();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::mt19937 rng(1);
        // A select parked on the clock unregisters when a channel wins.
        auto r = co_await select(rng, after(clock, 10s), rx);
        EXPECT_EQ(r.index(), 1u);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The clock is never advanced, so only this value can end the select.
  ASSERT_TRUE(tx.try_send(1));
  runner.join();
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(RealClock, SleepsTakeRealTime) {
  auto clock = real_clock();
  asio::io_context io(1);
  const auto start = clock->now();
  asio::co_spawn(io, sleep_for(*clock, 20ms), [](std::exception_ptr) {});
  // Runs on this thread and returns when the sleep is over.
  io.run();
  EXPECT_GE(clock->now() - start, 20ms);
  const auto s2 = clock->now();
  sleep_for_blocking(*clock, 5ms);
  EXPECT_GE(clock->now() - s2, 5ms);
  const auto wall = std::chrono::system_clock::now();
  // Compares absolute values, since the two wall clock readings are taken one after the other and
  // need only be close.
  EXPECT_LT(std::chrono::abs(clock->system_now() - wall), 1s);
}

}  // namespace
}  // namespace qk_runtime
