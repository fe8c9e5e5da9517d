/*
 * Runs QUIC handshakes between endpoints on one io_context and checks who is admitted, which side
 * refuses, and how the dialling side reports it. The usual order is to put a TLS config on the
 * listening endpoint, build a client config that says whom to expect, then connect inside a
 * coroutine driven by run_test and inspect both ends. Expected keys and ids are taken from the
 * same test identities that went into the configs. The tests after the handshakes cover binding,
 * pin parsing and transport settings, where errors are compared by their text.
 */
#include "quic_fixture.h"

#include "quic/connection_impl.h"
#include "quic/endpoint_impl.h"
#include "tls/tls_context_gnutls.h"

#include <handshake_refusal.h>

#include <qk_runtime/log.h>
#include <qk_transport/library_logging.h>
#include <qk_transport/verify.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>

namespace qk_transport::quic::testing {
namespace {

// The io_context is declared first, so it is built before the endpoints that use it and destroyed
// after them. googletest makes a new fixture object for each test, so a server config set in one
// test does not carry over to the next.
class TlsHandshakeTest : public ::testing::Test {
 protected:
  asio::io_context io;
  Endpoint server = bind_or_die(io);
  Endpoint client = bind_or_die(io);
};

// The libraries' own diagnostics reach the process log under their targets when the filter
// asks for them, and cost nothing when it does not.
TEST_F(TlsHandshakeTest, TheLibrariesOwnMessagesReachTheLog) {
  const auto host = device_identity(7);
  const auto viewer = device_identity(8);
  auto server_cfg = peer_server_tls_config(root_der(), std::nullopt, host);
  ASSERT_TRUE(server_cfg);
  server.set_server_config(*server_cfg);
  auto client_cfg = peer_client_tls_config(root_der(), qk_proto::ReriId{7}, viewer);
  ASSERT_TRUE(client_cfg);
  {
    // The capture has to exist before install_library_logging() runs, because that call decides
    // from the sinks present at that moment whether to hook the libraries up. The inner block ends
    // the capture's life before the second call below.
    qk_runtime::log::ScopedCapture capture;
    install_library_logging();
    EXPECT_NE(ngtcp2_log_printf(), nullptr);
    run_test(io, [&]() -> asio::awaitable<void> {
      auto pair = co_await connect_pair(client, server, *client_cfg);
      EXPECT_TRUE(pair);
    }());
    // One record per library is enough, since the wording and number of messages belong to the
    // libraries. For ngtcp2 the level must match as well.
    bool gnutls = false, ngtcp2 = false;
    for (const auto& r : capture->records()) {
      gnutls = gnutls || r.target == "gnutls";
      ngtcp2 = ngtcp2 || (r.target == "ngtcp2" && r.level == qk_runtime::log::Level::Debug);
    }
    EXPECT_TRUE(gnutls);
    EXPECT_TRUE(ngtcp2);
  }
  // No sink wants them: neither library is asked to format anything.
  install_library_logging();
  // The hook was set inside the block above, so this shows that a repeated install call takes it
  // out again and does not merely leave the first choice standing.
  EXPECT_EQ(ngtcp2_log_printf(), nullptr);
}

TEST_F(TlsHandshakeTest, PeerConfigsCompleteMutualHandshake) {
  const auto host = device_identity(7);
  const auto viewer = device_identity(8);
  auto server_cfg = peer_server_tls_config(root_der(), std::nullopt, host);
  ASSERT_TRUE(server_cfg) << to_string(server_cfg.error());
  server.set_server_config(*server_cfg);
  // The id given here is the one the client demands of the host, so it must match
  // device_identity(7) above. The server was given nullopt in the same role and therefore takes
  // viewer 8 without having been told of it.
  auto client_cfg = peer_client_tls_config(root_der(), qk_proto::ReriId{7}, viewer);
  ASSERT_TRUE(client_cfg) << to_string(client_cfg.error());
  EXPECT_EQ(client_cfg->server_name, "quelmark-peer");

  run_test(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server, *client_cfg);
    // ASSERT macros leave through a plain return, which a coroutine may not contain. Coroutine
    // bodies therefore use EXPECT and then co_return, or an if, before touching a result that may
    // be missing.
    EXPECT_TRUE(pair) << (pair ? "" : to_debug_string(pair.error()));
    if (!pair) co_return;
    EXPECT_EQ(pair->client.alpn(), "qk/reri/1");
    EXPECT_EQ(pair->server.alpn(), "qk/reri/1");
    EXPECT_TRUE(pair->server.is_server());
    EXPECT_EQ(pair->server.remote_address(), client.local_address());

    // Each side sees the other's chain (device certificate, intermediate) and key.
    auto server_sees = pair->server.peer_certificates();
    EXPECT_TRUE(server_sees && server_sees->size() == 2);
    if (server_sees) {
      EXPECT_EQ(server_sees->front(), viewer.device_cert_der);
    }
    // The views are crossed: the server's fingerprint is compared with the viewer's certificate
    // and the client's with the host's. The expected hashes come from the identities' own DER, not
    // from the connection.
    auto fp_server_side = peer_spki_fingerprint(pair->server);
    auto fp_client_side = peer_spki_fingerprint(pair->client);
    EXPECT_TRUE(fp_server_side && fp_client_side);
    if (fp_server_side) {
      EXPECT_EQ(*fp_server_side, *spki_sha256(viewer.device_cert_der));
    }
    if (fp_client_side) {
      EXPECT_EQ(*fp_client_side, *spki_sha256(host.device_cert_der));
    }

    // Both ends derive these bytes from the shared session without sending them, so equality shows
    // that the two handles are ends of one TLS session.
    auto b1 = tls_channel_binding(pair->client);
    auto b2 = tls_channel_binding(pair->server);
    EXPECT_TRUE(b1 && b2);
    if (b1 && b2) {
      EXPECT_EQ(*b1, *b2);
    }

    // The binding is per session: a second connection exports other bytes.
    auto again = co_await connect_pair(client, server, *client_cfg);
    EXPECT_TRUE(again);
    if (again && b1) {
      EXPECT_NE(*tls_channel_binding(again->client), *b1);
    }

    // Code and reason travel to the server, which is why its side is awaited, while the client
    // knows its own close reason without waiting. The two values differ just in who closed.
    pair->client.close(0, "session end");
    auto why = co_await pair->server.closed();
    EXPECT_EQ(why, ConnectionError::closed_by_peer(0, "session end")) << to_debug_string(why);
    EXPECT_EQ(pair->client.close_reason(), ConnectionError::locally_closed(0, "session end"));
  }());
}

