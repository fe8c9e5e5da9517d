/*
 * Relays UDP datagrams between clients and one server on a single thread that runs the State's
 * io_context. A client's datagram arrives on `listen`, is matched to a Flow by its source address
 * and goes out through that flow's `upstream` socket; a reply arriving there goes back out through
 * `listen`. Both ways meet in pass(), which drops, sends or holds the datagram on a timer. The
 * public methods run on the caller's threads and share only the fields under `m` with the proxy's
 * thread, apart from the port, which is fixed before that thread starts.
 */
#include "udp_proxy.h"

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace qk_test {

using udp = asio::ip::udp;

namespace {
constexpr std::size_t DIRECTIONS = 2;
std::size_t index_of(ProxyDirection d) { return d == ProxyDirection::ToServer ? 0 : 1; }
}  // namespace

struct UdpProxy::State : std::enable_shared_from_this<UdpProxy::State> {
  // One client and its own socket towards the server.
  struct Flow {
    explicit Flow(asio::io_context& ctx) : upstream(ctx) {}
    udp::endpoint client;
    udp::socket upstream;
    // Larger than the biggest UDP payload over IPv4 (65,507 bytes), so no datagram is cut short.
    std::array<std::uint8_t, 65'536> buf{};
    udp::endpoint from;
  };

  State(udp::endpoint server, UdpProxyOptions opts) : options(opts), listen(ctx), server(server) {}

  UdpProxyOptions options;
  // Declared before `listen` and `flows`, so it is built before the sockets that refer to it and
  // destroyed after them.
  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  // The proxy's thread only.
  udp::socket listen;
  std::array<std::uint8_t, 65'536> buf{};
  udp::endpoint from;
  std::map<udp::endpoint, std::shared_ptr<Flow>> flows;
  std::size_t held = 0;
  bool stopped = false;
  // Written once in start(), before the thread exists, so address() reads it without the lock.
  std::uint16_t port = 0;

  // Shared with the test's threads.
  mutable std::mutex m;
  udp::endpoint server;
  std::array<bool, DIRECTIONS> passing{true, true};
  std::chrono::milliseconds delay{0};
  std::array<std::size_t, DIRECTIONS> passed_count{};
  std::array<std::size_t, DIRECTIONS> dropped_count{};

  void start() {
    listen.open(udp::v4());
    listen.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port = listen.local_endpoint().port();
    receive_from_clients();
  }

  // Must run on the proxy's thread, which owns the sockets. Closing them ends the pending receives
  // with an error, and their handlers then return without starting another. Timers are not
  // cancelled: they fire later, see `stopped` and send nothing.
  void stop() {
    if (stopped) return;
    stopped = true;
    std::error_code ignored;
    listen.close(ignored);
    for (auto& [client, flow] : flows) flow->upstream.close(ignored);
    flows.clear();
  }

  void receive_from_clients() {
    if (stopped) return;
    listen.async_receive_from(asio::buffer(buf), from, [self = shared_from_this()](std::error_code ec, std::size_t n) {
      if (ec || self->stopped) return;
      self->from_client(n);
      // Started only after from_client() has copied the data, because the next receive overwrites
      // `buf` and `from`.
      self->receive_from_clients();
    });
  }

  void from_client(std::size_t n) {
    auto flow = flow_of(from);
    if (!flow) {
      std::lock_guard lock(m);
      ++dropped_count[index_of(ProxyDirection::ToServer)];
      return;
    }
    udp::endpoint to;
    {
      std::lock_guard lock(m);
      to = server;
    }
    pass(ProxyDirection::ToServer, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), flow, to);
  }

  // Returns null when the table is full (with max_flows 64, for the 65th client address) or when
  // the socket can't be opened or bound. A failed flow is not stored, so the client's next
  // datagram tries again. Stored flows stay until stop().
  std::shared_ptr<Flow> flow_of(const udp::endpoint& client) {
    if (auto it = flows.find(client); it != flows.end()) return it->second;
    if (flows.size() >= options.max_flows) return nullptr;
    auto flow = std::make_shared<Flow>(ctx);
    flow->client = client;
    std::error_code ec;
    flow->upstream.open(udp::v4(), ec);
    if (!ec) flow->upstream.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
    if (ec) return nullptr;
    flows.emplace(client, flow);
    receive_from_server(flow);
    return flow;
  }

  void receive_from_server(const std::shared_ptr<Flow>& flow) {
    if (stopped) return;
    flow->upstream.async_receive_from(
        asio::buffer(flow->buf), flow->from, [self = shared_from_this(), flow](std::error_code ec, std::size_t n) {
          if (ec || self->stopped) return;
          self->pass(ProxyDirection::ToClient, std::vector<std::uint8_t>(flow->buf.begin(), flow->buf.begin() + n),
                     flow, flow->client);
          self->receive_from_server(flow);
        });
  }

  // Sends `data` on: to the server from the flow's socket, or to the client from the proxy's.
  void pass(ProxyDirection direction, std::vector<std::uint8_t> data, const std::shared_ptr<Flow>& flow,
            const udp::endpoint& to) {
    std::chrono::milliseconds wait{0};
    {
      std::lock_guard lock(m);
      const std::size_t i = index_of(direction);
      // The max_held limit counts only while a delay is set: with 4096 datagrams waiting the next
      // is dropped, but with delay 0 it is sent at once.
      if (!passing[i] || (delay.count() > 0 && held >= options.max_held)) {
        ++dropped_count[i];
        return;
      }
      // Counted on the decision, not on sending: a held datagram is already in the count, and a
      // later cut() does not stop it.
      ++passed_count[i];
      wait = delay;
    }
    if (wait.count() == 0) {
      send(direction, data, flow, to);
      return;
    }
    ++held;
    auto timer = std::make_shared<asio::steady_timer>(ctx, wait);
    // The handler keeps the timer alive; destroying the timer when pass() returns would cancel the
    // wait.
    timer->async_wait(
        [self = shared_from_this(), timer, direction, data = std::move(data), flow, to](std::error_code ec) {
          --self->held;
          if (!ec && !self->stopped) self->send(direction, data, flow, to);
        });
  }

  void send(ProxyDirection direction, const std::vector<std::uint8_t>& data, const std::shared_ptr<Flow>& flow,
            const udp::endpoint& to) {
    // A failed send is lost silently, as on a real network, and still counts as passed.
    std::error_code ignored;
    if (direction == ProxyDirection::ToServer) {
      flow->upstream.send_to(asio::buffer(data), to, 0, ignored);
    } else {
      listen.send_to(asio::buffer(data), to, 0, ignored);
    }
  }
};

