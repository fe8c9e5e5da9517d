// A reri-to-reri QUIC connection through the relay: both sides pair their sockets, then run
// the handshake and a control stream over the paired sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <qk_proto/control.h>
#include <qk_relay/forwarder.h>
#include <qk_transport/framing/control_frame.h>
#include <qk_transport/quic/endpoint.h>
#include <qk_transport/tls.h>

#include "run_io.h"
#include "test_ca.h"
#include "test_identity.h"
#include "test_relay.h"

namespace qk_relay {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// A fatal check inside a coroutine test body: records the failure and leaves the body.
#define CO_REQUIRE(cond, msg)                     \
  if (!(cond)) {                                  \
    ADD_FAILURE() << "failed: " #cond " " << msg; \
    co_return;                                    \
  }

using qk_test::device_identity;

// Returns an open socket already bound to its local port, so pairing and the later QUIC traffic
// can leave from the same address.
udp::socket loopback_socket(asio::io_context& io) {
  udp::socket s(io);
  s.open(udp::v4());
  // Port 0 has the system pick a free port, so the viewer and host sockets can exist side by side.
  s.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return s;
}

// A timeout is recorded as a non-fatal failure, so the caller carries on with the checks after
// this call.
void run_until_done(asio::io_context& io, asio::awaitable<void> body, std::chrono::milliseconds limit) {
  EXPECT_TRUE(qk_test::run_until_done(io, std::move(body), limit)) << "did not finish in time";
}

TEST(RelayedQuicTest, HandshakeAndControlStreamOverPairedSockets) {
  constexpr std::uint64_t VIEWER_ID = 4101;
  constexpr std::uint64_t HOST_ID = 4102;
  const auto& root = qk_test::TestCa::shared().root().der;
  const auto viewer_identity = device_identity(VIEWER_ID);
  const auto host_identity = device_identity(HOST_ID);

  qk_test::TestRelay relay;
  asio::io_context io;
  const std::vector<std::uint8_t> token = {'r', 'e', 'l', 'a', 'y', '-', '1'};

  // The closure is a temporary that lives until this full expression ends, and the coroutine
  // reaches its captures through it, so the body must not be resumed once the call has returned.
  run_until_done(
      io,
      [&]() -> asio::awaitable<void> {
        udp::socket viewer_sock = loopback_socket(io);
        udp::socket host_sock = loopback_socket(io);
        // The host's pairing is awaited to completion before the viewer's begins, so the first
        // call has to return while the other side is still absent. Both present the same token.
        auto hp = co_await pair_with_relay(host_sock, relay.address(), token);
        CO_REQUIRE(hp, to_string(hp.error()));
        auto vp = co_await pair_with_relay(viewer_sock, relay.address(), token);
        CO_REQUIRE(vp, to_string(vp.error()));

        // The ids cross over: the host's config takes viewer id 4101 with the host's own identity,
        // and the viewer's takes 4102 with the viewer's.
        auto server_cfg = qk_transport::peer_server_tls_config(root, qk_proto::ReriId{VIEWER_ID}, host_identity);
        CO_REQUIRE(server_cfg, to_string(server_cfg.error()));
        auto client_cfg = qk_transport::peer_client_tls_config(root, qk_proto::ReriId{HOST_ID}, viewer_identity);
        CO_REQUIRE(client_cfg, to_string(client_cfg.error()));

        // The paired sockets themselves are moved in, since a fresh socket would have a port the
        // relay has not paired. The viewer only dials, so it passes no server config.
        auto host_ep = qk_transport::endpoint_on_socket(std::move(host_sock), *server_cfg);
        CO_REQUIRE(host_ep, to_string(host_ep.error()));
        auto viewer_ep = qk_transport::endpoint_on_socket(std::move(viewer_sock), std::nullopt);
        CO_REQUIRE(viewer_ep, to_string(viewer_ep.error()));

        // The viewer dials the relay's address, not the host's. This await finishes before
        // accept() is called, so the host endpoint must make progress on its own.
        auto viewer_conn =
            co_await viewer_ep->connect(relay.address(), std::string(qk_transport::SERVER_NAME_PEER), *client_cfg);
        CO_REQUIRE(viewer_conn, to_string(viewer_conn.error()));
        auto host_conn = co_await host_ep->accept();
        CO_REQUIRE(host_conn, to_string(host_conn.error()));
        EXPECT_EQ(host_conn->remote_address(), relay.address()) << "the host sees the relay as its peer";

        // The binding derives from the TLS session, so equal values show one session end to end
        // rather than two joined at the relay.
        auto vb = qk_transport::tls_channel_binding(*viewer_conn);
        auto hb = qk_transport::tls_channel_binding(*host_conn);
        CO_REQUIRE(vb && hb, "");
        EXPECT_EQ(*vb, *hb);

        // A control stream through the relay, framed both ways.
        auto vs = co_await viewer_conn->open_bi();
        CO_REQUIRE(vs, to_string(vs.error()));
        // Opening a QUIC stream sends nothing by itself; the host's accept_bi() can complete only
        // after this first frame.
        auto w = co_await qk_transport::framing::write_control_frame(
            vs->send, qk_proto::ControlMessage{qk_proto::ControlMessage::Ping{77}});
        CO_REQUIRE(w, to_string(w.error()));
        auto hs = co_await host_conn->accept_bi();
        CO_REQUIRE(hs, to_string(hs.error()));
        auto got = co_await qk_transport::framing::read_control_frame(hs->recv);
        CO_REQUIRE(got, to_string(got.error()));
        // The outer result carries a read error; an empty inner value means the stream ended
        // without another frame.
        CO_REQUIRE(*got, "");
        auto* ping = std::get_if<qk_proto::ControlMessage::Ping>(&(**got).value);
        CO_REQUIRE(ping != nullptr, "");
        EXPECT_EQ(ping->nonce, 77u);

        auto back = co_await qk_transport::framing::write_control_frame(
            hs->send, qk_proto::ControlMessage{qk_proto::ControlMessage::RequestKeyframe{}});
        CO_REQUIRE(back, to_string(back.error()));
        // Without this finish, the viewer's second read would wait for more data instead of seeing
        // the end.
        CO_REQUIRE(hs->send.finish(), "");
        auto reply = co_await qk_transport::framing::read_control_frame(vs->recv);
        CO_REQUIRE(reply && *reply, "");
        EXPECT_TRUE(std::holds_alternative<qk_proto::ControlMessage::RequestKeyframe>((**reply).value));
        auto end = co_await qk_transport::framing::read_control_frame(vs->recv);
        CO_REQUIRE(end, to_string(end.error()));
        EXPECT_FALSE(*end) << "the host finished its side after one frame";

        // An early exit through CO_REQUIRE skips these closes and leaves cleanup to the
        // destructors.
        viewer_conn->close(0, "session end");
        host_ep->close();
        viewer_ep->close();
      }(),
      15s);

  // A lower bound, because the number of QUIC datagrams varies with timing and retransmission.
  EXPECT_GE(relay.forwarded_count(), 4u) << "the handshake went through the relay";
}

}  // namespace
}  // namespace qk_relay