TEST_F(TlsHandshakeTest, HomebaseConfigAcceptsOnlyThePinnedKey) {
  const auto homebase_cert = qk_test::TestCa::shared().make_homebase_server();
  auto server_cfg = server_tls_config(identity_of(homebase_cert), ALPN_HOMEBASE, ClientAuth::Optional);
  ASSERT_TRUE(server_cfg) << to_string(server_cfg.error());
  server.set_server_config(*server_cfg);

  // The pin is the hash of the server's public key, and nullopt means the client brings no
  // identity. The second config pins an unrelated key; building it succeeds, and the mismatch
  // shows up when dialling.
  auto right = homebase_client_tls_config(homebase_cert.spki_sha256(), std::nullopt);
  ASSERT_TRUE(right);
  EXPECT_EQ(right->server_name, "localhost");
  auto other_key = qk_test::make_self_signed(qk_test::TestCa::homebase_defaults());
  auto wrong = homebase_client_tls_config(other_key.spki_sha256(), std::nullopt);
  ASSERT_TRUE(wrong);

  run_test(io, [&]() -> asio::awaitable<void> {
    auto ok = co_await connect_pair(client, server, *right);
    EXPECT_TRUE(ok) << (ok ? "" : to_debug_string(ok.error()));
    if (ok) {
      EXPECT_EQ(ok->client.alpn(), "qk/1");
      // ClientAuth::Optional lets the handshake finish without a client certificate, so code on
      // the server must expect an empty chain here, and a fingerprint request that returns an
      // error.
      EXPECT_FALSE(ok->server.peer_certificates().has_value());  // no client certificate
      auto fp = peer_spki_fingerprint(ok->server);
      EXPECT_FALSE(fp);
      if (!fp) {
        EXPECT_EQ(to_string(fp.error()), "certificate verification: peer presented no certificate");
      }
    }

    // Dials without connect_pair, as a refused handshake leaves no server end to collect.
    auto refused = co_await client.connect(server.local_address(), *wrong);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind, ConnectError::Kind::Connection) << to_debug_string(refused.error());
      EXPECT_EQ(refused.error().connection->kind, ConnectionError::Kind::TlsAlert);
      EXPECT_FALSE(refused.error().connection->remote);  // we refused the server
    }
  }());
}

