/*
 * Exercises the channels, and select over them, from plain threads and from coroutines. Coroutines
 * go through run_on_io, which blocks the test thread until they finish, while the other end of the
 * channel often lives on a std::thread. Where a test needs the other side to be waiting already,
 * it polls for that state with eventually_blocking instead of trusting a sleep. The load tests
 * send consecutive numbers, so a lost, doubled or reordered value shows up when the results are
 * compared with their index.
 */
#include "qk_runtime/channel.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "eventually.h"
#include "qk_runtime/channel_await.h"
#include "qk_runtime/select.h"
#include "qk_runtime/sleep.h"

namespace qk_runtime {
namespace {

using namespace std::chrono_literals;
using qk_test::eventually_blocking;

// The kernel's id, not the pthread_t, is what names the directories under /proc/self/task.
pid_t own_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether thread `tid` of this process sleeps in the kernel, as one does that waits on a
// condition variable (the state letter after the name in its stat file).
bool thread_sleeps(pid_t tid) {
  // If the thread has already ended, the file does not open, stat stays empty and the answer is
  // false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The name stands in parentheses and may itself hold a ')', so the search runs from the end. In
  // "12 (a) b) S 1" the last ')' is the one after b, and the state is two characters further on.
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

// Runs `aw` on a fresh single-threaded io_context and returns its result.
template <class T>
T run_on_io(asio::awaitable<T> aw) {
  asio::io_context io(1);
  std::optional<T> out;
  std::exception_ptr err;
  // When the coroutine threw, v is only a placeholder value, so it is not stored and out stays
  // empty.
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  // Returns once the coroutine has completed, so the handler's references to out and err are still
  // valid when it runs, and out is set whenever err is not.
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

// Mixes the blocking, polling and coroutine receives on one queue to show that they share its
// order, and that the end of the channel is reported only after the last queued value.
TEST(Channel, QueuedValuesOutliveTheLastSender) {
  auto [tx, rx] = unbounded_channel<std::string>();
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send("a"));
  ASSERT_TRUE(tx2.try_send("b"));
  // Drops one of two senders; the channel must stay open for tx2, which sends "c" next.
  tx.reset();
  ASSERT_TRUE(tx2.try_send("c"));
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.recv_blocking(), "a");
  EXPECT_EQ(rx.try_recv(), "b");
  EXPECT_EQ(run_on_io(rx.recv()), "c");
  // Asked twice, since the end must be lasting and the same for both kinds of receive.
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
  EXPECT_EQ(run_on_io(rx.recv()), std::nullopt);
  EXPECT_EQ(rx.try_recv_result().error(), TryRecvError::Closed);
  EXPECT_TRUE(rx.is_closed());
}

// Covers the three ways to send after the receiver has gone.
TEST(Channel, DroppedReceiverFailsEverySend) {
  auto [tx, rx] = bounded_channel<int>(2);
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // One of two slots is still free, so the failure can only come from the closing and not from a
  // full queue.
  EXPECT_EQ(tx.try_send(2).error(), TrySendError::Closed);
  EXPECT_FALSE(tx.send_blocking(3));
  // Has to complete with a failure; a send that waited for room or for a receiver would hang the
  // test.
  EXPECT_FALSE(run_on_io(tx.send(4)));
}

TEST(Channel, TrySendReportsFullOnBoundedChannel) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  // The refused 3 must not be queued: the receives below give 1, 2 and a single 3, and then Empty.
  EXPECT_EQ(tx.try_send(3).error(), TrySendError::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv_result().error(), TryRecvError::Empty);
}

// Closing from the receiving side refuses new values at once, yet the 7 already queued is still
// delivered before the end is reported.
TEST(Channel, ReceiverCloseStopsSendsButKeepsQueue) {
  auto [tx, rx] = unbounded_channel<int>();
  ASSERT_TRUE(tx.try_send(7));
  rx.close();
  EXPECT_EQ(tx.try_send(8).error(), TrySendError::Closed);
  EXPECT_EQ(rx.recv_blocking(), 7);
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

TEST(Channel, SenderCloseEndsTheChannelAfterTheQueue) {
  auto [tx, rx] = unbounded_channel<int>();
  auto other = tx;
  ASSERT_TRUE(tx.try_send(1));
  // Closes the channel for every sender, so the copy fails too. Merely dropping tx would have left
  // the copy usable.
  tx.close();
  EXPECT_EQ(other.try_send(2).error(), TrySendError::Closed);
  EXPECT_EQ(rx.recv_blocking(), 1);
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);
}

TEST(Channel, BoundedSendBlocksAPlainThreadUntilRoom) {
  auto [tx, rx] = bounded_channel<int>(1);
  // Fills the only slot, so that the producer's send has to wait.
  ASSERT_TRUE(tx.send_blocking(1));
  std::atomic<bool> second_sent{false};
  // The init-capture gives the thread a sender of its own, while second_sent is shared by
  // reference.
  std::thread producer([&, tx = tx]() mutable {
    EXPECT_TRUE(tx.send_blocking(2));
    second_sent = true;
  });
  std::this_thread::sleep_for(50ms);  // the send must NOT get through: a bounded time on purpose
  EXPECT_FALSE(second_sent.load());
  EXPECT_EQ(rx.recv_blocking(), 1);
  // Taking the 1 freed the slot, so the send can finish. Joining first makes sure the flag has
  // been stored before it is read.
  producer.join();
  EXPECT_TRUE(second_sent.load());
  EXPECT_EQ(rx.recv_blocking(), 2);
}

TEST(Channel, BlockedSenderIsReleasedWhenReceiverGoes) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  // -1 means that the send has not returned, 0 that it was refused and 1 that it got through.
  std::atomic<int> result{-1};
  std::atomic<pid_t> producer_id{0};
  std::thread producer([&, tx = tx]() mutable {
    // Published before the blocking call, so the test thread knows whose state to watch.
    producer_id = own_thread_id();
    result = tx.send_blocking(2) ? 1 : 0;
  });
  // The receiver goes while the sender waits for room.
  EXPECT_TRUE(eventually_blocking([&] { return producer_id != 0 && thread_sleeps(producer_id); }))
      << "the sender never waited";
  // Still -1: the thread sleeps inside send_blocking and has not come back from it.
  EXPECT_EQ(result.load(), -1);
  { auto gone = std::move(rx); }
  producer.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(Channel, RecvTimeoutTellsTimeoutFromClosed) {
  auto [tx, rx] = unbounded_channel<int>();
  EXPECT_EQ(rx.recv_timeout(10ms).error(), RecvTimeoutError::Timeout);
  // This variant returns an optional, so a timeout shows as nullopt and not as an error value.
  EXPECT_EQ(rx.recv_blocking_for(5ms), std::nullopt);
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(rx.recv_timeout(10ms).value(), 5);
  tx.reset();
  // With its only sender gone the channel is closed, and that must be told apart from the timeout,
  // however long the limit is.
  EXPECT_EQ(rx.recv_timeout(1s).error(), RecvTimeoutError::Closed);
}

TEST(Channel, AsyncRecvOnSingleThreadedIoWithSenderOnAnotherThread) {
  auto [tx, rx] = unbounded_channel<int>();
  constexpr int N = 2000;
  // The thread owns the only sender, so the channel closes when the thread ends. That closing is
  // what stops the receiving loop below.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < N; ++i) {
      ASSERT_TRUE(tx.try_send(i));
      // Pauses after 0, 100, 200 and so on up to 1900, which is 20 times in all.
      if (i % 100 == 0) std::this_thread::sleep_for(1ms);  // now and then the receiver finds it empty
    }
  });
  auto got = run_on_io([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await rx.recv()) v.push_back(*x);
    co_return v;
  }());
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(N));
  for (int i = 0; i < N; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, AsyncSendWaitsForRoomFreedByAPlainThread) {
  auto [tx, rx] = bounded_channel<int>(2);
  constexpr int N = 500;
  std::vector<int> got;
  // The receiver moves into the thread, while got stays with the test and is read only after the
  // join.
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    while (auto v = rx.recv_blocking()) {
      got.push_back(*v);
      if (*v % 50 == 0) std::this_thread::sleep_for(1ms);  // now and then the sender finds it full
    }
  });
  bool all = run_on_io([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < N; ++i) {
      if (!co_await tx.send(i)) co_return false;
    }
    // Ends the consumer's loop. The sender belongs to the test body, so without this the join
    // below would wait for ever.
    tx.reset();
    co_return true;
  }());
  consumer.join();
  EXPECT_TRUE(all);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(N));
  for (int i = 0; i < N; ++i) EXPECT_EQ(got[i], i);
}

