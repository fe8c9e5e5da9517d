// File transfer over loopback QUIC through the program's own code path: the
// host-side acceptor with receive_file on one endpoint, send_file on the
// other, each side on a single-threaded runtime of its own with its blocking
// pool, as on two machines (--one-runtime puts both sides on one runtime, and
// so on one thread). Each run sends one file (100 MB by default) and waits for both
// sides' TransferFinished; the file is checked against its digest by the
// receiver. Prints per-run throughput, the median and p95 of the runs, the
// time before the first byte (size, hash, offer, accept) and a --json line.
// Before each run the same file goes once through a TLS pipe on the same
// loopback (socat and openssl), so load affects both alike; the ratio of the
// medians is printed. --no-tls-pipe leaves that out.
//
//   qk-transfer-bench [--mb N] [--runs R] [--no-tls-pipe] [--one-runtime] [--json]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <qk_client_core/transfer/file_receive.h>
#include <qk_client_core/transfer/file_send.h>
#include <qk_runtime/channel.h>
#include <qk_runtime/select.h>
#include <qk_runtime/task.h>
#include <qk_runtime/thread.h>
#include <qk_transport/quic/endpoint.h>
#include <qk_transport/tls.h>
#include <temp_dir.h>
#include <test_ca.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include <test_identity.h>
#include "payload_file.h"
#include "process_cpu.h"
#include "qk_runtime/channel_await.h"
#include "tls_pipe.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

using namespace std::chrono_literals;
using namespace qk_client_core;

namespace {

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t rank = static_cast<std::size_t>(std::max(1.0, std::ceil(q * static_cast<double>(v.size()))));
  return v[rank - 1];
}

struct Run {
  double seconds = 0;       // from the request to the receiver's TransferFinished
  double first_byte_s = 0;  // from the request to the first progress on the receiver
  double mb_per_s = 0;
  bool ok = false;
};

asio::awaitable<std::optional<ClientEvent>> next_event(ClientEventReceiver& rx) {
  std::minstd_rand rng;
  auto got = co_await qk_runtime::select(rng, rx, qk_runtime::after(*qk_runtime::real_clock(), 120s));
  if (got.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(got));
}

using Stop = qk_runtime::Receiver<int>;

