/*
 * Checks the error texts, the hello layout and the pairing exchange against a test relay. A Side
 * runs the pairing on its own thread, which leaves the test thread free to move a manual clock;
 * result() waits for the outcome in real time and joins that thread, and from then on the test
 * thread may use the socket directly. Where a manual clock is never advanced, no try can time out,
 * so a finished pairing shows that its tries ended on received datagrams.
 */
#include "qk_relay/forwarder.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "eventually.h"
#include "test_relay.h"

namespace qk_relay {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using Answer = qk_test::TestRelayOptions::Answer;
using PairResult = tl::expected<void, RelayError>;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A reri's UDP socket on 127.0.0.1 with its own io_context, pairing on a thread of its own so
// that the test thread can move a manual clock.
class Side {
 public:
  // Port 0 lets the system pick a free port, which local() then reports.
  Side() : socket_(ctx_) {
    socket_.open(udp::v4());
    socket_.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  }
  ~Side() {
    // Covers a test that leaves early, before result() has joined: destroying a joinable
    // std::thread would terminate the process.
    if (thread_.joinable()) thread_.join();
  }

  void start_pairing(udp::endpoint relay, std::vector<std::uint8_t> token, qk_runtime::Clock* clock = nullptr) {
    // Kept in a member because the coroutine below first reads it when ctx_ runs on the other
    // thread, by which time this call may have returned.
    token_ = std::move(token);
    asio::co_spawn(
        ctx_,
        [this, relay, clock]() -> asio::awaitable<PairResult> {
          if (clock) co_return co_await pair_with_relay(socket_, relay, token_, *clock);
          co_return co_await pair_with_relay(socket_, relay, token_);
        },
        [this](std::exception_ptr e, PairResult r) {
          if (e) {
            // Handing the exception to the promise makes result() rethrow it on the test thread.
            promise_.set_exception(e);
          } else {
            promise_.set_value(std::move(r));
          }
        });
    // A promise gives out its future only once, so each Side can pair only once.
    result_ = promise_.get_future();
    // Started after co_spawn, since run() returns at once when the context has no work. For the
    // same reason it returns by itself, ending the thread, when the pairing is finished.
    thread_ = std::thread([this] { ctx_.run(); });
  }

  // The pairing's result (waits for it, real time).
  PairResult result() {
    EXPECT_EQ(result_.wait_for(10s), std::future_status::ready);
    // get() uses up the future, so neither result() nor done() may be called after this.
    PairResult r = result_.get();
    // Once joined, nothing else touches the socket, and the caller can send and receive on it.
    thread_.join();
    return r;
  }
  // A zero wait only polls, so a test can check that pairing is still running without blocking.
  bool done() const { return result_.wait_for(0s) == std::future_status::ready; }

  udp::socket& socket() { return socket_; }
  udp::endpoint local() const { return socket_.local_endpoint(); }

  // Pairs on the real clock and blocks until the outcome is known.
  PairResult pair_now(udp::endpoint relay, std::vector<std::uint8_t> token) {
    start_pairing(relay, std::move(token));
    return result();
  }