UdpProxy::UdpProxy(udp::endpoint server, UdpProxyOptions options) : state_(std::make_shared<State>(server, options)) {
  state_->work.emplace(state_->ctx.get_executor());
  // start() uses shared_from_this(), so it can run only once make_shared has finished, not inside
  // State's constructor. It throws if the bind fails, before there is a thread to join.
  state_->start();
  // A raw pointer is enough, since the destructor joins the thread before releasing `state_`.
  state_->thread = std::thread([s = state_.get()] { s->ctx.run(); });
}

UdpProxy::~UdpProxy() {
  // Posted rather than called, so that the sockets are closed on the thread that uses them.
  asio::post(state_->ctx, [s = state_] { s->stop(); });
  // Once the sockets are closed and the held datagrams' timers have fired, nothing is left to
  // do and the thread ends.
  state_->work.reset();
  state_->thread.join();
}

udp::endpoint UdpProxy::address() const { return udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), state_->port); }

void UdpProxy::set_passing(ProxyDirection direction, bool passing) {
  std::lock_guard lock(state_->m);
  state_->passing[index_of(direction)] = passing;
}

void UdpProxy::cut() {
  std::lock_guard lock(state_->m);
  state_->passing = {false, false};
}

void UdpProxy::mend() {
  std::lock_guard lock(state_->m);
  state_->passing = {true, true};
}

void UdpProxy::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->m);
  state_->delay = delay;
}

void UdpProxy::set_server(udp::endpoint server) {
  std::lock_guard lock(state_->m);
  // Read as each client datagram arrives, so one already held still goes to the earlier address.
  state_->server = server;
}

std::size_t UdpProxy::passed(ProxyDirection direction) const {
  std::lock_guard lock(state_->m);
  return state_->passed_count[index_of(direction)];
}

std::size_t UdpProxy::dropped(ProxyDirection direction) const {
  std::lock_guard lock(state_->m);
  return state_->dropped_count[index_of(direction)];
}

}  // namespace qk_test
