/*
 * Relays UDP datagrams on loopback between two endpoints that greeted it with the same token, and
 * can lose, delay or silence traffic or answer greetings wrongly. Each datagram goes from
 * `receive` through `on_datagram` to either `on_hello`, which fills the pair table, or `forward`,
 * which looks the sender up there. Both endpoints must therefore say hello before data passes.
 * Sockets and pairs belong to the io_context's thread, while the log, the counters and the
 * adjustable faults are shared with test threads under `m`.
 */
#include "test_relay.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace qk_test {

namespace {
// A hello is this tag with the token directly after it; the token has no length field and runs to
// the end of the datagram.
constexpr std::string_view HELLO_TAG = "QKRLYHI1";
constexpr std::string_view ACK = "QKRLYOK1";

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
}  // namespace

using udp = asio::ip::udp;

// Pending handlers hold a shared pointer to the state, so it outlives the `TestRelay` until they
// have run.
struct TestRelay::State : std::enable_shared_from_this<TestRelay::State> {
  State(asio::io_context& ctx, TestRelayOptions opts) : ctx(ctx), options(opts), socket(ctx), side(ctx) {}

  asio::io_context& ctx;
  TestRelayOptions options;
  udp::socket socket;
  udp::socket side;  // answers from the wrong address or port
  // One buffer is enough because the next receive starts only after the last datagram was handled.
  // It is larger than any IPv4 UDP payload, so nothing is cut off.
  std::array<std::uint8_t, 65'536> buf{};
  udp::endpoint from;
  std::uint16_t port = 0;
  bool stopped = false;
  std::size_t handled = 0;
  std::size_t hellos_seen = 0;
  std::size_t forward_seq = 0;
  std::map<std::vector<std::uint8_t>, std::vector<udp::endpoint>> pairs;

  // The fields from here on are guarded by `m`; the ones above belong to the io_context's thread
  // once `start` has run.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<RelayHello> hello_log;
  std::size_t forwarded = 0;
  std::size_t dropped = 0;
  TestRelayOptions::Answer answer = TestRelayOptions::Answer::Ack;
  std::size_t drop_every_nth = 0;
  std::set<udp::endpoint> cut;  // members of silenced pairs
  double loss = 0.0;
  std::mt19937 loss_rng;
  // The default is the clock's epoch, which is already past, so no blackout is in force at first.
  std::chrono::steady_clock::time_point dark_until{};

  // Port 0 lets the system choose a free port, which is then read back. Receiving starts last, so
  // no handler can run before the settings are copied.
  void start() {
    socket.open(udp::v4());
    socket.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port = socket.local_endpoint().port();
    answer = options.answer;
    drop_every_nth = options.drop_every_nth;
    loss = options.loss;
    loss_rng.seed(options.loss_seed);
    receive();
  }

  // Closing the socket cancels the waiting receive, whose handler then returns without starting
  // another. A second call does nothing.
  void stop() {
    if (stopped) return;
    stopped = true;
    std::error_code ignored;
    socket.close(ignored);
    side.close(ignored);
  }

  void receive() {
    if (stopped) return;
    socket.async_receive_from(asio::buffer(buf), from, [self = shared_from_this()](std::error_code ec, std::size_t n) {
      if (ec || self->stopped) return;
      self->on_datagram(n);
      self->receive();
    });
  }

