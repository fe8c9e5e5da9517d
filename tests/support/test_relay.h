#pragma once

// A UDP relay for tests on 127.0.0.1 (ephemeral port). It pairs the two sockets that present
// the same token in a hello ("QKRLYHI1" + token), answers each hello with "QKRLYOK1" and then
// forwards every other datagram of a paired socket to its partner. Knobs make it misbehave:
// silence, answers from the wrong address or port, answers of the wrong length or contents,
// ignored hellos, dropping every Nth forwarded datagram, dropping a random share of them
// (packet loss), a black-out of the path between the peers, and a forwarding delay.
//
// It runs on its own thread, or on an io_context the caller runs. It handles a bounded number
// of datagrams and pairs, and stops by itself when destroyed.

// Standard headers first: Asio picks its allocator by what the standard library has declared
// when its configuration is first read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

namespace qk_test {

struct TestRelayOptions {
  enum class Answer {
    Ack,           // "QKRLYOK1" from the relay's own address
    Silent,        // no answer at all
    WrongPort,     // "QKRLYOK1" from another port of 127.0.0.1
    WrongAddress,  // "QKRLYOK1" from 127.0.0.2 (the relay's port when free)
    LongAck,       // "QKRLYOK1" followed by one more byte
    WrongBytes,    // 8 bytes that are not the acknowledgement
  };
  Answer answer = Answer::Ack;
  // Hellos not answered before answering starts (they still count and pair).
  std::size_t ignore_first_hellos = 0;
  // Drop every Nth forwarded datagram (0: drop none).
  std::size_t drop_every_nth = 0;
  // Drop this share (0.0 to 1.0) of forwarded datagrams at random, from a generator seeded
  // with `loss_seed`.
  double loss = 0.0;
  std::uint32_t loss_seed = 1;
  // Hold every forwarded datagram this long.
  std::chrono::milliseconds forward_delay{0};
  // Stop after handling this many datagrams in all.
  std::size_t max_datagrams = 200'000;
  // At most this many tokens are paired at once; hellos for further tokens are ignored.
  std::size_t max_pairs = 64;
};

struct RelayHello {
  asio::ip::udp::endpoint from;
  std::vector<std::uint8_t> token;
  std::chrono::steady_clock::time_point at;
};

class TestRelay {
 public:
  // Runs on its own thread.
  explicit TestRelay(TestRelayOptions options = {});
  // Runs on `ctx`, which the caller drives and which must outlive the relay's handlers (they
  // hold the relay's state, not the TestRelay object).
  TestRelay(asio::io_context& ctx, TestRelayOptions options = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // 127.0.0.1 and the relay's port.
  asio::ip::udp::endpoint address() const;

  std::size_t hello_count() const;
  std::vector<RelayHello> hellos() const;
  // Waits (real time) until at least n hellos arrived; false on timeout.
  bool wait_for_hellos(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  std::size_t forwarded_count() const;
  std::size_t dropped_count() const;

  // Changes the answer mode for later hellos (thread-safe).
  void set_answer(TestRelayOptions::Answer answer);
  // Changes the drop rate from the next forwarded datagram on (thread-safe; 0 drops none).
  void set_drop_every_nth(std::size_t n);
  // Drops this share (0.0 to 1.0) of forwarded datagrams at random from now on (thread-safe).
  void set_loss(double share);
  // Drops every datagram between paired peers for `length` from now (thread-safe); hellos
  // are still answered, so peers can pair again meanwhile.
  void black_out(std::chrono::milliseconds length);
  // Silences every pair complete at this moment: nothing is forwarded between its two
  // members any more (counted as dropped). Pairs formed later forward as usual. Not from the
  // relay's own thread.
  void cut_current_pairs();

  struct State;
  struct Runner;

 private:
  std::unique_ptr<Runner> runner_;  // own thread and io_context, when the relay has them
  std::shared_ptr<State> state_;
};

}  // namespace qk_test
