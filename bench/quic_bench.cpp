// QUIC over loopback: one bulk stream and a datagram flood between two endpoints on one
// thread, with the program's transport settings. Prints throughput, datagram rates, RTT
// and CPU time (both endpoints run on this one thread, so the CPU figures cover both sides).
//
//   qk-quic-bench [--mb N] [--seconds S] [--datagram-size BYTES]
//
// The datagram flood sends the largest datagram the connection allows unless
// --datagram-size names a smaller payload.

#include <qk_transport/quic/endpoint.h>
#include <qk_transport/tls.h>

#include <test_ca.h>

#include <test_identity.h>
#include "process_cpu.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace std::chrono_literals;
using qk_transport::quic::Connection;
using qk_transport::quic::Endpoint;

namespace {

// Reads the steady clock, so a change of the system's time cannot bend a measured rate.
double elapsed(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Puts the caller's continuation at the back of the executor's queue, so handlers that are already
// ready run first. It waits for no time or event.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// The clock stops when the reader has met the end of the stream, not when the last write returns,
// so the rate is that of delivered bytes. Writer and reader take turns on the one thread, which is
// why `received` and `done` need no lock.
asio::awaitable<void> bulk(Connection& client, Connection& server, std::size_t total) {
  std::vector<std::uint8_t> chunk(64 * 1024);
  // The cast keeps the low byte: index 9 gives 279, stored as 23. The reader counts bytes and does
  // not compare them.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 31);
  std::size_t received = 0;
  bool done = false;
  auto reader = [&]() -> asio::awaitable<void> {
    auto in = co_await server.accept_uni();
    if (!in) co_return;
    for (;;) {
      auto part = co_await in->read_some(1 << 20);
      // An error and a result without a part both end the loop; the count then holds what arrived
      // until that point.
      if (!part || !*part) break;
      received += (*part)->size();
    }
    done = true;
  };
  asio::co_spawn(co_await asio::this_coro::executor, reader(), asio::detached);

  const double cpu0 = qk_bench::process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto out = co_await client.open_uni();
  if (!out) {
    std::printf("bulk: open stream failed: %s\n", to_string(out.error()).c_str());
    co_return;
  }
  // Sends whole chunks, so a total that is no multiple of 64 KiB is rounded up. Here it comes in
  // whole MiB: 64 MiB takes 1024 writes.
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    auto w = co_await out->write(chunk);
    if (!w) {
      std::printf("bulk: write failed: %s\n", to_string(w.error()).c_str());
      co_return;
    }
  }
  out->finish();
  asio::steady_timer t(co_await asio::this_coro::executor);
  // Each wait suspends this coroutine so that the endpoints and the reader can run; a loop without
  // it would hold the thread and `done` would never change. The poll can add about 1 ms to the
  // time.
  while (!done) {
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  const double secs = elapsed(t0);
  const double cpu = qk_bench::process_cpu_seconds() - cpu0;
  // MiB is 2^20 bytes, MB is 10^6. For 67108864 bytes in 0.5 s with 0.4 s of CPU this gives 64.0
  // MiB, 134.2 MB/s, 1074 Mbit/s, 80% and 5.96 ms per MB.
  std::printf(
      "bulk stream: %.1f MiB in %.3f s = %.1f MB/s (%.0f Mbit/s), cpu %.3f s (%.0f%% of one core, "
      "%.2f ms per MB)\n",
      static_cast<double>(received) / (1 << 20), secs, static_cast<double>(received) / 1e6 / secs,
      static_cast<double>(received) * 8 / 1e6 / secs, cpu, 100 * cpu / secs,
      received > 0 ? cpu * 1e3 / (static_cast<double>(received) / 1e6) : 0.0);
}

// A `wanted` of 0 means the connection's limit. The limit is read once, and every datagram of the
// run has the same size.
asio::awaitable<void> flood(Connection& client, Connection& server, double seconds, std::size_t wanted) {
  const std::size_t limit = client.max_datagram_size();
  if (wanted > limit) {
    std::printf("datagrams: %zu bytes is above the connection's limit of %zu\n", wanted, limit);
    co_return;
  }
  const std::size_t size = wanted > 0 ? wanted : limit;
  std::vector<std::uint8_t> d(size, 0x5a);
  std::uint64_t received = 0;
  bool stop = false;
  auto reader = [&]() -> asio::awaitable<void> {
    while (!stop) {
      auto r = co_await server.recv_datagram();
      if (!r) co_return;
      ++received;
    }
  };
  asio::co_spawn(co_await asio::this_coro::executor, reader(), asio::detached);

  const double cpu0 = qk_bench::process_cpu_seconds();
  // The counter belongs to the connection, so the report uses its growth from here on.
  const auto discarded0 = client.datagrams_discarded();
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  while (elapsed(t0) < seconds) {
    // Keep the send buffer topped up without overflowing it, then let the loop run.
    while (client.datagram_send_buffer_space() >= size) {
      // A refused datagram is not counted as sent; it ends this round of filling, and the outer
      // loop tries again after the yield.
      if (!client.send_datagram(d)) break;
      ++sent;
    }
    // Without this suspension nothing else on the thread would run: the buffer would not drain and
    // the reader would not count.
    co_await yield();
  }
  // Taken before the 200 ms wait, so both rates divide by the sending time. Datagrams that arrive
  // during the wait still count as received, and the CPU figure includes it.
  const double secs = elapsed(t0);
  asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
  co_await t.async_wait(asio::use_awaitable);
  stop = true;
  const double cpu = qk_bench::process_cpu_seconds() - cpu0;
  const double mb = static_cast<double>(received * size) / 1e6;
  std::printf(
      "datagrams (%zu bytes): %.0f sent/s, %.0f received/s (%.1f MB/s), %llu discarded from the send "
      "buffer, cpu %.3f s (%.2f ms per MB received)\n",
      size, static_cast<double>(sent) / secs, static_cast<double>(received) / secs, mb / secs,
      static_cast<unsigned long long>(client.datagrams_discarded() - discarded0), cpu, mb > 0 ? cpu * 1e3 / mb : 0.0);
}

asio::awaitable<void> run(asio::io_context& io, std::size_t mb, double seconds, std::size_t datagram_size) {
  // Port 0 lets the system pick a free port; the client learns the server's from local_address().
  auto server_ep = qk_transport::bind_quic_endpoint(io.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
  auto client_ep = qk_transport::bind_quic_endpoint(io.get_executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
  if (!server_ep || !client_ep) {
    std::printf("bind failed\n");
    co_return;
  }
  const auto& root = qk_test::TestCa::shared().root().der;
  // Set before connect(), so the server has its certificate setup when the handshake reaches it.
  // Both configs are built on the same test root.
  server_ep->set_server_config(*qk_transport::peer_server_tls_config(root, std::nullopt, qk_test::device_identity(1)));
  auto cfg = qk_transport::peer_client_tls_config(root, qk_proto::ReriId{1}, qk_test::device_identity(2));

  const auto t0 = std::chrono::steady_clock::now();
  auto client = co_await client_ep->connect(server_ep->local_address(), *cfg);
  auto server = co_await server_ep->accept();
  if (!client || !server) {
    std::printf("handshake failed\n");
    co_return;
  }
  std::printf("handshake (mutual certificates): %.2f ms\n", elapsed(t0) * 1000);

  co_await bulk(*client, *server, mb << 20);
  co_await flood(*client, *server, seconds, datagram_size);
  // Read after both loads and before the close, so the figures come from a connection that has
  // carried traffic.
  const auto rtt = client->rtt();
  std::printf("rtt: smoothed %.3f ms, latest %.3f ms\n",
              std::chrono::duration<double, std::milli>(rtt.smoothed).count(),
              std::chrono::duration<double, std::milli>(rtt.latest).count());
  client->close(0, "done");
  client_ep->close();
  server_ep->close();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mb = 64;
  double seconds = 2.0;
  std::size_t datagram_size = 0;  // the connection's largest
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 < argc && std::strcmp(argv[i], "--mb") == 0) {
      mb = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::strtod(argv[i + 1], nullptr);
    } else if (i + 1 < argc && std::strcmp(argv[i], "--datagram-size") == 0) {
      datagram_size = std::strtoul(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--mb N] [--seconds S] [--datagram-size N]\n", argv[0]);
      return 2;
    }
  }
  // strtoul gives 0 for text that is no number, so "--mb abc" ends here. The negated comparison
  // also catches NaN, which strtod accepts and `seconds <= 0` would let through.
  if (mb == 0 || !(seconds > 0)) {
    std::fprintf(stderr, "%s: --mb and --seconds must be above 0\n", argv[0]);
    return 2;
  }
  asio::io_context io;
  const double cpu0 = qk_bench::process_cpu_seconds();
  // Only queues the coroutine; it runs inside io.run(), which returns when no work is left. The
  // total therefore covers binding and the handshake as well as both loads.
  asio::co_spawn(io, run(io, mb, seconds, datagram_size), asio::detached);
  io.run();
  std::printf("total cpu: %.3f s\n", qk_bench::process_cpu_seconds() - cpu0);
  return 0;
}
