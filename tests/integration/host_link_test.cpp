// The client service as the program assembles it, against the test homebase:
// an enrolled reri starts its host thread, which links to the homebase,
// registers its PIN and reports it, then ends quietly when the service stops.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qk_crypto/pin.h>
#include <qk_crypto/seal.h>
#include <qk_runtime/log.h>

#include "qk_client_core/environment.h"
#include "qk_client_core/identity/identity.h"
#include "qk_client_core/service.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "test_homebase.h"

namespace {

using namespace std::chrono_literals;
using qk_client_core::ClientEvent;

constexpr std::uint64_t RERI = 31337;

class HostLinkIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = root_ / "data";
    vars_.emplace_back("HOME", root_.string());
    vars_.emplace_back("QK_MACHINE_KEY", (root_ / "machine.key").string());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "QK_DATA_DIR", "QK_HOMEBASE", "QK_HOMEBASE_SPKI"})
      vars_.emplace_back(name, std::nullopt);
  }

  // The files of a reri that enrolled as RERI.
  void enrol() {
    namespace cc = qk_client_core;
    const auto& ca = qk_test::TestCa::shared();
    const auto device = ca.make_device(RERI);
    std::filesystem::create_directories(data_dir_);
    auto sealed = qk_crypto::seal_secret(device.key->pkcs8_v1_der());
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(cc::write_identity_file(data_dir_, cc::DEVICE_KEY_FILE, *sealed, 0600));
    ASSERT_TRUE(cc::write_identity_file(data_dir_, cc::CA_INTERMEDIATE_FILE, ca.intermediate().der));
    ASSERT_TRUE(cc::write_identity_file(data_dir_, cc::CA_ROOT_FILE, ca.root().der));
    ASSERT_TRUE(cc::write_identity_file(data_dir_, cc::DEVICE_CERT_FILE, device.der));
  }

  qk_test::TempDir tmp_{"qk-host-link-it"};
  std::filesystem::path root_ = tmp_.path();
  std::filesystem::path data_dir_;
  std::list<qk_test::ScopedEnv> vars_;  // never moved
};

TEST_F(HostLinkIntegration, TheHostLinksAnnouncesItsPinOnceAndEndsWithTheService) {
  namespace cc = qk_client_core;
  enrol();
  qk_test::TestHomebase homebase;
  qk_runtime::log::ScopedCapture capture;

  auto [cmd_tx, cmd_rx] = cc::ui_command_channel();
  auto [in_tx, in_rx] = cc::input_channel();
  auto [ev_tx, ev_rx] = cc::client_event_channel();
  auto [fr_tx, fr_rx] = qk_encode::frame_channel();
  cc::ClientCoreArgs args{cc::DeploymentConfig{homebase.address(), homebase.spki_pin_hex(), data_dir_, false},
                          std::move(cmd_rx), std::move(in_rx), std::move(ev_tx), std::move(fr_tx)};
  std::thread service([args = std::move(args)]() mutable {
    cc::client_core_thread_main(std::move(args), cc::production_environment());
  });

  // Events up to the first HomebaseOnline: PinChanged exactly once, right before it.
  std::vector<ClientEvent> seen;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = ev_rx.recv_blocking_for(100ms);
    if (!e) continue;
    seen.push_back(*e);
    if (e->is<ClientEvent::HomebaseOnline>()) break;
  }
  ASSERT_GE(seen.size(), 2u);
  ASSERT_EQ(seen.back(), ClientEvent(ClientEvent::HomebaseOnline{true}));
  const auto* changed = seen[seen.size() - 2].get_if<ClientEvent::PinChanged>();
  ASSERT_NE(changed, nullptr);
  std::size_t pin_events = 0;
  for (const auto& e : seen) pin_events += e.is<ClientEvent::PinChanged>() ? 1 : 0;
  EXPECT_EQ(pin_events, 1u);

  // The PIN shown is the one whose lookup the homebase holds for this reri.
  const auto pin = qk_crypto::normalize_pin(changed->pin);
  ASSERT_TRUE(pin) << changed->pin;
  const auto salt = qk_test::TestHomebase::default_salt();
  const auto lookup = qk_crypto::derive_pin_lookup(*pin, salt);
  EXPECT_EQ(homebase.registered_lookup(qk_proto::ReriId{RERI}), qk_proto::Bytes(lookup.begin(), lookup.end()));
  EXPECT_TRUE(homebase.wait_for_reri(qk_proto::ReriId{RERI}));

  // Stopping the service closes the host's command channel: the host ends without a report.
  { auto drop = std::move(cmd_tx); }
  service.join();
  // The event channel closes once the host thread has let go of its senders.
  std::vector<ClientEvent> after;
  bool closed = false;
  for (;;) {
    auto r = ev_rx.recv_timeout(10s);
    if (!r) {
      closed = r.error() == qk_runtime::RecvTimeoutError::Closed;
      break;
    }
    after.push_back(*r);
  }
  EXPECT_TRUE(closed);
  for (const auto& e : after) EXPECT_FALSE(e.is<ClientEvent::HomebaseOnline>()) << cc::to_debug_string(e);
  EXPECT_FALSE(capture->find("host loop ended"));
  EXPECT_TRUE(capture->contains(qk_runtime::log::Level::Info, "qk_client_core::host",
                                "connected to homebase (device-authenticated)"));
}

}  // namespace
