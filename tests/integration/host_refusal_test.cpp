// A viewer whose host refuses it, or never takes up its connection because it is busy, ends
// the attempt with what the host said, and tries no relay for it: the relay leads to the same
// host. The host here is a bare endpoint with the host's certificate, which the test homebase
// names in its rendezvous; the viewer is a whole client core.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include <qk_proto/homebase.h>
#include <qk_runtime/log.h>
#include <qk_transport/quic/endpoint.h>
#include <qk_transport/tls.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "test_identity.h"
#include "two_reris.h"

namespace qk_test {
namespace {

using cc::ClientEvent;
using cc::SessionEndReason;
using cc::UiCommand;

// What the host does with the viewer's dial.
enum class HostAnswer {
  RefusesTheCertificate,  // its TLS expects another viewer
  ClosesWithAReason,      // it takes the connection and closes it at once, saying why
  NeverTakesIt,           // nobody takes it from the accept queue: the endpoint gives it up
};

// The host's endpoint on 127.0.0.1, on a thread of its own.
class BareHost {
 public:
  explicit BareHost(HostAnswer answer) {
    const auto expected = answer == HostAnswer::RefusesTheCertificate ? std::make_optional(qk_proto::ReriId{77})
                                                                      : std::optional<qk_proto::ReriId>();
    auto config =
        qk_transport::peer_server_tls_config(TestCa::shared().root().der, expected, device_identity(HOST_RERI));
    if (!config) throw std::runtime_error(to_string(config.error()));
    config->limits.accept_grace = 500ms;
    auto ep = qk_transport::bind_quic_endpoint(io_.get_executor(),
                                               asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    if (!ep) throw std::runtime_error(to_string(ep.error()));
    endpoint_.emplace(std::move(*ep));
    endpoint_->set_server_config(std::move(*config));
    if (answer == HostAnswer::ClosesWithAReason) asio::co_spawn(io_, refuse_each(*endpoint_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BareHost() {
    asio::post(io_, [this] { endpoint_->close(0, "host stopped"); });
    work_.reset();
    thread_.join();
    endpoint_.reset();
  }
  BareHost(const BareHost&) = delete;
  BareHost& operator=(const BareHost&) = delete;

  asio::ip::udp::endpoint address() const { return endpoint_->local_address(); }

 private:
  static asio::awaitable<void> refuse_each(qk_transport::quic::Endpoint& endpoint) {
    for (;;) {
      auto conn = co_await endpoint.accept();
      if (!conn) co_return;
      conn->close(0, "tofu store error");
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<qk_transport::quic::Endpoint> endpoint_;
  std::thread thread_;
};

// The homebase's answer to every session request: a rendezvous with `host` as the only
// candidate and the test relay as the fallback.
void rendezvous_with(TwoReris& reris, const asio::ip::udp::endpoint& host) {
  const std::string candidate = "127.0.0.1:" + std::to_string(host.port());
  const std::string relay = "127.0.0.1:" + std::to_string(reris.relay().address().port());
  reris.homebase().on<HomebaseMessage::ConnectRequest>([candidate, relay](const HomebaseMessage&, const PeerInfo&) {
    qk_proto::RendezvousReady ready;
    ready.offer.session_id.bytes.fill(0x5a);
    std::vector<qk_proto::Candidate> list(1);
    list[0].kind = *qk_proto::Bounded<16>::create(std::string_view("host"));
    list[0].addr = *qk_proto::Bounded<64>::create(std::string_view(candidate));
    ready.offer.peer_candidates =
        *qk_proto::BoundedVec<qk_proto::Candidate, qk_proto::MAX_CANDIDATES>::create(std::move(list));
    ready.offer.relay_token = *qk_proto::Bounded<512>::create(std::string_view("relay-token"));
    ready.offer.relay_addr = *qk_proto::Bounded<64>::create(std::string_view(relay));
    ready.peer_reri_id = qk_proto::ReriId{HOST_RERI};
    ready.peer_name = *qk_proto::Bounded<256>::create(std::string_view("host desk"));
    return std::optional<HomebaseMessage>(HomebaseMessage::RendezvousReady{std::move(ready)});
  });
}

TEST(HostRefusal, TheViewerIsToldWhatTheHostSaidAndTriesNoRelay) {
  struct Case {
    HostAnswer answer;
    std::string told;  // the start of the viewer's error text
  };
  const Case cases[] = {
      {HostAnswer::RefusesTheCertificate, "the host refused the connection: TLS alert "},
      {HostAnswer::ClosesWithAReason, "the host refused the connection: tofu store error"},
      {HostAnswer::NeverTakesIt, "the host is busy \u2014 try again in a moment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.told);
    qk_runtime::log::ScopedCapture log;
    TwoReris reris;
    BareHost host(c.answer);
    rendezvous_with(reris, host.address());
    reris.start_viewer();
    reris.viewer().send(UiCommand::Connect{"12345678"});
    auto error = reris.viewer().wait_for<ClientEvent::ServiceError>([](const auto& e) { return e.fatal; });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->second.msg.rfind(c.told, 0), 0u) << error->second.msg;
    auto ended = reris.viewer().wait_for_end();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->second.reason, SessionEndReason::Error);
    EXPECT_EQ(log->count("direct hole punch failed; trying the relay"), 0u);
    EXPECT_EQ(reris.relay().hello_count(), 0u);
  }
}

}  // namespace
}  // namespace qk_test
