// The wait every stream, accept and datagram operation parks on: a waiter whose caller
// gives up leaves without taking what woke it, so the next waiter finds it.
#include "quic/notifier.h"

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>

namespace qk_transport::quic::detail {
namespace {

// A queue read the way accepts and reads use the notifier: take what is there, else wait
// and look again.
struct Taker {
  Notifier& notifier;
  int& queued;
  int taken = 0;
  bool ended = false;
  bool aborted = false;

  asio::awaitable<void> take() {
    for (;;) {
      if (queued > 0) {
        --queued;
        ++taken;
        co_return;
      }
      co_await notifier.wait();
    }
  }

  void start(asio::io_context& io, asio::cancellation_signal& cancel) {
    asio::co_spawn(io, take(), asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e) {
                     ended = true;
                     aborted = e != nullptr;
                   }));
  }
};

TEST(Notifier, AWaiterCancelledAsItIsWokenLeavesWhatWokeItForTheNextOne) {
  asio::io_context io;
  Notifier notifier(io.get_executor());
  int queued = 0;

  asio::cancellation_signal first_cancel;
  Taker first{notifier, queued};
  first.start(io, first_cancel);
  io.poll();
  ASSERT_FALSE(first.ended) << "nothing queued yet: the taker waits";

  // Something arrives, and before the woken taker runs its caller gives it up.
  ++queued;
  notifier.notify();
  first_cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(first.ended);
  EXPECT_TRUE(first.aborted) << "a cancelled wait ends by operation_aborted";
  EXPECT_EQ(first.taken, 0) << "the cancelled taker must not take what arrived";
  EXPECT_EQ(queued, 1);

  // The next taker gets it.
  asio::cancellation_signal second_cancel;
  Taker second{notifier, queued};
  second.start(io, second_cancel);
  io.restart();  // the context ran out of work when the first taker ended
  io.poll();
  EXPECT_TRUE(second.ended);
  EXPECT_FALSE(second.aborted);
  EXPECT_EQ(second.taken, 1);
  EXPECT_EQ(queued, 0);
}

TEST(Notifier, AWaiterWokenWithoutCancellationTakesWhatArrived) {
  asio::io_context io;
  Notifier notifier(io.get_executor());
  int queued = 0;
  asio::cancellation_signal cancel;
  Taker taker{notifier, queued};
  taker.start(io, cancel);
  io.poll();
  ++queued;
  notifier.notify();
  io.poll();
  EXPECT_TRUE(taker.ended);
  EXPECT_FALSE(taker.aborted);
  EXPECT_EQ(taker.taken, 1);
}

}  // namespace
}  // namespace qk_transport::quic::detail
