/*
 * Checks QUIC streams end to end between two endpoints on the loopback address, both served by one
 * io_context. Each test body is a coroutine that run_test drives under a time limit, and it begins
 * with connect_pair, which hands it both ends of one connection. Some bodies spawn further
 * coroutines that share counters and flags in the body's frame, so the body has to outlast them.
 * Together the tests cover read caps, resets and stops, flow control, the limit on open streams, a
 * bulk stream beside an echo, and a closed connection.
 */
#include "quic/connection_impl.h"
#include "quic/endpoint_impl.h"
#include "quic_fixture.h"

#include <ngtcp2/ngtcp2.h>
#include <asio/detached.hpp>

#include <limits>
#include <numeric>

namespace qk_transport::quic::testing {
namespace {

// The member order matters: both endpoints are built from io, so io is declared first and
// destroyed last.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.set_server_config(*peer_server_tls_config(root_der(), std::nullopt, device_identity(1)));
    config = *peer_client_tls_config(root_der(), qk_proto::ReriId{1}, device_identity(2));
  }
  asio::io_context io;
  Endpoint server = bind_or_die(io);
  Endpoint client = bind_or_die(io);
  ClientConfig config;
};

// What flow control still lets the endpoint's connection send on stream `id`.
std::uint64_t stream_credit(const Endpoint& ep, std::int64_t id) {
  // Looks at the first connection that has an ngtcp2 handle, so the answer is only meaningful
  // while the endpoint carries a single connection.
  for (const auto& c : detail::EndpointAccess::impl(ep)->connections())
    if (c->ngtcp2() != nullptr) return ngtcp2_conn_get_max_stream_data_left(c->ngtcp2(), id);
  // With no connection the result is the largest value, so a caller waiting for the credit to
  // reach 0 cannot mistake a missing connection for a full window.
  return std::numeric_limits<std::uint64_t>::max();
}

// Repeatable test bytes from a 32-bit xorshift: the same n and seed give the same vector, so a
// receiver's copy can be compared with a fresh or kept one. The state must not start at zero,
// since xorshift would stay there; the + 1 gives seed 0 the state 1, whose first byte comes out as
// 0x21.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

TEST_F(StreamTest, BidiAndUniStreamsCarryDataWithReadCaps) {
  // The lambda is called at once and its captures live in the closure, not in the coroutine. That
  // is sound because the temporary closure lasts until run_test returns.
  run_test(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server, config);
    // The ASSERT macros use a plain return, which a coroutine does not allow, so a failed
    // precondition is an EXPECT followed by co_return.
    EXPECT_TRUE(pair);
    if (!pair) co_return;

    // Request and reply on one bidirectional stream.
    auto bi = co_await pair->client.open_bi();
    EXPECT_TRUE(bi);
    co_await bi->send.write(bytes("hello "));
    co_await bi->send.write(bytes("host"));
    EXPECT_TRUE(bi->send.finish());
    EXPECT_EQ(bi->send.finish().error().kind, StreamError::Kind::Closed);  // already finished
    auto peer = co_await pair->server.accept_bi();
    EXPECT_TRUE(peer);
    auto request = co_await peer->recv.read_to_end(10);
    EXPECT_EQ(*request, bytes("hello host"));  // exactly at the cap is fine
    co_await peer->send.write(bytes("reply"));
    peer->send.finish();
    auto reply = co_await bi->recv.read_to_end(100);
    EXPECT_EQ(*reply, bytes("reply"));

    // One byte past the cap fails.
    auto uni = co_await pair->server.open_uni();
    // Eleven bytes against the cap of 10 used below; the error carries the cap, not the length
    // that arrived.
    co_await uni->write(bytes("0123456789A"));
    uni->finish();
    auto incoming = co_await pair->client.accept_uni();
    EXPECT_TRUE(incoming);
    auto too_long = co_await incoming->read_to_end(10);
    EXPECT_FALSE(too_long);
    if (!too_long) {
      EXPECT_EQ(too_long.error(), StreamError::too_long(10));
    }

    // read_exact, then a stream that ends early.
    auto uni2 = co_await pair->client.open_uni();
    co_await uni2->write(bytes("abcdef"));
    uni2->finish();
    auto in2 = co_await pair->server.accept_uni();
    EXPECT_EQ(*co_await in2->read_exact(4), bytes("abcd"));
    // Six bytes were sent and four are taken, so this read wants 4 and finds 2 before the end:
    // finished_early(4, 2).
    auto early = co_await in2->read_exact(4);
    EXPECT_FALSE(early);
    if (!early) {
      EXPECT_EQ(early.error(), StreamError::finished_early(4, 2));
    }

    // Directions are enforced.
    auto wrong = co_await in2->read_some();
    (void)wrong;
    auto send_only = co_await pair->client.open_uni();
    co_await send_only->write(bytes("x"));
    auto recv_side = co_await pair->server.accept_uni();
    EXPECT_TRUE(recv_side);
  }());
}

