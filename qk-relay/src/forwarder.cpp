#include "qk_relay/forwarder.h"

#include <qk_runtime/select.h>

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <system_error>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace qk_relay {

namespace {

// One outstanding receive. Shared with the completion handler, so that the buffer and the
// source address stay valid even if the waiting coroutine is abandoned.
struct PendingReceive {
  std::array<std::uint8_t, PAIRING_RECV_BUFFER> buf{};
  asio::ip::udp::endpoint from;
  std::error_code ec;
  std::size_t size = 0;
  bool done = false;
};

enum class WaitResult { Datagram, TimedOut };

// Cancels the socket's pending receive if the wait ends (however it ends) before it completed.
class ReceiveGuard {
 public:
  ReceiveGuard(asio::ip::udp::socket& socket, std::shared_ptr<PendingReceive> pending)
      : socket_(socket), pending_(std::move(pending)) {}
  ReceiveGuard(const ReceiveGuard&) = delete;
  ReceiveGuard& operator=(const ReceiveGuard&) = delete;
  ~ReceiveGuard() {
    if (!pending_->done) {
      std::error_code ignored;
      socket_.cancel(ignored);
    }
  }

 private:
  asio::ip::udp::socket& socket_;
  std::shared_ptr<PendingReceive> pending_;
};

// Receives one datagram into `pending`, or gives up once the clock reaches `deadline`. When it
// gives up, the receive is cancelled and awaited, so the socket is idle again on return.
asio::awaitable<WaitResult> receive_until(asio::ip::udp::socket& socket, qk_runtime::Clock& clock,
                                          qk_runtime::SteadyTime deadline,
                                          const std::shared_ptr<PendingReceive>& pending) {
  // Set by the receive's handler, which may run after this coroutine is gone.
  auto received = std::make_shared<qk_runtime::Event>();
  socket.async_receive_from(asio::buffer(pending->buf), pending->from,
                            [pending, received](const std::error_code& ec, std::size_t n) {
                              pending->ec = ec;
                              pending->size = n;
                              pending->done = true;
                              received->set();
                            });
  ReceiveGuard guard(socket, pending);

  // A datagram that came in together with the deadline still counts.
  std::minstd_rand rng;
  (void)co_await qk_runtime::select(rng, *received, qk_runtime::at(clock, deadline));
  if (pending->done) co_return WaitResult::Datagram;

  // The wait is over; stop the receive and let its handler run before the next send.
  std::error_code ignored;
  socket.cancel(ignored);
  co_await received->wait();
  co_return WaitResult::TimedOut;
}

bool is_acknowledgement(const PendingReceive& r, const asio::ip::udp::endpoint& relay) {
  if (r.from != relay) return false;  // address and port
  if (r.size != RELAY_ACK.size()) return false;
  return std::equal(RELAY_ACK.begin(), RELAY_ACK.end(), r.buf.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

std::vector<std::uint8_t> build_relay_hello(std::span<const std::uint8_t> token) {
  std::vector<std::uint8_t> hello;
  hello.reserve(RELAY_HELLO_TAG.size() + token.size());
  for (char c : RELAY_HELLO_TAG) hello.push_back(static_cast<std::uint8_t>(c));
  hello.insert(hello.end(), token.begin(), token.end());
  return hello;
}

namespace {

asio::awaitable<tl::expected<void, RelayError>> run_pairing(asio::ip::udp::socket& socket,
                                                            asio::ip::udp::endpoint relay,
                                                            std::vector<std::uint8_t> hello, qk_runtime::Clock& clock) {
  for (int attempt = 0; attempt < PAIRING_TRIES; ++attempt) {
    std::error_code ec;
    co_await socket.async_send_to(asio::buffer(hello), relay, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return tl::unexpected(RelayError::io("send hello: " + ec.message()));

    auto pending = std::make_shared<PendingReceive>();
    const auto deadline = clock.now() + PAIRING_TRY_TIMEOUT;
    const WaitResult r = co_await receive_until(socket, clock, deadline, pending);
    if (r == WaitResult::TimedOut) continue;
    if (pending->ec) {
      // A datagram longer than the buffer arrives cut; it is simply not the answer.
      if (pending->ec != asio::error::message_size) {
        co_return tl::unexpected(RelayError::io("recv ok: " + pending->ec.message()));
      }
      continue;
    }
    if (is_acknowledgement(*pending, relay)) co_return tl::expected<void, RelayError>{};
    // Any other datagram ends this try at once.
  }
  co_return tl::unexpected(RelayError::pairing_timeout());
}

}  // namespace

// Not a coroutine itself: the hello is built at the call, so the token need not outlive it.
asio::awaitable<tl::expected<void, RelayError>> pair_with_relay(asio::ip::udp::socket& socket,
                                                                asio::ip::udp::endpoint relay,
                                                                std::span<const std::uint8_t> token,
                                                                qk_runtime::Clock& clock) {
  return run_pairing(socket, relay, build_relay_hello(token), clock);
}

asio::awaitable<tl::expected<void, RelayError>> pair_with_relay(asio::ip::udp::socket& socket,
                                                                asio::ip::udp::endpoint relay,
                                                                std::span<const std::uint8_t> token) {
  return pair_with_relay(socket, relay, token, *qk_runtime::real_clock());
}

}  // namespace qk_relay