 private:
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context ctx_;
  udp::socket socket_;
  std::vector<std::uint8_t> token_;
  std::promise<PairResult> promise_;
  std::future<PairResult> result_;
  std::thread thread_;
};

TEST(RelayErrorTest, DisplayAndDebugForms) {
  struct Case {
    RelayError e;
    std::string text, debug;
  } cases[] = {
      {RelayError(TokenError::Malformed), "malformed token", "Token(Malformed)"},
      {RelayError(TokenError::Expired), "expired token", "Token(Expired)"},
      {RelayError(TokenError::BadMac), "bad token mac", "Token(BadMac)"},
      {RelayError::io("send hello: Network is unreachable"), "relay i/o: send hello: Network is unreachable",
       "Io(\"send hello: Network is unreachable\")"},
      {RelayError::pairing_timeout(), "relay pairing timed out", "PairingTimeout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.e), c.text);
    EXPECT_EQ(to_debug_string(c.e), c.debug);
  }
  EXPECT_EQ(to_debug_string(TokenError::BadMac), "BadMac");
}

TEST(RelayHelloTest, IsTagFollowedByTokenExactly) {
  EXPECT_EQ(build_relay_hello({}), bytes("QKRLYHI1"));
  // Zero bytes at the front and the end would be lost if the token were handled as a C string.
  const std::vector<std::uint8_t> token = {0x00, 0xFF, 0x10, 0x00};
  auto hello = build_relay_hello(token);
  // 8 tag bytes and 4 token bytes.
  ASSERT_EQ(hello.size(), 12u);
  EXPECT_EQ(std::vector<std::uint8_t>(hello.begin() + 8, hello.end()), token);
}

TEST(PairWithRelayTest, FirstHelloAnswered) {
  qk_test::TestRelay relay;
  // The manual clock never moves, so however late the answer comes, no second hello goes out.
  qk_runtime::ManualClock clock;
  Side side;
  side.start_pairing(relay.address(), bytes("session-token"), &clock);
  auto r = side.result();
  ASSERT_TRUE(r) << to_string(r.error());
  ASSERT_EQ(relay.hello_count(), 1u);
  const auto hello = relay.hellos().front();
  EXPECT_EQ(hello.token, bytes("session-token"));
  EXPECT_EQ(hello.from, side.local()) << "the hello comes from the socket being paired";
  EXPECT_TRUE(side.socket().is_open());
}

// Steps the clock through each 400 ms wait as 399 + 1, to show that the next hello goes out
// neither early nor before the wait is over.
TEST(PairWithRelayTest, SilentRelayGetsFiveHellosFourHundredMillisecondsApart) {
  qk_test::TestRelay relay({.answer = Answer::Silent});
  qk_runtime::ManualClock clock;
  const auto start = clock.now();
  Side side;
  side.start_pairing(relay.address(), {}, &clock);
  for (std::size_t hello = 1; hello <= 5; ++hello) {
    ASSERT_TRUE(relay.wait_for_hellos(hello));
    // The hello can reach the relay before the pairing has read the clock for its deadline.
    // Advancing by 399 ms in that gap would put the first deadline at 799 ms instead of 400.
    ASSERT_TRUE(clock.wait_for_sleepers(1)) << "pairing waits for the answer";
    EXPECT_EQ(relay.hello_count(), hello);
    EXPECT_EQ(relay.hellos().back().token.size(), 0u);
    clock.advance(399ms);
    std::this_thread::sleep_for(20ms);  // no hello may go out yet: a bounded time on purpose
    EXPECT_EQ(relay.hello_count(), hello) << "no hello before 400 ms have passed";
    EXPECT_FALSE(side.done());
    clock.advance(1ms);
  }
  auto r = side.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RelayError::pairing_timeout());
  EXPECT_EQ(to_string(r.error()), "relay pairing timed out");
  EXPECT_EQ(relay.hello_count(), 5u);
  // Five waits of 400 ms: the last hello gets its full wait too before the pairing gives up.
  EXPECT_EQ(clock.now() - start, 2000ms);
}

TEST(PairWithRelayTest, SilentRelayOnTheRealClock) {
  qk_test::TestRelay relay({.answer = Answer::Silent});
  Side side;
  const auto start = std::chrono::steady_clock::now();
  auto r = side.pair_now(relay.address(), bytes("t"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RelayError::pairing_timeout());
  ASSERT_TRUE(relay.wait_for_hellos(5));
  const auto hellos = relay.hellos();
  ASSERT_EQ(hellos.size(), 5u);
  // The exact spacing is checked on the manual clock; here only that the waits really happen
  // (arrival times at the relay carry its own scheduling delays).
  EXPECT_GE(hellos.back().at - hellos.front().at, 1200ms);
  // Five waits of 400 ms make 2000 ms, less 10 ms of tolerance.
  EXPECT_GE(elapsed, 1990ms);
}

TEST(PairWithRelayTest, WrongAnswersEndTheTryAtOnce) {
  // The manual clock never moves: every try must end on the answer itself, not on a timeout.
  for (Answer answer : {Answer::WrongPort, Answer::WrongAddress, Answer::LongAck, Answer::WrongBytes}) {
    // Names the answer kind in a failure message, as the four cases share the same checks.
    SCOPED_TRACE(static_cast<int>(answer));
    qk_test::TestRelay relay({.answer = answer});
    qk_runtime::ManualClock clock;
    Side side;
    side.start_pairing(relay.address(), bytes("tok"), &clock);
    auto r = side.result();
    ASSERT_FALSE(r);
    // Running out of tries gives PairingTimeout even though no time has passed on this clock.
    EXPECT_EQ(r.error(), RelayError::pairing_timeout());
    // Each wrong answer costs one try, so five of them use up all the hellos.
    EXPECT_EQ(relay.hello_count(), 5u);
  }
}

TEST(PairWithRelayTest, AnswerAfterIgnoredHellos) {
  qk_test::TestRelay relay({.ignore_first_hellos = 2});
  qk_runtime::ManualClock clock;
  Side side;
  side.start_pairing(relay.address(), bytes("tok"), &clock);
  for (std::size_t hello = 1; hello <= 2; ++hello) {
    ASSERT_TRUE(relay.wait_for_hellos(hello));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Ends one unanswered try. After two of these the clock stands still, so the third hello has
    // to succeed by its answer.
    clock.advance(PAIRING_TRY_TIMEOUT);
  }
  auto r = side.result();
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(relay.hello_count(), 3u);
}

TEST(PairWithRelayTest, SendFailureIsAnIoError) {
  Side side;
  // An IPv4 socket cannot send to an IPv6 address.
  auto r = side.pair_now(udp::endpoint(asio::ip::make_address("::1"), 9), bytes("tok"));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), RelayError::Kind::Io);
  // rfind from position 0 tests for the prefix only; what follows is the system's own error
  // message, which differs between platforms.
  EXPECT_EQ(to_string(r.error()).rfind("relay i/o: send hello: ", 0), 0u) << to_string(r.error());
}