// The receiving side: its endpoint is bound at once (its address goes to `address`); it accepts
// one connection and hands its file streams to receive_file, until `stop` closes. Runs on its
// own runtime, or as a task of the sender's.
asio::awaitable<void> receiving_side(qk_runtime::Runtime& rt,
                                     std::promise<std::optional<asio::ip::udp::endpoint>>& address,
                                     ClientEventSender events, Stop stop) {
  auto server_ep = qk_transport::bind_quic_endpoint(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
  if (!server_ep) {
    address.set_value(std::nullopt);
    co_return;
  }
  const auto& root = qk_test::TestCa::shared().root().der;
  server_ep->set_server_config(*qk_transport::peer_server_tls_config(root, std::nullopt, qk_test::device_identity(1)));
  address.set_value(server_ep->local_address());
  auto host = co_await server_ep->accept();
  if (host) {
    auto policy = std::make_shared<transfer::FilePolicyCell>(FileTransferPolicy{std::nullopt, {}, true});
    auto acceptor = qk_runtime::TaskHandle::spawn(
        rt.executor(), transfer::accept_host_file_streams(*host, policy, std::move(events), rt.blocking_pool()));
    (void)co_await stop.recv();  // nothing is sent: it ends when the sender side closes it
    acceptor.abort();
    host->close(0, "done");
  }
  server_ep->close();
}

asio::awaitable<void> bench(qk_runtime::Runtime& rt, asio::ip::udp::endpoint host_address,
                            const std::filesystem::path& file, std::uint64_t bytes, int runs,
                            const qk_bench::TlsPipe* pipe, std::vector<double>& pipe_rates, std::vector<Run>& out,
                            ClientEventReceiver& recv_rx) {
  auto client_ep = qk_transport::bind_quic_endpoint(rt.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
  if (!client_ep) {
    std::printf("bind failed\n");
    co_return;
  }
  const auto& root = qk_test::TestCa::shared().root().der;
  auto cfg = qk_transport::peer_client_tls_config(root, qk_proto::ReriId{1}, qk_test::device_identity(2));
  auto viewer = co_await client_ep->connect(host_address, *cfg);
  if (!viewer) {
    std::printf("handshake failed\n");
    co_return;
  }

  auto [send_tx, send_rx] = client_event_channel();

  for (int i = 0; i < runs; ++i) {
    if (pipe != nullptr) {
      // Blocks the runtime while it runs; nothing else is going on then.
      if (auto s = pipe->send(file)) {
        pipe_rates.push_back(static_cast<double>(bytes) / 1e6 / *s);
        std::printf("run %d: TLS pipe %.1f MB/s\n", i + 1, pipe_rates.back());
      } else {
        std::printf("run %d: TLS pipe FAILED\n", i + 1);
      }
    }
    Run r;
    const auto t0 = std::chrono::steady_clock::now();
    (void)qk_runtime::TaskHandle::spawn(rt.executor(), transfer::send_file(*viewer, file, send_tx, rt.blocking_pool()));
    bool first = true;
    bool sender_done = false;
    // Both sides' events are read as they come: the sender reports its progress
    // too, and its event channel is bounded, so leaving it unread would stop the
    // sender once the channel is full.
    std::minstd_rand rng;
    for (;;) {
      auto got = co_await qk_runtime::select(rng, recv_rx, send_rx, qk_runtime::after(*qk_runtime::real_clock(), 120s));
      if (got.index() == 2) break;
      if (got.index() == 1) {
        auto& e = std::get<1>(got);
        if (!e) break;
        sender_done = sender_done || e->is<ClientEvent::TransferFinished>();
        continue;
      }
      auto& e = std::get<0>(got);
      if (!e) break;
      if (first && e->is<ClientEvent::TransferProgress>()) {
        r.first_byte_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        first = false;
      }
      if (const auto* f = e->get_if<ClientEvent::TransferFinished>()) {
        r.ok = !f->error;
        if (f->error) std::printf("run %d: receiver failed: %s\n", i + 1, f->error->c_str());
        break;
      }
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.mb_per_s = static_cast<double>(bytes) / 1e6 / r.seconds;
    while (!sender_done) {  // the sender's own events up to its TransferFinished
      auto e = co_await next_event(send_rx);
      if (!e || e->is<ClientEvent::TransferFinished>()) break;
    }
    std::printf("run %d: %.1f MB in %.3f s = %.1f MB/s (%.0f Mbit/s), first byte after %.3f s%s\n", i + 1,
                static_cast<double>(bytes) / 1e6, r.seconds, r.mb_per_s, r.mb_per_s * 8, r.first_byte_s,
                r.ok ? "" : " FAILED");
    out.push_back(r);
  }
  viewer->close(0, "done");
  client_ep->close();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mb = 100;
  int runs = 5;
  bool json = false;
  bool tls_pipe = true;
  bool one_runtime = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mb") == 0 && i + 1 < argc)
      mb = std::strtoull(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--json") == 0)
      json = true;
    else if (std::strcmp(argv[i], "--no-tls-pipe") == 0)
      tls_pipe = false;
    else if (std::strcmp(argv[i], "--one-runtime") == 0)
      one_runtime = true;
    else {
      std::fprintf(stderr, "usage: %s [--mb N] [--runs R] [--json] [--no-tls-pipe] [--one-runtime]\n", argv[0]);
      return 2;
    }
  }
  if (mb == 0 || runs < 1) {
    std::fprintf(stderr, "%s: --mb and --runs must be at least 1\n", argv[0]);
    return 2;
  }
  const std::uint64_t bytes = mb * 1'000'000;
  qk_test::TempDir sources("qk-transfer-bench-src");
  qk_test::TempDir downloads("qk-transfer-bench-dl");
  ::setenv("XDG_DOWNLOAD_DIR", downloads.path().c_str(), 1);
  const auto file = sources.path() / "payload.bin";
  qk_bench::write_payload_file(file, bytes);

  qk_test::TempDir pipe_dir("qk-transfer-bench-tls");
  std::optional<qk_bench::TlsPipe> pipe;
  if (tls_pipe) {
    pipe.emplace(pipe_dir.path());
    if (!pipe->available()) std::printf("TLS pipe left out: %s\n", pipe->why_not().c_str());
  }

  qk_runtime::Runtime rt;
  std::vector<Run> results;
  std::vector<double> pipe_rates;
  // The pipe's processes are children: their CPU is not in this process's figure.
  const double cpu0 = qk_bench::process_cpu_seconds();
  const qk_bench::TlsPipe* usable_pipe = pipe && pipe->available() ? &*pipe : nullptr;
  {
    auto [recv_tx, recv_rx] = client_event_channel();
    auto [stop_tx, stop_rx] = qk_runtime::bounded_channel<int>(1);
    std::promise<std::optional<asio::ip::udp::endpoint>> address;
    auto bound = address.get_future();
    std::optional<qk_runtime::Runtime> receiver_rt;
    std::thread receiver_thread;
    std::optional<qk_runtime::TaskHandle> receiver_task;
    if (one_runtime) {
      receiver_task = qk_runtime::TaskHandle::spawn(
          rt.executor(), receiving_side(rt, address, std::move(recv_tx), std::move(stop_rx)));
      rt.io().poll();  // binds the endpoint
    } else {
      receiver_rt.emplace();
      receiver_thread = std::thread([&, tx = std::move(recv_tx), rx = std::move(stop_rx)]() mutable {
        receiver_rt->block_on(receiving_side(*receiver_rt, address, std::move(tx), std::move(rx)));
      });
    }
    if (auto host_address = bound.get()) {
      rt.block_on(bench(rt, *host_address, file, bytes, runs, usable_pipe, pipe_rates, results, recv_rx));
    } else {
      std::printf("bind failed\n");
    }
    stop_tx.close();
    if (receiver_thread.joinable()) receiver_thread.join();
    while (receiver_task && !receiver_task->finished() && rt.io().run_one() > 0) {
    }
  }
  const double cpu = qk_bench::process_cpu_seconds() - cpu0;

  std::vector<double> rates, first;
  bool all_ok = !results.empty();
  for (const auto& r : results) {
    rates.push_back(r.mb_per_s);
    first.push_back(r.first_byte_s * 1000);
    all_ok = all_ok && r.ok;
  }
  // The p95 of a rate is taken over the slow side: the 95th percentile of the negated rates.
  std::vector<double> negated;
  for (double v : rates) negated.push_back(-v);
  const double median = percentile(rates, 0.5);
  const double slow_p95 = -percentile(negated, 0.95);
  std::printf(
      "file transfer %llu MB x %zu: median %.1f MB/s, p95 (slow side) %.1f MB/s; first byte median %.1f ms, "
      "p95 %.1f ms; cpu %.2f s\n",
      static_cast<unsigned long long>(mb), results.size(), median, slow_p95, percentile(first, 0.5),
      percentile(first, 0.95), cpu);
  const double pipe_median = percentile(pipe_rates, 0.5);
  const double ratio = pipe_median > 0 ? median / pipe_median : 0;
  if (!pipe_rates.empty()) {
    std::printf("TLS pipe (socat, OpenSSL) x %zu: median %.1f MB/s; transfer / pipe = %.2f\n", pipe_rates.size(),
                pipe_median, ratio);
  }
  if (json) {
    std::printf(
        "{\"bench\":\"file_transfer\",\"mb\":%llu,\"runs\":%zu,\"ok\":%s,\"mb_per_s_median\":%.1f,"
        "\"mb_per_s_p95_slowest\":%.1f,\"first_byte_ms_median\":%.1f,\"first_byte_ms_p95\":%.1f,"
        "\"cpu_s\":%.2f,\"tls_pipe_mb_per_s_median\":%.1f,\"ratio_to_tls_pipe\":%.2f}\n",
        static_cast<unsigned long long>(mb), results.size(), all_ok ? "true" : "false", median, slow_p95,
        percentile(first, 0.5), percentile(first, 0.95), cpu, pipe_median, ratio);
  }
  return all_ok ? 0 : 1;
}