TEST_F(TlsHandshakeTest, HomebaseConfigWithIdentityPresentsTheDeviceChain) {
  const auto homebase_cert = qk_test::TestCa::shared().make_homebase_server();
  server.set_server_config(*server_tls_config(identity_of(homebase_cert), ALPN_HOMEBASE, ClientAuth::Optional));
  const auto me = device_identity(42);
  auto cfg = homebase_client_tls_config(homebase_cert.spki_sha256(), me);
  ASSERT_TRUE(cfg);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await connect_pair(client, server, *cfg);
    EXPECT_TRUE(pair);
    if (!pair) co_return;
    auto chain = pair->server.peer_certificates();
    EXPECT_TRUE(chain.has_value());
    if (chain) {
      // Compares the whole chain, order included. The device certificate comes first, so front()
      // below yields the id 42 given to device_identity.
      EXPECT_EQ(*chain, device_cert_chain(me));
    }
    if (chain) {
      EXPECT_EQ(reri_id_from_cert(chain->front())->value, 42u);
    }
  }());
}

TEST_F(TlsHandshakeTest, PeerServerRefusesClientWithoutCertificate) {
  server.set_server_config(*peer_server_tls_config(root_der(), std::nullopt, device_identity(7)));
  tls::PeerCheck check;
  check.ca_server = std::make_shared<const HomebaseCaServerVerifier>(root_der(), qk_proto::ReriId{7});
  // The context is built by hand because the peer config helper is given an identity in the other
  // tests. The null argument leaves the client without a certificate, while the check still
  // accepts host 7, so the refusal can come from the server alone.
  auto ctx = tls::TlsClientContextGnutls::create(nullptr, std::string(ALPN_PEER), check);
  ASSERT_TRUE(ctx);
  auto cfg = quic_client_config(*ctx, std::string(SERVER_NAME_PEER));
  ASSERT_TRUE(cfg);
  run_test(io, [&]() -> asio::awaitable<void> {
    // In TLS 1.3 the client's certificate belongs to its last flight, so the server's refusal
    // comes after the client has finished its own part. The dial must still end as a failure.
    auto c = co_await client.connect(server.local_address(), *cfg);
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_TRUE(c.error().connection.has_value());
      if (c.error().connection) {
        EXPECT_EQ(c.error().connection->kind, ConnectionError::Kind::TlsAlert);
        // True means the alert was received, the reverse of the wrong-pin case, where the client
        // raised it itself.
        EXPECT_TRUE(c.error().connection->remote);
      }
    }
  }());
}

// A server that refuses a client without a certificate and says so in a Handshake packet
// alone, after the client's Finished: the client reports the server's alert, not a
// failure of its own.
TEST_F(TlsHandshakeTest, ARefusalInAHandshakePacketAloneIsToldAsThePeers) {
  const auto homebase_cert = qk_test::TestCa::shared().make_homebase_server();
  // This helper takes the place of the fixture's server, so the dial goes to its address.
  qk_test::HandshakeRefusingServer refusing(identity_of(homebase_cert), ALPN_HOMEBASE);
  auto cfg = homebase_client_tls_config(homebase_cert.spki_sha256(), std::nullopt);
  ASSERT_TRUE(cfg);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto c = co_await client.connect(refusing.address(), *cfg);
    EXPECT_FALSE(c);
    if (c) co_return;
    // Compares the complete error, including the flag that marks the alert as the peer's. A local
    // error with the same alert number would not be equal.
    EXPECT_EQ(c.error(), ConnectError::from_connection(ConnectionError::tls_alert(116, true)))
        << to_debug_string(c.error());
    EXPECT_EQ(to_string(c.error()), "handshake: TLS alert 116 (GNUTLS_A_CERTIFICATE_REQUIRED) received");
  }());
  // Zero would mean nothing was held back, and the alert could then have arrived in some other
  // packet without exercising this case.
  EXPECT_GT(refusing.packets_cut(), 0u);  // the server's other packets never reached the client
}