  void on_datagram(std::size_t n) {
    // The cap covers hellos and data together: with a maximum of 100, the 101st datagram closes
    // the relay for good.
    if (++handled > options.max_datagrams) {
      stop();
      return;
    }
    const std::uint8_t* d = buf.data();
    // The length is checked first so that bytes left from an earlier datagram can't complete the
    // tag. Data that happens to begin with the tag is taken as a hello.
    if (n >= HELLO_TAG.size() && std::equal(HELLO_TAG.begin(), HELLO_TAG.end(), d,
                                            [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
      on_hello(std::vector<std::uint8_t>(d + HELLO_TAG.size(), d + n));
      return;
    }
    forward(std::vector<std::uint8_t>(d, d + n), from);
  }

  void on_hello(std::vector<std::uint8_t> token) {
    TestRelayOptions::Answer mode;
    {
      std::lock_guard lock(m);
      // Logged before any check below, so the count includes repeats, third parties and hellos
      // that get no answer.
      hello_log.push_back(RelayHello{from, token, std::chrono::steady_clock::now()});
      mode = answer;
    }
    cv.notify_all();

    auto it = pairs.find(token);
    if (it == pairs.end()) {
      // At the cap only new tokens are ignored; known ones still work.
      if (pairs.size() >= options.max_pairs) return;
      it = pairs.emplace(token, std::vector<udp::endpoint>{}).first;
    }
    auto& members = it->second;
    // A repeated hello takes no second place in the pair but is answered again, which lets a
    // client retry after a lost answer.
    if (std::find(members.begin(), members.end(), from) == members.end()) {
      if (members.size() >= 2) return;  // the pair is complete; a third party gets nothing
      members.push_back(from);
    }

    // The count runs over all endpoints together. With a value of 2, the first two hellos go
    // unanswered and the third is answered, yet the first two senders are already in their pairs.
    if (hellos_seen++ < options.ignore_first_hellos) return;
    answer_hello(mode, from);
  }

  void answer_hello(TestRelayOptions::Answer mode, const udp::endpoint& to) {
    std::error_code ec;
    using A = TestRelayOptions::Answer;
    switch (mode) {
      case A::Silent:
        return;
      case A::Ack:
        socket.send_to(asio::buffer(ACK), to, 0, ec);
        return;
      case A::LongAck: {
        auto long_ack = bytes_of(ACK);
        // One byte too many, to show whether a client compares the whole answer or just its
        // beginning.
        long_ack.push_back('!');
        socket.send_to(asio::buffer(long_ack), to, 0, ec);
        return;
      }
      case A::WrongBytes:
        socket.send_to(asio::buffer(std::string_view("QKRLYNO1")), to, 0, ec);
        return;
      case A::WrongPort:
      case A::WrongAddress:
        if (!open_side(mode)) return;
        side.send_to(asio::buffer(ACK), to, 0, ec);
        return;
    }
  }

  bool open_side(TestRelayOptions::Answer mode) {
    if (side.is_open()) side.close();
    std::error_code ec;
    side.open(udp::v4(), ec);
    if (ec) return false;
    if (mode == TestRelayOptions::Answer::WrongAddress) {
      side.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.2"), port), ec);
      if (!ec) return true;
      side.close();
      side.open(udp::v4());
      side.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 0), ec);
    } else {
      side.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
    }
    return !ec;
  }

  // Finds the sender's partner by searching the complete pairs; a sender found in several uses the
  // first in token order.
  void forward(std::vector<std::uint8_t> data, const udp::endpoint& src) {
    std::optional<udp::endpoint> partner;
    for (const auto& [token, members] : pairs) {
      if (members.size() != 2) continue;
      if (members[0] == src) partner = members[1];
      if (members[1] == src) partner = members[0];
      if (partner) break;
    }
    if (!partner) return;  // not paired: dropped silently
    // Counted before the drop checks, so datagrams lost for other reasons also advance it.
    // Dropping every 3rd hits numbers 3, 6 and 9 of all paired traffic.
    ++forward_seq;
    {
      std::lock_guard lock(m);
      // The draw lies in [0, 1), so a loss of 1.0 drops everything and 0.25 about a quarter. At
      // zero no number is drawn and the seeded sequence stays where it was.
      const bool lost = loss > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(loss_rng) < loss;
      const bool dark = std::chrono::steady_clock::now() < dark_until;
      // Checking only the sender silences both directions, since both members of a cut pair are in
      // the set. The zero test also keeps the remainder from dividing by zero.
      if (lost || dark || cut.contains(src) || (drop_every_nth != 0 && forward_seq % drop_every_nth == 0)) {
        ++dropped;
        return;
      }
    }
    if (options.forward_delay.count() > 0) {
      auto timer = std::make_shared<asio::steady_timer>(ctx, options.forward_delay);
      // The handler owns the timer as well as the data; without that the timer would be destroyed
      // on return and its wait cancelled.
      timer->async_wait([self = shared_from_this(), timer, data = std::move(data), to = *partner](std::error_code ec) {
        if (!ec && !self->stopped) self->send_forward(data, to);
      });
      return;
    }
    send_forward(data, *partner);
  }

