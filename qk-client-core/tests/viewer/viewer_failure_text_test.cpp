// What the user is told of a failed outgoing session: the failure's whole chain, the cause
// included, and a homebase that cannot be reached said in words.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <qk_runtime/thread.h>

#include "viewer/viewer_session.h"

namespace qk_client_core::viewer {
namespace {

TEST(ViewerFailureText, CarriesTheWholeChainAndSaysWhenTheHomebaseCannotBeReached) {
  struct Case {
    const char* what;
    ErrorChain error;
    const char* text;
  };
  const Case cases[] = {
      {"silent homebase",
       ErrorChain::msg("the homebase did not answer the QUIC handshake within 15 s").context("homebase connection"),
       "The homebase cannot be reached: the homebase did not answer the QUIC handshake within 15 s"},
      {"refused handshake",
       ErrorChain::msg("ERR_CRYPTO")
           .context("QUIC handshake (is the homebase up, and is the SPKI fingerprint right?)")
           .context("homebase connection"),
       "The homebase cannot be reached: QUIC handshake (is the homebase up, and is the SPKI fingerprint right?): "
       "ERR_CRYPTO"},
      {"relay", ErrorChain::msg("relay handshake timed out").context("relay fallback"),
       "relay fallback: relay handshake timed out"},
      {"plain refusal", ErrorChain::msg("connect refused: unavailable"), "connect refused: unavailable"},
      // Only the context of the link is reworded, not a root that happens to read the same.
      {"a root of the same words", ErrorChain::msg("homebase connection"), "homebase connection"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text(c.error), c.text) << c.what;
}

// A viewer that cannot load its identity tells the user interface that the attempt is over:
// nothing else follows it.
TEST(ViewerFailureText, AViewerWithoutItsIdentityEndsTheAttemptAsRefused) {
  auto [etx, erx] = client_event_channel();
  ViewerSessionArgs args{
      .deployment = DeploymentConfig{asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 9),
                                     std::string(64, 'b'), "/nonexistent/qk-viewer-identity", true},
      .pin = *qk_crypto::Pin::from_digits("01234567"),
      .events = std::move(etx),
      .frames = {},
      .session_ended = {},
      .peer_connected = {},
      .file_policy = {},
  };
  {
    qk_runtime::Runtime rt;
    rt.block_on(run_viewer_session(std::move(args), std::make_shared<const ViewerSessionOptions>()));
  }
  auto ev = erx.try_recv();
  ASSERT_TRUE(ev);
  const auto* e = ev->get_if<ClientEvent::ServiceError>();
  ASSERT_NE(e, nullptr) << to_debug_string(*ev);
  EXPECT_TRUE(e->msg.starts_with("viewer identity: ")) << e->msg;
  EXPECT_FALSE(e->fatal);
  EXPECT_EQ(e->kind, ServiceErrorKind::ConnectRefused);
  EXPECT_FALSE(erx.try_recv());
}

}  // namespace
}  // namespace qk_client_core::viewer
