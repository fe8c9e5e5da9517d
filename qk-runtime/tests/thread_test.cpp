#include "qk_runtime/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <asio/detached.hpp>

#include "eventually.h"
#include "qk_runtime/channel.h"
#include "qk_runtime/channel_await.h"
#include "qk_runtime/clock.h"
#include "qk_runtime/sleep.h"

namespace qk_runtime {
namespace {

using namespace std::chrono_literals;

TEST(SpawnThread, NamedDetachedWithTwoMebibyteStack) {
  std::promise<std::tuple<std::string, std::size_t, int>> seen;
  auto fut = seen.get_future();
  auto [tx, rx] = unbounded_channel<int>();
  ASSERT_TRUE(spawn_thread("qk-client-core", [&seen, rx = std::move(rx)]() mutable {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t stack = 0;
    pthread_attr_getstacksize(&attr, &stack);
    int detach = 0;
    pthread_attr_getdetachstate(&attr, &detach);
    pthread_attr_destroy(&attr);
    seen.set_value({thread_name(), stack, detach});
  }));
  auto [name, stack, detach] = fut.get();
  EXPECT_EQ(name, "qk-client-core");
  EXPECT_GE(stack, WORKER_STACK_SIZE);
  EXPECT_EQ(detach, PTHREAD_CREATE_DETACHED);
  // The body (and what it captured) goes with the thread.
  EXPECT_TRUE(qk_test::eventually_blocking([&] { return tx.is_closed(); }));
}

TEST(SpawnThread, LongNamesAreTruncatedToTheOsLimit) {
  std::promise<std::string> seen;
  auto fut = seen.get_future();
  ASSERT_TRUE(spawn_thread("qk-host-capture-extra", [&] { seen.set_value(thread_name()); }));
  EXPECT_EQ(fut.get(), "qk-host-capture");
}

TEST(JoinedThread, RunsNamedUntilItsOwnerJoinsIt) {
  std::string name;
  std::uint64_t number = 0;
  auto t = start_joined_thread("qk-host-grab-extra", [&] {
    name = thread_name();
    number = thread_number();
  });
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->joinable());
  t->join();
  EXPECT_EQ(name, "qk-host-grab-ex");
  EXPECT_NE(number, thread_number());
}

TEST(SpawnThread, ThreadNumbersAreDistinct) {
  std::promise<std::uint64_t> seen;
  auto fut = seen.get_future();
  ASSERT_TRUE(spawn_thread("t", [&] { seen.set_value(thread_number()); }));
  EXPECT_NE(fut.get(), thread_number());
}

// Every thread of a pool carries the pool's name, not the name of the thread that made it,
// which keeps its own.
TEST(BlockingPool, EachThreadCarriesThePoolsName) {
  constexpr std::size_t THREADS = 3;
  struct Seen {
    std::set<std::string> names;
    std::set<std::thread::id> ids;
    std::string owner;
  };
  std::promise<Seen> seen;
  auto made = start_joined_thread("qk-owner", [&] {
    Seen out;
    {
      BlockingPool pool(THREADS, "qk-owner-pool");
      // Each task holds its thread until all have started, so every thread takes one.
      std::latch all_started(THREADS);
      std::mutex m;
      for (std::size_t i = 0; i < THREADS; ++i) {
        asio::post(pool.executor(), [&] {
          {
            std::lock_guard lock(m);
            out.names.insert(thread_name());
            out.ids.insert(std::this_thread::get_id());
          }
          all_started.arrive_and_wait();
        });
      }
      all_started.wait();
    }
    out.owner = thread_name();
    seen.set_value(std::move(out));
  });
  ASSERT_TRUE(made);
  made->join();
  Seen got = seen.get_future().get();
  EXPECT_EQ(got.ids.size(), THREADS);
  EXPECT_EQ(got.names, std::set<std::string>{"qk-owner-pool"});
  EXPECT_EQ(got.owner, "qk-owner");
}

// A runtime names its pool's threads as its owner asks, and an unnamed one gets the default.
TEST(BlockingPool, ARuntimeNamesItsPoolThreads) {
  struct Case {
    std::optional<std::string> name;
    std::string expected;
  };
  for (const Case& c : {Case{"qk-host-pool", "qk-host-pool"}, Case{std::nullopt, DEFAULT_POOL_THREAD_NAME},
                        Case{"qk-long-pool-name-cut", "qk-long-pool-na"}}) {
    auto rt = c.name ? Runtime::create(*c.name) : Runtime::create();
    ASSERT_TRUE(rt);
    auto name = (*rt)->block_on([&]() -> asio::awaitable<std::string> {
      auto r = co_await run_blocking((*rt)->blocking_pool(), [] { return thread_name(); });
      co_return r.value();
    }());
    EXPECT_EQ(name, c.expected) << c.name.value_or("(none)");
  }
}

// Work handed to the pool before it goes still runs; the pool joins after it.
TEST(BlockingPool, QueuedWorkRunsBeforeItsThreadsJoin) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool(1, "qk-test-pool");
    std::promise<void> release;
    auto gate = release.get_future().share();
    asio::post(pool.executor(), [gate] { gate.wait(); });
    for (int i = 0; i < 5; ++i) asio::post(pool.executor(), [&ran] { ++ran; });
    release.set_value();
  }
  EXPECT_EQ(ran.load(), 5);
}