// A recv() that loses a race against a timer in asio's awaitable operators
// must not swallow a value.
TEST(Channel, CancelledAwaitableRecvLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  // Nothing is bounded here, so try_send does not fail for lack of room and each missing number is
  // a lost one.
  auto [tx, rx] = unbounded_channel<int>();
  constexpr int N = 3000;
  // The producer waits at checkpoints until the consumer has timed out on an
  // empty channel, so the race is run however the threads are scheduled.
  std::atomic<int> timeouts{0};
  std::thread producer([tx = std::move(tx), &timeouts]() mutable {
    for (int i = 0; i < N; ++i) {
      // Checkpoints come at 0, 500 and so on up to 2500. A new timeout is required at each, so the
      // count is read before the wait.
      if (i % 500 == 0) {
        const int seen = timeouts.load();
        while (timeouts.load() == seen) std::this_thread::yield();
      }
      ASSERT_TRUE(tx.try_send(i));
      if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));  // varies the interleaving
    }
  });
  auto got = run_on_io([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> v;
    auto ex = co_await asio::this_coro::executor;
    // Bounds the loop, should the channel never report its end.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      asio::steady_timer t(ex, std::chrono::microseconds(30));
      // The operator cancels whichever side loses. If the timer wins, a value arriving at that
      // moment must stay in the queue for the next recv().
      auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) {
        ++timeouts;
        continue;
      }
      auto& val = std::get<0>(r);
      // An empty optional means closed and drained; a timeout was already handled as index 1.
      if (!val) break;
      v.push_back(*val);
    }
    co_return v;
  }());
  producer.join();
  EXPECT_GT(timeouts.load(), 0);  // the race was really run
  ASSERT_EQ(got.size(), static_cast<std::size_t>(N));
  for (int i = 0; i < N; ++i) ASSERT_EQ(got[i], i);
}