// Receives one datagram on a blocking socket, or nothing within the timeout.
std::optional<std::pair<std::vector<std::uint8_t>, udp::endpoint>> receive(udp::socket& s,
                                                                           std::chrono::milliseconds timeout) {
  std::optional<std::pair<std::vector<std::uint8_t>, udp::endpoint>> got;
  (void)qk_test::eventually_blocking(
      [&] {
        // receive_from would block on an empty socket and hold up the polling past its timeout.
        if (s.available() == 0) return false;
        std::vector<std::uint8_t> buf(2048);
        udp::endpoint from;
        // Cuts the buffer down to the datagram's real length, so that callers can compare the
        // contents whole.
        buf.resize(s.receive_from(asio::buffer(buf), from));
        got.emplace(std::move(buf), from);
        return true;
      },
      timeout);
  // Still empty if the timeout passed without a datagram, which is why the helper's own result can
  // be dropped.
  return got;
}

TEST(PairWithRelayTest, PairedSocketsCarryDatagramsBothWays) {
  qk_test::TestRelay relay;
  Side viewer, host;
  // The viewer's pairing completes before the host has announced itself, so the two can be paired
  // one after the other from a single thread.
  ASSERT_TRUE(viewer.pair_now(relay.address(), bytes("shared")));
  ASSERT_TRUE(host.pair_now(relay.address(), bytes("shared")));

  viewer.socket().send_to(asio::buffer(std::string_view("to host")), relay.address());
  auto at_host = receive(host.socket(), 2s);
  ASSERT_TRUE(at_host);
  EXPECT_EQ(at_host->first, bytes("to host"));
  EXPECT_EQ(at_host->second, relay.address()) << "forwarded datagrams come from the relay";

  host.socket().send_to(asio::buffer(std::string_view("to viewer")), relay.address());
  auto at_viewer = receive(viewer.socket(), 2s);
  ASSERT_TRUE(at_viewer);
  EXPECT_EQ(at_viewer->first, bytes("to viewer"));
}

TEST(TestRelayTest, DropsEveryNthAndDelaysForwarding) {
  qk_test::TestRelay relay({.drop_every_nth = 2, .forward_delay = 30ms});
  Side a, b;
  ASSERT_TRUE(a.pair_now(relay.address(), bytes("k")));
  ASSERT_TRUE(b.pair_now(relay.address(), bytes("k")));
  for (std::string_view msg : {"1", "2", "3", "4"}) a.socket().send_to(asio::buffer(msg), relay.address());
  std::vector<std::vector<std::uint8_t>> got;
  while (auto d = receive(b.socket(), 500ms)) got.push_back(d->first);
  // With every second datagram dropped, 2 and 4 are lost while 1 and 3 arrive in order.
  EXPECT_EQ(got, (std::vector<std::vector<std::uint8_t>>{bytes("1"), bytes("3")}));
  EXPECT_EQ(relay.dropped_count(), 2u);
  EXPECT_EQ(relay.forwarded_count(), 2u);

  // A socket of another token is not paired with them and gets nothing.
  Side c;
  ASSERT_TRUE(c.pair_now(relay.address(), bytes("other")));
  c.socket().send_to(asio::buffer(std::string_view("lost")), relay.address());
  // 100 ms is well above the 30 ms forwarding delay, so a datagram forwarded by mistake would have
  // time to show up.
  EXPECT_FALSE(receive(a.socket(), 100ms));
  EXPECT_FALSE(receive(b.socket(), 100ms));
}

TEST(TestRelayTest, RunsOnACallersIoContext) {
  asio::io_context io;
  // Empty until the pairing completes, which keeps "not finished" apart from "finished with an
  // error" in the two checks at the end.
  std::optional<PairResult> result;
  {
    qk_test::TestRelay relay(io);
    udp::socket socket(io);
    socket.open(udp::v4());
    socket.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    // On a clock that never moves: a late answer must not be overtaken by a second hello.
    qk_runtime::ManualClock clock;
    asio::co_spawn(io, pair_with_relay(socket, relay.address(), bytes("same-thread"), clock),
                   [&](std::exception_ptr, PairResult r) { result = std::move(r); });
    // Limits the loop in real time, because the pairing cannot time out on a clock that stands
    // still.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!result && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
    EXPECT_EQ(relay.hello_count(), 1u);
  }
  io.run_for(50ms);  // the relay's handlers wind down after it is gone
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

}  // namespace
}  // namespace qk_relay