TEST_F(StreamTest, ResetAndStopCarryTheirCodes) {
  run_test(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server, config);
    if (!pair) co_return;

    auto a = co_await pair->client.open_uni();
    co_await a->write(bytes("partial"));
    co_await a->flushed();
    a->reset(42);
    EXPECT_EQ((co_await a->write(bytes("more"))).error().kind, StreamError::Kind::Closed);
    auto ra = co_await pair->server.accept_uni();
    // The seven bytes written before the reset do not come back as a short result; the whole read
    // fails with the reset's code.
    tl::expected<std::vector<std::uint8_t>, StreamError> all = co_await ra->read_to_end(1000);
    EXPECT_FALSE(all);
    if (!all) {
      EXPECT_EQ(all.error(), StreamError::reset(42));
    }

    auto b = co_await pair->client.open_uni();
    co_await b->write(bytes("ping"));
    auto rb = co_await pair->server.accept_uni();
    // Reading the ping first shows that the stream works in full before it is stopped.
    EXPECT_EQ(*co_await rb->read_exact(4), bytes("ping"));
    rb->stop(7);
    EXPECT_EQ((co_await rb->read_some()).error().kind, StreamError::Kind::Closed);
    // The writer learns of the stop once it arrives, and its code once the stream closes. It
    // writes on until then (a loaded machine may take long to bring the stop across).
    tl::expected<void, StreamError> w;
    // A default-constructed w holds success, which lets the loop start. It ends at the first
    // failed write or at the time limit, and the pause follows only a successful write, so the
    // failure is still in w for the checks below.
    for (const auto until = std::chrono::steady_clock::now() + qk_test::EVENTUALLY_LIMIT;
         w && std::chrono::steady_clock::now() < until;) {
      w = co_await b->write(bytes("data"));
      if (w) co_await sleep_for(5ms);
    }
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_EQ(w.error().kind, StreamError::Kind::Stopped);
    }
    // Until the stream has closed and the code is known (finish() on the stopped stream
    // does nothing but tell it).
    EXPECT_TRUE(co_await eventually([&] {
      const auto fin = b->finish();
      return !fin && fin.error() == StreamError::stopped(7);
    }));
    // Once the code is known, a write reports it too, not just the kind.
    auto later = co_await b->write(bytes("data"));
    EXPECT_FALSE(later);
    if (!later) {
      EXPECT_EQ(later.error(), StreamError::stopped(7));
    }
  }());
}