// Three producers (one through a bounded channel with blocking sends) and a
// timer; every message arrives exactly once.
TEST(Select, ThreeSourcesUnderLoadDeliverEveryMessageOnce) {
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = bounded_channel<int>(4);
  auto [tx_c, rx_c] = unbounded_channel<int>();
  constexpr int N = 3000;
  // Takes the sender by value, so each channel closes when its producer thread ends.
  auto produce = [](auto tx, int base, bool blocking) {
    for (int i = 0; i < N; ++i) {
      if (blocking)
        ASSERT_TRUE(tx.send_blocking(base + i));
      else
        ASSERT_TRUE(tx.try_send(base + i));
      if (i % 64 == 0) std::this_thread::yield();
    }
  };
  std::thread pa(produce, std::move(tx_a), 0, false);
  // The channel holds only 4 values, so this producer uses the blocking send; try_send would
  // report Full under load. The bases keep the sources apart: this one sends 100000 to 102999.
  std::thread pb(produce, std::move(tx_b), 100000, true);
  std::thread pc(produce, std::move(tx_c), 200000, false);

  struct Outcome {
    std::vector<int> a, b, c;
    int ticks = 0;
  };
  auto clock = real_clock();
  auto out = run_on_io([&]() -> asio::awaitable<Outcome> {
    Outcome o;
    std::mt19937 rng(42);
    // A closed and drained channel keeps answering with nullopt at once. Each flag takes its
    // source out of the select after the first such answer, and the loop ends when all three are
    // false.
    bool a_open = true, b_open = true, c_open = true;
    Ticker tick(*clock, 2ms, Ticker::First::AfterPeriod);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while ((a_open || b_open || c_open) && std::chrono::steady_clock::now() < until) {
      auto r = co_await select(rng, when(a_open, rx_a), when(b_open, rx_b), when(c_open, rx_c), tick);
      // The index follows the order of the arguments to select, with the ticker last.
      switch (r.index()) {
        case 0:
          if (auto& v = std::get<0>(r))
            o.a.push_back(*v);
          else
            a_open = false;
          break;
        case 1:
          if (auto& v = std::get<1>(r))
            o.b.push_back(*v);
          else
            b_open = false;
          break;
        case 2:
          if (auto& v = std::get<2>(r))
            o.c.push_back(*v);
          else
            c_open = false;
          break;
        case 3:
          ++o.ticks;
          break;
      }
    }
    co_return o;
  }());
  pa.join();
  pb.join();
  pc.join();
  ASSERT_EQ(out.a.size(), static_cast<std::size_t>(N));
  ASSERT_EQ(out.b.size(), static_cast<std::size_t>(N));
  ASSERT_EQ(out.c.size(), static_cast<std::size_t>(N));
  for (int i = 0; i < N; ++i) {
    ASSERT_EQ(out.a[i], i);
    ASSERT_EQ(out.b[i], 100000 + i);
    ASSERT_EQ(out.c[i], 200000 + i);
  }
}

