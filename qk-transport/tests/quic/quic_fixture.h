#pragma once

#include "qk_transport/quic/endpoint.h"
#include "qk_transport/tls.h"

#include <eventually.h>
#include <run_io.h>
#include <test_ca.h>
#include <test_identity.h>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <string>

namespace qk_transport::quic::testing {

using namespace std::chrono_literals;

inline asio::ip::udp::endpoint loopback() { return asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0); }

using qk_test::device_identity;
using qk_test::eventually;
using qk_test::eventually_blocking;

inline const std::vector<std::uint8_t>& root_der() { return qk_test::TestCa::shared().root().der; }

// A certificate with its own key as a server identity (a homebase, say).
inline TlsIdentity identity_of(const qk_test::TestCert& cert) { return qk_test::server_identity(cert); }

// Transport settings with short timers, for the idle and keep-alive tests.
inline std::shared_ptr<const TransportSettings> short_timers(std::chrono::milliseconds idle,
                                                             std::chrono::milliseconds keep_alive) {
  auto s = std::make_shared<TransportSettings>();
  s->idle_timeout = idle;
  s->keep_alive_interval = keep_alive;
  return s;
}

inline Endpoint bind_or_die(asio::io_context& io) {
  auto ep = bind_quic_endpoint(io.get_executor(), loopback());
  if (!ep) throw std::runtime_error(to_string(ep.error()));
  return std::move(*ep);
}

// Runs `body` on `io` until it completes; fails the test after `limit`.
inline void run_test(asio::io_context& io, asio::awaitable<void> body, std::chrono::milliseconds limit = 8000ms) {
  EXPECT_TRUE(qk_test::run_until_done(io, std::move(body), limit)) << "test body did not finish in time";
}

// A pause of `d` on the io_context (its other work goes on).
inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A connected pair: `server` accepted what `client` dialled.
struct Pair {
  Connection client;
  Connection server;
};

// Connects `client_ep` to `server_ep` (whose server configuration must be installed).
inline asio::awaitable<tl::expected<Pair, ConnectError>> connect_pair(Endpoint& client_ep, Endpoint& server_ep,
                                                                      ClientConfig config) {
  auto c = co_await client_ep.connect(server_ep.local_address(), config);
  if (!c) co_return tl::make_unexpected(c.error());
  auto s = co_await server_ep.accept();
  if (!s) co_return tl::make_unexpected(s.error());
  co_return Pair{*c, *s};
}

}  // namespace qk_transport::quic::testing