TEST_F(TlsHandshakeTest, RelayServerConfigRefusesAnotherReri) {
  // The host expects the announced viewer 8; reri 9 has a valid certificate too.
  server.set_server_config(*peer_server_tls_config(root_der(), qk_proto::ReriId{8}, device_identity(7)));
  // Both configs expect host 7 and differ only in the identity presented, so the different
  // outcomes come down to the reri id 8 that the server demands.
  auto intruder = peer_client_tls_config(root_der(), qk_proto::ReriId{7}, device_identity(9));
  auto announced = peer_client_tls_config(root_der(), qk_proto::ReriId{7}, device_identity(8));
  ASSERT_TRUE(intruder && announced);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto refused = co_await client.connect(server.local_address(), *intruder);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().kind, ConnectError::Kind::Connection);
    }
    // Runs after the refusal on the same endpoints, which also shows that a refused dial does not
    // stop the server from admitting the announced viewer.
    auto ok = co_await connect_pair(client, server, *announced);
    EXPECT_TRUE(ok) << (ok ? "" : to_debug_string(ok.error()));
    if (ok) {
      EXPECT_EQ(reri_id_from_cert(ok->server.peer_certificates()->front())->value, 8u);
    }
  }());
}

TEST_F(TlsHandshakeTest, ViewerRefusesHostWithWrongReriId) {
  server.set_server_config(*peer_server_tls_config(root_der(), std::nullopt, device_identity(5)));
  // The host presents 5 where 7 is expected, so the client is the one that refuses and the error
  // is not marked remote.
  auto cfg = peer_client_tls_config(root_der(), qk_proto::ReriId{7}, device_identity(8));
  run_test(io, [&]() -> asio::awaitable<void> {
    auto c = co_await client.connect(server.local_address(), *cfg);
    EXPECT_FALSE(c);
    if (!c && c.error().connection) {
      EXPECT_FALSE(c.error().connection->remote);
    }
  }());
}

TEST_F(TlsHandshakeTest, OneEndpointIsClientAndServerAtOnce) {
  Endpoint third = bind_or_die(io);
  server.set_server_config(*peer_server_tls_config(root_der(), std::nullopt, device_identity(1)));
  third.set_server_config(*peer_server_tls_config(root_der(), std::nullopt, device_identity(3)));
  auto to_server = peer_client_tls_config(root_der(), qk_proto::ReriId{1}, device_identity(2));
  // The middle endpoint dials with identity 1, the same one it presents when accepting, so one
  // device plays both roles on one socket.
  auto to_third = peer_client_tls_config(root_der(), qk_proto::ReriId{3}, device_identity(1));
  run_test(io, [&]() -> asio::awaitable<void> {
    // `server` accepts from `client` and at the same time dials `third`.
    auto in = co_await connect_pair(client, server, *to_server);
    auto out = co_await connect_pair(server, third, *to_third);
    EXPECT_TRUE(in && out);
    if (!in || !out) co_return;
    auto s1 = co_await in->client.open_uni();
    auto s2 = co_await out->client.open_uni();
    EXPECT_TRUE(s1 && s2);
    // Data is written before the accepts below because opening a QUIC stream sends nothing by
    // itself; the peer learns of it from the first frame. The payloads differ, so a mix-up between
    // the two connections would show.
    co_await s1->write(bytes("in"));
    s1->finish();
    co_await s2->write(bytes("out"));
    s2->finish();
    auto r1 = co_await in->server.accept_uni();
    auto r2 = co_await out->server.accept_uni();
    // The limit of 16 leaves room for the 2 and 3 bytes sent. Reading to the end relies on the
    // finish() calls above.
    EXPECT_EQ(*co_await r1->read_to_end(16), bytes("in"));
    EXPECT_EQ(*co_await r2->read_to_end(16), bytes("out"));
  }());
}

TEST_F(TlsHandshakeTest, ADialGivenUpStopsHandshaking) {
  // A caller that stops waiting for a dial (a deadline raced against it) ends that dial:
  // left handshaking, it would retransmit and could still complete later as a connection
  // nobody holds, which the peer would take for the caller's live one.
  using namespace asio::experimental::awaitable_operators;
  asio::ip::udp::socket silent(io, loopback());  // takes the Initial packets, never answers
  auto cfg = peer_client_tls_config(root_der(), qk_proto::ReriId{7}, device_identity(8));
  ASSERT_TRUE(cfg);
  run_test(io, [&]() -> asio::awaitable<void> {
    // The operator cancels the losing side and resumes once both have ended. A connect that
    // returned an error would also win, with index 0, so index 1 shows the dial was still waiting
    // after 50 ms.
    auto raced = co_await (client.connect(silent.local_endpoint(), *cfg) || sleep_for(50ms));
    EXPECT_EQ(raced.index(), 1u);
    // Counts by state and not by list size, since a connection that was given up may still be
    // listed in a later state.
    std::size_t handshaking = 0;
    for (const auto& c : detail::EndpointAccess::impl(client)->connections())
      if (c->state() == detail::ConnectionImpl::State::Handshaking) ++handshaking;
    EXPECT_EQ(handshaking, 0u);
  }());
}