TEST(Select, RandomFirstPickServesEveryReadySource) {
  auto [tx_a, rx_a] = unbounded_channel<int>();
  auto [tx_b, rx_b] = unbounded_channel<int>();
  // With 1000 values in each channel, neither can run dry during the 1000 picks, so both are ready
  // every time.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(tx_a.try_send(i));
    ASSERT_TRUE(tx_b.try_send(i));
  }
  auto counts = run_on_io([&]() -> asio::awaitable<std::pair<int, int>> {
    // The fixed seed makes the generator's sequence the same on each run.
    std::mt19937 rng(7);
    std::pair<int, int> c{0, 0};
    for (int i = 0; i < 1000; ++i) {
      auto r = co_await select(rng, rx_a, rx_b);
      (r.index() == 0 ? c.first : c.second)++;
    }
    co_return c;
  }());
  // An even choice gives about 500 each, and 350 leaves room for chance. A select that favoured
  // its first source would give 1000 and 0.
  EXPECT_GT(counts.first, 350);
  EXPECT_GT(counts.second, 350);
  EXPECT_EQ(counts.first + counts.second, 1000);
  // Nothing beyond the 1000 picks was taken.
  EXPECT_EQ(rx_a.size() + rx_b.size(), 1000u);
}

TEST(Select, DeadlineAndFutureSources) {
  auto [tx, rx] = unbounded_channel<int>();
  auto clock = real_clock();
  auto r = run_on_io([&]() -> asio::awaitable<int> {
    std::mt19937 rng(1);
    auto ex = co_await asio::this_coro::executor;
    // Nothing is sent: the deadline wins.
    auto first = co_await select(rng, rx, after(*clock, 20ms));
    // The negative results tell which of the three steps went wrong.
    if (first.index() != 1) co_return -1;
    // A task's result is kept until a select takes it.
    auto fut = spawn_future(ex, [&]() -> asio::awaitable<int> {
      co_await sleep_for(*clock, 5ms);
      co_return 99;
    }());
    auto second = co_await select(rng, rx, fut);
    if (second.index() != 1) co_return -2;
    // Once taken, the future is not ready again; the channel now wins.
    EXPECT_TRUE(tx.try_send(3));
    auto third = co_await select(rng, fut, rx);
    if (third.index() != 1) co_return -3;
    // Packs both values into one number: 99 * 100 + 3 = 9903.
    co_return std::get<1>(second) * 100 + *std::get<1>(third);
  }());
  EXPECT_EQ(r, 9903);
}

// An event as a select source that counts the wakers it was given: a select that waits on
// it has subscribed.
struct SubscribedEvent {
  using value_type = std::monostate;
  // Both are references, so the event and the counter must outlive this object, and copies of it
  // count together.
  Event& event;
  std::atomic<int>& subscribed;
  std::optional<std::monostate> poll() { return event.poll(); }
  void subscribe(const detail::WakerPtr& w) {
    // Subscribing comes before counting, so a thread that sees the count above 0 knows that the
    // waker is already registered.
    event.subscribe(w);
    ++subscribed;
  }
  void unsubscribe(const detail::WakerPtr& w) { event.unsubscribe(w); }
  std::optional<SteadyTime> real_deadline() const { return event.real_deadline(); }
};

TEST(Select, EventSourceWakesAcrossThreads) {
  Event ev;
  std::atomic<int> subscribed{0};
  SubscribedEvent source{ev, subscribed};
  // Nothing is sent, and tx stays alive so that rx does not become ready by closing. Only the
  // event can win.
  auto [tx, rx] = unbounded_channel<int>();
  // Set once the select waits for it.
  std::thread setter([&] {
    // Setting the event earlier could let the first poll find it, and the wake from another thread
    // would go untested.
    EXPECT_TRUE(eventually_blocking([&] { return subscribed > 0; }));
    ev.set();
  });
  auto idx = run_on_io([&]() -> asio::awaitable<std::size_t> {
    std::mt19937 rng(3);
    auto r = co_await select(rng, rx, source);
    co_return r.index();
  }());
  setter.join();
  EXPECT_EQ(idx, 1u);
}

}  // namespace
}  // namespace qk_runtime