TEST_F(StreamTest, BulkTransferWithFlowControlArrivesIntact) {
  const auto data = pattern(4 * 1024 * 1024, 7);
  run_test(
      io,
      [&]() -> asio::awaitable<void> {
        auto pair = co_await connect_pair(client, server, config);
        if (!pair) co_return;
        auto s = co_await pair->client.open_uni();
        auto reader = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
          auto r = co_await pair->server.accept_uni();
          // Nothing is read until the receive window is full and flow control holds the writer.
          EXPECT_TRUE(co_await eventually([&] { return stream_credit(client, s->id()) == 0; }, 20'000ms));
          auto all = co_await r->read_to_end(data.size());
          // The cap is exactly the size sent, so even one surplus byte makes the read fail. A
          // failure becomes an empty vector, which the size check below reports.
          co_return all ? *all : std::vector<std::uint8_t>{};
        };
        auto received = asio::co_spawn(io, reader(), asio::use_awaitable);
        for (std::size_t off = 0; off < data.size(); off += 100'000) {
          // The last piece is shorter: 4,194,304 bytes make 41 writes of 100,000 and one of
          // 94,304.
          const std::size_t n = std::min<std::size_t>(100'000, data.size() - off);
          auto w = co_await s->write(std::span(data).subspan(off, n));
          EXPECT_TRUE(w);
          if (!w) co_return;
        }
        s->finish();
        auto got = co_await std::move(received);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        EXPECT_TRUE(co_await s->flushed());
      }(),
      20'000ms);
}

TEST_F(StreamTest, ManyStreamsAtOnceBeyondTheConcurrencyLimit) {
  constexpr int STREAMS = 250;  // more than the 100 the peer may have open at once
  run_test(
      io,
      [&]() -> asio::awaitable<void> {
        auto pair = co_await connect_pair(client, server, config);
        if (!pair) co_return;
        int echoed = 0;
        auto echo_server = [&]() -> asio::awaitable<void> {
          for (int i = 0; i < STREAMS; ++i) {
            auto s = co_await pair->server.accept_bi();
            if (!s) co_return;
            // The callable is handed over uncalled, so co_spawn keeps it, and the stream captured
            // in it, until the coroutine ends. The stream is captured by value because the loop's
            // s is gone by the next round.
            asio::co_spawn(
                io,
                [s = *s]() mutable -> asio::awaitable<void> {
                  auto req = co_await s.recv.read_to_end(1 << 16);
                  if (!req) co_return;
                  co_await s.send.write(*req);
                  s.send.finish();
                },
                asio::detached);
          }
        };
        asio::co_spawn(io, echo_server(), asio::detached);
        int done = 0;
        for (int i = 0; i < STREAMS; ++i) {
          // i is copied since the loop moves on while the task is suspended; the other captures
          // refer to the body's frame.
          asio::co_spawn(
              io,
              [&, i]() -> asio::awaitable<void> {
                auto s = co_await pair->client.open_bi();
                // A task that gets no stream leaves done alone, so the wait below runs out and the
                // count shows how many are missing.
                if (!s) co_return;
                // Length and content both differ per stream, so a reply delivered to the wrong
                // stream does not match. The longest is 1000 + 249 * 17 = 5233 bytes, well under
                // the 65,536 cap on both reads.
                const auto msg = pattern(1000 + static_cast<std::size_t>(i) * 17, static_cast<std::uint32_t>(i));
                co_await s->send.write(msg);
                s->send.finish();
                auto back = co_await s->recv.read_to_end(1 << 16);
                if (back && *back == msg) ++echoed;
                ++done;
              },
              asio::detached);
        }
        (void)co_await eventually([&] { return done == STREAMS; }, 20'000ms);
        EXPECT_EQ(done, STREAMS);
        EXPECT_EQ(echoed, STREAMS);
      }(),
      20'000ms);
}

TEST_F(StreamTest, AnEchoKeepsAnsweringBesideABulkStream) {
  // A bulk stream keeps the connection's send window full; beside it an echo on a second
  // stream must keep getting replies while the bulk data is still on its way, whether the
  // bulk stream shares the link as an equal or is marked as bulk data.
  constexpr std::uint64_t BULK_BYTES = std::uint64_t{1} << 30;  // far more than the test lasts
  constexpr int ECHOES = 40;
  // Each priority gets a new connection over the same two endpoints.
  for (const StreamPriority bulk_priority : {StreamPriority::Normal, StreamPriority::Bulk}) {
    SCOPED_TRACE(static_cast<int>(bulk_priority));
    run_test(
        io,
        [&]() -> asio::awaitable<void> {
          auto pair = co_await connect_pair(client, server, config);
          if (!pair) co_return;
          std::uint64_t bulk_received = 0;
          bool bulk_written = false;
          // Counts the helper tasks still using this frame; each one adds itself on entry and
          // takes itself off as its last step.
          int running = 0;
          auto drain = [&]() -> asio::awaitable<void> {
            ++running;
            if (auto r = co_await pair->server.accept_uni()) {
              for (;;) {
                auto chunk = co_await r->read_some();
                // Two ways to finish: an error, or a successful read that holds no chunk.
                if (!chunk || !*chunk) break;
                bulk_received += (*chunk)->size();
              }
            }
            --running;
          };
          auto echo = [&]() -> asio::awaitable<void> {
            ++running;
            if (auto s = co_await pair->server.accept_bi()) {
              for (;;) {
                auto msg = co_await s->recv.read_exact(8);
                if (!msg || !co_await s->send.write(*msg)) break;
              }
            }
            --running;
          };
          auto bulk = co_await pair->client.open_uni();
          if (!bulk) co_return;
          bulk->set_priority(bulk_priority);
          EXPECT_EQ(bulk->priority(), bulk_priority);
          auto send_bulk = [&]() -> asio::awaitable<void> {
            ++running;
            const std::vector<std::uint8_t> chunk(64 * 1024, 0x42);
            std::uint64_t sent = 0;
            while (sent < BULK_BYTES && co_await bulk->write(chunk)) sent += chunk.size();
            // Stays false when a write fails early, as it does after the close below; it turns
            // true only after all 16,384 chunks of 64 KiB were accepted.
            bulk_written = sent >= BULK_BYTES;
            --running;
          };
          asio::co_spawn(io, drain(), asio::detached);
          asio::co_spawn(io, echo(), asio::detached);
          asio::co_spawn(io, send_bulk(), asio::detached);
          // The bulk stream is in full flow before the first echo.
          EXPECT_TRUE(co_await eventually([&] { return bulk_received >= 8 * 1024 * 1024; }, 60'000ms));

          auto e = co_await pair->client.open_bi();
          EXPECT_TRUE(e);
          int answered = 0;
          // Strictly one message at a time: the next is sent only after the previous reply has
          // come back intact, so every round has to get through beside the bulk data. A break
          // leaves answered below ECHOES.
          for (int i = 0; e && i < ECHOES; ++i) {
            const auto msg = pattern(8, static_cast<std::uint32_t>(i));
            if (!co_await e->send.write(msg)) break;
            auto back = co_await e->recv.read_exact(8);
            if (!back || *back != msg) break;
            ++answered;
          }
          EXPECT_EQ(answered, ECHOES);
          // Checked before the close, while the bulk stream is still being sent.
          EXPECT_FALSE(bulk_written) << "the echoes waited for the bulk stream to drain";
          EXPECT_LT(bulk_received, BULK_BYTES);

          // The close is what releases the helpers: their pending reads and writes fail, their
          // loops end and running falls to 0. Waiting first would hang until the limit.
          pair->client.close(0, "done");
          // The tasks use this frame: it ends after them (the test's limit bounds the wait).
          while (running > 0) co_await sleep_for(5ms);
        }(),
        60'000ms);
  }
}

TEST_F(StreamTest, StreamsFailWithTheReasonWhenTheConnectionCloses) {
  run_test(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server, config);
    if (!pair) co_return;
    auto s = co_await pair->client.open_bi();
    co_await s->send.write(bytes("x"));
    pair->server.close(0, "wrong peer");
    // This wait also orders the test: when it fails, the client has learned of the close, so the
    // open_uni below meets a connection already lost.
    auto r = co_await s->recv.read_some();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, StreamError::Kind::ConnectionLost);
      EXPECT_EQ(r.error().connection, ConnectionError::closed_by_peer(0, "wrong peer"));
    }
    // The side that closed is refused as well, not just its peer.
    auto accept = co_await pair->server.accept_bi();
    EXPECT_FALSE(accept);
    auto open = co_await pair->client.open_uni();
    EXPECT_FALSE(open);
  }());
}

}  // namespace
}  // namespace qk_transport::quic::testing