TEST(EndpointBind, AddressInUseNamesTheAddress) {
  asio::io_context io;
  auto first = bind_or_die(io);
  // Reads back the port actually bound, so the second bind collides with a live socket without a
  // fixed port number in the test.
  const auto taken = first.local_address();
  auto second = bind_quic_endpoint(io.get_executor(), taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), TransportError::Kind::Endpoint);
  const std::string text = to_string(second.error());
  const std::string prefix = "endpoint: bind 127.0.0.1:" + std::to_string(taken.port()) + ": ";
  // With start position 0, rfind can match only at the beginning, so this is a prefix test. The
  // system's own explanation follows the prefix; its wording varies, so the next check asks just
  // that there is some.
  EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_GT(text.size(), prefix.size());
}

TEST(EndpointBind, SocketIsCloseOnExecAndEndpointOnSocketWorks) {
  asio::io_context io;
  asio::ip::udp::socket sock(io, loopback());
  // The descriptor number is taken before the move, after which sock no longer owns it. The
  // endpoint keeps using the same descriptor, so the flag can be read through it.
  const int fd = sock.native_handle();
  auto ep = endpoint_on_socket(std::move(sock), std::nullopt);
  ASSERT_TRUE(ep);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(ep->local_address().port(), 0);

  // Constructed without a protocol, this socket was never opened and has no descriptor. The
  // failure is reported under the build prefix, not the bind one.
  asio::ip::udp::socket closed(io);
  auto bad = endpoint_on_socket(std::move(closed), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(to_string(bad.error()).rfind("endpoint: build endpoint: ", 0), 0u);
}

TEST(ParseSpkiPin, AcceptsTrimmedMixedCaseHex) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  // The cast to unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto a = parse_spki_pin(lower);
  auto b = parse_spki_pin("  " + upper + "\r\n\t");
  // The padding here is an ideographic space and a no-break space, so trimming has to recognise
  // Unicode spaces as well as ASCII ones.
  auto c = parse_spki_pin("\u3000" + lower + "\u00a0");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  // Two digits make one byte: "00" gives index 0, "11" index 1, and the final "ff" index 31 of 32.
  EXPECT_EQ((*a)[0], 0x00);
  EXPECT_EQ((*a)[1], 0x11);
  EXPECT_EQ((*a)[31], 0xff);
}

TEST(ParseSpkiPin, RefusesWrongLengthOrNonHex) {
  const std::string good(64, 'a');
  // Besides lengths one off, the list has 62 digits plus " a", which is 64 characters with a space
  // inside that trimming cannot remove, and 64 spaces, which have the right length until trimmed
  // to nothing.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(), std::string("   "),
                                 good.substr(0, 63) + "g", good.substr(0, 62) + " a", std::string(64, ' ')}) {
    auto r = parse_spki_pin(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(to_string(r.error()), "certificate verification: SPKI fingerprint must be 64 hex characters");
  }
}

TEST(TransportConfig, CarriesTheProgramsSettings) {
  auto a = quic_transport_config();
  auto b = quic_transport_config();
  EXPECT_NE(a.get(), b.get());  // fresh each time
  EXPECT_EQ(a->idle_timeout, 60'000ms);
  EXPECT_EQ(a->keep_alive_interval, 10'000ms);
  EXPECT_EQ(a->datagram_send_buffer, 262'144u);
  EXPECT_EQ(a->max_concurrent_bidi_streams, 100u);
  EXPECT_EQ(a->stream_receive_window, 1'250'000u);
  // 2^62 - 1 is the largest value a QUIC variable-length integer can carry, so in practice the
  // per-stream window above is what limits a sender.
  EXPECT_EQ(a->connection_receive_window, (std::uint64_t{1} << 62) - 1);

  auto id = device_identity(3);
  // Pairs certificate 3 with the private key of 4. The mismatch must be caught while the config is
  // built, before a handshake could fail on it.
  id.private_key_pkcs8 = qk_crypto::SecretBytes(device_identity(4).private_key_pkcs8.span());
  auto mismatched = peer_server_tls_config(root_der(), std::nullopt, id);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(to_string(mismatched.error()).rfind("endpoint: server cert: ", 0), 0u) << to_string(mismatched.error());
}

}  // namespace
}  // namespace qk_transport::quic::testing