TEST(RunBlocking, ResultAndFailureComeBackToTheRuntime) {
  Runtime rt;
  const auto runtime_thread = std::this_thread::get_id();
  auto out = rt.block_on([&]() -> asio::awaitable<std::string> {
    auto ok = co_await run_blocking(rt.blocking_pool(), [&] {
      EXPECT_NE(std::this_thread::get_id(), runtime_thread);
      return 41 + 1;
    });
    EXPECT_EQ(std::this_thread::get_id(), runtime_thread);
    auto bad = co_await run_blocking(rt.blocking_pool(), []() -> int { throw std::runtime_error("boom"); });
    auto unknown = co_await run_blocking(rt.blocking_pool(), [] { throw 5; });
    auto nothing = co_await run_blocking(rt.blocking_pool(), [] {});
    co_return fmt::format("{}|{}|{}|{}", ok.value(), to_string(bad.error()), to_string(unknown.error()),
                          nothing.has_value());
  }());
  EXPECT_EQ(out, "42|task panicked with message \"boom\"|task panicked|true");
}

// Other tasks of the runtime go on while blocking work runs: the work holds until a timer
// task has ticked a few times, which it does only if the runtime is not held with it.
TEST(RunBlocking, RuntimeStaysResponsive) {
  Runtime rt;
  auto [tx, rx] = unbounded_channel<int>();
  auto ticks = rt.block_on([&]() -> asio::awaitable<int> {
    std::atomic<bool> release{false};
    std::atomic<int> n{0};
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          while (!release) {
            co_await sleep_for(*real_clock(), 1ms);
            ++n;
          }
        },
        asio::detached);
    co_await run_blocking(rt.blocking_pool(), [&] { (void)qk_test::eventually_blocking([&] { return n > 5; }); });
    release = true;
    co_return n;
  }());
  EXPECT_GT(ticks, 5);
}

// A runtime that ends while one of its tasks waits on a channel and a clock
// leaves nothing behind that a later send or advance could touch.
TEST(Runtime, EndingWhileTasksWaitIsSafe) {
  auto [tx, rx] = unbounded_channel<int>();
  ManualClock clock;
  {
    Runtime rt;
    int got = rt.block_on([&]() -> asio::awaitable<int> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex, [&]() -> asio::awaitable<void> { (void)co_await rx.recv(); }, asio::detached);
      asio::co_spawn(
          ex, [&]() -> asio::awaitable<void> { co_await sleep_for(clock, 1h); }, asio::detached);
      // Both wait (they started in turn, the clock's sleeper last).
      EXPECT_TRUE(co_await qk_test::eventually([&] { return clock.sleepers() == 1; }));
      co_return 7;
    }());
    EXPECT_EQ(got, 7);
    EXPECT_EQ(clock.sleepers(), 1u);
  }
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_TRUE(tx.try_send(1));
  clock.advance(2h);
  EXPECT_EQ(rx.try_recv(), 1);
}

}  // namespace
}  // namespace qk_runtime
