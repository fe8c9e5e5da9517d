// The test homebase's own behaviour beyond the exchange itself: enrolment approval, refusal
// of foreign chains, and running on the caller's io_context.

#include "qk_transport/rpc.h"

#include "quic/quic_fixture.h"

#include <test_homebase.h>

#include <qk_crypto/csr.h>

#include <asio/detached.hpp>

namespace qk_transport::quic::testing {
namespace {

using qk_proto::HomebaseMessage;
using qk_test::TestHomebase;

ClientConfig homebase_config(const TestHomebase& hb, std::optional<TlsIdentity> identity = std::nullopt) {
  auto c = homebase_client_tls_config(hb.spki_pin(), identity);
  if (!c) throw std::runtime_error(to_string(c.error()));
  return *c;
}

asio::awaitable<Connection> dial(Endpoint& client, const TestHomebase& hb,
                                 std::optional<TlsIdentity> identity = std::nullopt) {
  auto conn = co_await client.connect(hb.address(), homebase_config(hb, std::move(identity)));
  if (!conn) throw std::runtime_error("connect: " + to_string(conn.error()));
  co_return std::move(*conn);
}

HomebaseMessage enroll_request(const std::vector<std::uint8_t>& csr_der) {
  qk_proto::EnrollRequest r;
  r.csr_der = *qk_proto::Bounded<8192>::create(qk_proto::ByteView(csr_der));
  r.hostname = *qk_proto::Bounded<256>::create(std::string_view("desk"));
  r.os_info = *qk_proto::Bounded<256>::create(std::string_view("Linux"));
  return HomebaseMessage::Enroll{std::move(r)};
}

TEST(TestHomebaseTest, ApprovedEnrolmentYieldsAnIdentityTheHomebaseThenRecognises) {
  TestHomebase homebase;
  homebase.on<HomebaseMessage::Enroll>(qk_test::approve_enrollment(homebase.ca(), 42));
  asio::io_context io;
  Endpoint client = bind_or_die(io);

  auto key = qk_crypto::DeviceKeyPair::generate();
  ASSERT_TRUE(key);
  auto csr = qk_crypto::build_device_csr(*key, "desk");
  ASSERT_TRUE(csr);
  std::optional<qk_proto::EnrollApproval> approval;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial(client, homebase);
    HomebaseMessage request = enroll_request(csr->der);
    auto reply = co_await send_rpc(conn, std::move(request));
    EXPECT_TRUE(reply && reply->is<HomebaseMessage::EnrollApproved>())
        << (reply ? qk_proto::to_debug_string(*reply) : to_string(reply.error()));
    if (reply && reply->is<HomebaseMessage::EnrollApproved>())
      approval = reply->get_if<HomebaseMessage::EnrollApproved>()->value;
  }());
  ASSERT_TRUE(approval);
  EXPECT_EQ(approval->reri_id, qk_proto::ReriId{42});
  EXPECT_EQ(approval->root_cert_der.bytes(), homebase.ca().root().der);
  auto cert_id = reri_id_from_cert(approval->device_cert_der.bytes());
  ASSERT_TRUE(cert_id);
  EXPECT_EQ(*cert_id, qk_proto::ReriId{42});
  // The certificate is for the request's key.
  auto spki = spki_sha256(approval->device_cert_der.bytes());
  ASSERT_TRUE(spki);
  EXPECT_EQ(*spki, csr->spki_sha256);

  // Dialling with the new identity makes the homebase see reri 42.
  TlsIdentity identity;
  identity.private_key_pkcs8 = qk_crypto::SecretBytes(qk_test::Ed25519Key::from_device_key(*key).pkcs8_v2_der());
  identity.device_cert_der = approval->device_cert_der.bytes();
  identity.intermediate_der = approval->intermediate_cert_der.bytes();
  run_test(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial(client, homebase, identity);
    HomebaseMessage request = HomebaseMessage::GetSalt{};
    EXPECT_TRUE(co_await send_rpc(conn, std::move(request)));
  }());
  auto peers = homebase.connections();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[1].reri_id, qk_proto::ReriId{42});

  // A request whose signature does not hold is rejected, not approved.
  auto bad = csr->der;
  bad.back() ^= 0x01;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial(client, homebase);
    HomebaseMessage request = enroll_request(bad);
    auto reply = co_await send_rpc(conn, std::move(request));
    EXPECT_TRUE(reply && *reply == HomebaseMessage(HomebaseMessage::Rejected{}));
  }());
}

TEST(TestHomebaseTest, RefusesAForeignChainWhenAskedTo) {
  qk_test::TestHomebaseOptions options;
  options.refuse_bad_client_certificates = true;
  TestHomebase homebase(options);
  asio::io_context io;
  Endpoint client = bind_or_die(io);

  const auto other = qk_test::TestCa::create();
  auto cert = other.make_device(7);
  TlsIdentity stranger;
  stranger.private_key_pkcs8 = qk_crypto::SecretBytes(cert.key->pkcs8_v2_der());
  stranger.device_cert_der = cert.der;
  stranger.intermediate_der = other.intermediate().der;
  run_test(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await client.connect(homebase.address(), homebase_config(homebase, stranger));
    if (!conn) co_return;  // refused during the handshake is as good
    HomebaseMessage request = HomebaseMessage::GetSalt{};
    auto reply = co_await send_rpc(*conn, std::move(request));
    EXPECT_FALSE(reply);
  }());
  ASSERT_TRUE(homebase.wait_for_connections(1));
  EXPECT_EQ(homebase.live_connection_count(), 0u);
  EXPECT_EQ(homebase.request_count(), 0u);
}

asio::awaitable<void> answer_one_push(Connection conn) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return;
  (void)co_await read_rpc_message(stream->recv);
  HomebaseMessage ack = HomebaseMessage::Ack{};
  co_await host_rpc(stream->send, std::move(ack));
}

TEST(TestHomebaseTest, RunsOnTheCallersContext) {
  asio::io_context io;
  Endpoint client = bind_or_die(io);
  TestHomebase homebase(io);
  run_test(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await dial(client, homebase, device_identity(5));
    HomebaseMessage request = HomebaseMessage::GetSalt{};
    auto reply = co_await send_rpc(conn, std::move(request));
    EXPECT_TRUE(reply && reply->is<HomebaseMessage::Salt>());
    asio::co_spawn(io, answer_one_push(conn), asio::detached);
    HomebaseMessage push = HomebaseMessage::TerminateSession{};
    auto answer = co_await homebase.async_push(qk_proto::ReriId{5}, std::move(push));
    EXPECT_TRUE(answer && answer->is<HomebaseMessage::Ack>()) << (answer ? "" : answer.error());
  }());
}

}  // namespace
}  // namespace qk_transport::quic::testing