  void send_forward(const std::vector<std::uint8_t>& data, const udp::endpoint& to) {
    std::error_code ec;
    socket.send_to(asio::buffer(data), to, 0, ec);
    std::lock_guard lock(m);
    // Counts send attempts: a send that failed is included, because its error is ignored.
    ++forwarded;
  }
};

// The relay's own thread and io_context, when it has them.
struct TestRelay::Runner {
  // Declared first and so destroyed last, after the work guard that refers to it.
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
};

// The work guard keeps `run` from returning when idle, and the socket is bound before the thread
// starts, so `address` is valid as soon as the constructor returns.
TestRelay::TestRelay(TestRelayOptions options) : runner_(std::make_unique<Runner>()) {
  runner_->work.emplace(runner_->ctx.get_executor());
  state_ = std::make_shared<State>(runner_->ctx, options);
  state_->start();
  runner_->thread = std::thread([ctx = &runner_->ctx] { ctx->run(); });
}

TestRelay::TestRelay(asio::io_context& ctx, TestRelayOptions options) {
  state_ = std::make_shared<State>(ctx, options);
  state_->start();
}

TestRelay::~TestRelay() {
  // The sockets are closed on the io_context's thread, not here. With a caller's context the
  // destructor doesn't wait for that: the posted handler keeps the state alive until the context
  // runs it.
  asio::post(state_->ctx, [s = state_] { s->stop(); });
  if (runner_) {
    // Once the sockets are closed and any delayed forwards have fired, nothing is left to do
    // and the thread ends; the state then goes before its io_context.
    runner_->work.reset();
    runner_->thread.join();
    state_.reset();
  }
}

// Read without the lock because the port is set once, in `start`, and not changed again.
udp::endpoint TestRelay::address() const { return udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), state_->port); }

std::size_t TestRelay::hello_count() const {
  std::lock_guard lock(state_->m);
  return state_->hello_log.size();
}

std::vector<RelayHello> TestRelay::hellos() const {
  std::lock_guard lock(state_->m);
  return state_->hello_log;
}

bool TestRelay::wait_for_hellos(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->m);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->hello_log.size() >= n; });
}

std::size_t TestRelay::forwarded_count() const {
  std::lock_guard lock(state_->m);
  return state_->forwarded;
}

std::size_t TestRelay::dropped_count() const {
  std::lock_guard lock(state_->m);
  return state_->dropped;
}

void TestRelay::set_answer(TestRelayOptions::Answer answer) {
  std::lock_guard lock(state_->m);
  state_->answer = answer;
}

// Zero turns the dropping off. The running count is not reset, so the next drop depends on the
// traffic so far.
void TestRelay::set_drop_every_nth(std::size_t n) {
  std::lock_guard lock(state_->m);
  state_->drop_every_nth = n;
}

void TestRelay::set_loss(double share) {
  std::lock_guard lock(state_->m);
  state_->loss = share;
}

// The period starts now and replaces an earlier one, so a shorter call can end a blackout early.
// Hellos are still answered meanwhile.
void TestRelay::black_out(std::chrono::milliseconds length) {
  std::lock_guard lock(state_->m);
  state_->dark_until = std::chrono::steady_clock::now() + length;
}

// Silences the endpoints of complete pairs for good; pairs formed later by other endpoints are
// unaffected. Calling it from the relay's own thread would wait forever, and a caller's context
// must be running.
void TestRelay::cut_current_pairs() {
  // The pair table belongs to the relay's thread: mark the members there and wait for it.
  std::promise<void> done;
  auto marked = done.get_future();
  asio::post(state_->ctx, [s = state_, &done] {
    {
      std::lock_guard lock(s->m);
      for (const auto& [token, members] : s->pairs) {
        if (members.size() == 2) s->cut.insert(members.begin(), members.end());
      }
    }
    done.set_value();
  });
  // Waiting also keeps `done` alive, which the posted handler uses by reference.
  marked.wait();
}

}  // namespace qk_test
