// A host's homebase going away and coming back, with whole client cores: the host reaches the
// test homebase through a UDP proxy that cuts, silences or slows the path, and the homebase
// itself stops answering or stalls its pushes. Whatever happened, the host ends online with a
// PIN a viewer connects with, and it shows offline while it has no link. The link's waits are
// shrunk (a request limit of seconds, a probe every half second, retries at most half a second
// apart), so that each fault is noticed quickly; every check waits for an event, never for a
// time.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <qk_crypto/pin.h>

#include "two_reris.h"
#include "udp_proxy.h"

namespace {

namespace cc = qk_client_core;
using namespace std::chrono_literals;
using qk_client_core::ClientEvent;
using qk_client_core::UiCommand;
using qk_test::HostSetup;
using qk_test::Misbehaviour;
using qk_test::ProxyDirection;
using qk_test::TwoReris;
using qk_test::UdpProxy;

// Waits short enough to notice a lost or silent homebase in a few seconds.
cc::host::HostLinkTimings quick_link(std::chrono::seconds request_limit = 5s) {
  cc::host::HostLinkTimings t;
  t.request_limit = request_limit;
  t.probe_period = 500ms;
  t.max_retry_delay = 500ms;
  return t;
}

HostSetup behind(const UdpProxy& proxy, cc::host::HostLinkTimings link = quick_link()) {
  HostSetup setup;
  setup.link = link;
  setup.homebase = proxy.address();
  // A session's heartbeat goes over the link too: often enough to meet an outage.
  setup.video.heartbeat_period = 500ms;
  return setup;
}

using Online = ClientEvent::HomebaseOnline;

// The index of the host's first HomebaseOnline from `from` on that says `online`.
std::optional<std::size_t> wait_online(const qk_test::Core& host, bool online, std::size_t from) {
  auto seen = host.wait_for<Online>([online](const Online& o) { return o.online == online; }, from);
  if (!seen) return std::nullopt;
  return seen->first;
}

// The PIN the host shows is registered for it at the homebase, and a viewer that types it
// reaches the host's consent prompt.
void expect_pin_works(TwoReris& reris) {
  const std::string pin = reris.host().shown_pin();
  ASSERT_EQ(pin.size(), 8u);
  const auto normal = qk_crypto::normalize_pin(pin);
  ASSERT_TRUE(normal);
  const auto lookup = qk_crypto::derive_pin_lookup(*normal, qk_test::TestHomebase::default_salt());
  EXPECT_EQ(reris.homebase().registered_lookup(qk_proto::ReriId{qk_test::HOST_RERI}),
            qk_proto::Bytes(lookup.begin(), lookup.end()));
  const std::size_t from = reris.host().event_count();
  reris.viewer().send(UiCommand::Connect{pin});
  EXPECT_TRUE(reris.host().wait_for<ClientEvent::ConsentRequested>({}, from)) << "the shown PIN did not reach the host";
}

// A fault of the homebase or of the path to it, which begins and ends again.
struct Fault {
  const char* id;  // the test's name
  const char* what;
  std::function<void(TwoReris&, UdpProxy&)> begin;
  std::function<void(TwoReris&, UdpProxy&)> end;
};

void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.what; }

const std::vector<Fault>& faults() {
  static const std::vector<Fault> all = {
      {"PathCut", "the path is cut both ways", [](TwoReris&, UdpProxy& p) { p.cut(); },
       [](TwoReris&, UdpProxy& p) { p.mend(); }},
      {"AnswersLost", "the homebase hears the host but its answers are lost",
       [](TwoReris&, UdpProxy& p) { p.set_passing(ProxyDirection::ToClient, false); },
       [](TwoReris&, UdpProxy& p) { p.set_passing(ProxyDirection::ToClient, true); }},
      {"Stopped", "the homebase stops (it closes its connections and is gone)",
       [](TwoReris& r, UdpProxy& p) {
         r.homebase().drop_connections();
         p.cut();
       },
       [](TwoReris&, UdpProxy& p) { p.mend(); }},
      {"Silent", "the homebase completes handshakes but answers no request",
       [](TwoReris& r, UdpProxy&) { r.homebase().set_misbehaviour(Misbehaviour::Silence); },
       [](TwoReris& r, UdpProxy&) { r.homebase().set_misbehaviour(Misbehaviour::None); }},
  };
  return all;
}

class HomebaseFault : public ::testing::TestWithParam<Fault> {};

TEST_P(HomebaseFault, ALinkedHostShowsItOfflineAndComesBackWithAWorkingPin) {
  const Fault& fault = GetParam();
  SCOPED_TRACE(fault.what);
  TwoReris reris;
  UdpProxy proxy(reris.homebase().address());
  reris.start_host(behind(proxy));
  ASSERT_TRUE(wait_online(reris.host(), true, 0));

  const std::size_t fault_at = reris.host().event_count();
  fault.begin(reris, proxy);
  auto down = wait_online(reris.host(), false, fault_at);
  ASSERT_TRUE(down) << "the host never showed that its homebase was gone";
  fault.end(reris, proxy);
  ASSERT_TRUE(wait_online(reris.host(), true, *down)) << "the host never linked again";

  reris.start_viewer();
  expect_pin_works(reris);
}

TEST_P(HomebaseFault, AHostThatCannotLinkAtItsStartShowsOfflineAndLinksOnceItCan) {
  const Fault& fault = GetParam();
  SCOPED_TRACE(fault.what);
  TwoReris reris;
  UdpProxy proxy(reris.homebase().address());
  fault.begin(reris, proxy);
  reris.start_host(behind(proxy));
  auto down = wait_online(reris.host(), false, 0);
  ASSERT_TRUE(down) << "the host never showed that it had no homebase";
  EXPECT_EQ(reris.host().count<ClientEvent::PinChanged>(), 0u) << "a PIN was shown before any homebase took it";
  fault.end(reris, proxy);
  ASSERT_TRUE(wait_online(reris.host(), true, *down)) << "the host gave up linking";

  reris.start_viewer();
  expect_pin_works(reris);
}

INSTANTIATE_TEST_SUITE_P(HomebaseOutage, HomebaseFault, ::testing::ValuesIn(faults()),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.id); });

TEST(HomebaseOutage, AnOutageDuringASessionIsShownAndTheSessionGoesOn) {
  TwoReris reris;
  UdpProxy proxy(reris.homebase().address());
  reris.start_host(behind(proxy));
  reris.start_viewer();
  ASSERT_TRUE(wait_online(reris.host(), true, 0));
  reris.connect_and_allow();
  ASSERT_TRUE(reris.viewer().wait_for_phase(3));
  ASSERT_TRUE(reris.viewer().wait_frames(2));

  const std::size_t cut_at = reris.host().event_count();
  proxy.cut();
  auto down = wait_online(reris.host(), false, cut_at);
  ASSERT_TRUE(down) << "the host in a session never showed that its homebase was gone";
  EXPECT_TRUE(reris.viewer().wait_frames(5, reris.viewer().frames())) << "the session stalled with the homebase";
  EXPECT_EQ(reris.host().count<ClientEvent::SessionEnded>(), 0u);

  // The session ends while the homebase is still away: its PIN is used up, and the new one is
  // registered and shown once the homebase is back.
  const std::string used = reris.host().shown_pin();
  const std::size_t end_from = reris.host().event_count();
  reris.viewer().send(UiCommand::StopSession{0});
  ASSERT_TRUE(reris.host().wait_for_end(end_from));
  proxy.mend();
  auto back = wait_online(reris.host(), true, *down);
  ASSERT_TRUE(back) << "the host never linked again";
  auto shown = reris.host().wait_for<ClientEvent::PinChanged>({}, end_from);
  ASSERT_TRUE(shown) << "the host kept showing the used PIN";
  EXPECT_NE(reris.host().shown_pin(), used);
  expect_pin_works(reris);
}

TEST(HomebaseOutage, StalledPushesHoldUpNeitherTheLinkNorAnAnnouncement) {
  // More pushes that never end than the host reads at once, each stalling until its limit:
  // the announcement of a viewer still gets through, and the link stays up.
  TwoReris reris;
  UdpProxy proxy(reris.homebase().address());
  reris.start_host(behind(proxy, quick_link(60s)));
  auto up = wait_online(reris.host(), true, 0);
  ASSERT_TRUE(up);
  // What a push begins with, never finished: the start of a message and no more.
  const qk_proto::Bytes partial = {0x01, 0x00, 0x00};
  std::vector<std::future<qk_test::RawPushResult>> stalled;
  for (std::size_t i = 0; i < cc::host::MAX_PUSHES_READ + 4; ++i) {
    stalled.push_back(std::async(std::launch::async, [&reris, &partial] {
      return reris.homebase().push_raw(qk_proto::ReriId{qk_test::HOST_RERI}, partial, 120s, false);
    }));
  }
  reris.start_viewer();
  expect_pin_works(reris);
  EXPECT_EQ(reris.host().count<Online>(), 1u) << "the stalled pushes cost the link";
  // The host going away ends the stalled pushes.
  reris.stop_viewer();
  reris.stop_host();
  for (auto& s : stalled) EXPECT_FALSE(s.get()) << "a push that never ended was answered";
}

TEST(HomebaseOutage, ASlowPathWithinTheLimitKeepsTheHostOnline) {
  TwoReris reris;
  UdpProxy proxy(reris.homebase().address());
  reris.start_host(behind(proxy, quick_link(20s)));
  auto up = wait_online(reris.host(), true, 0);
  ASSERT_TRUE(up);
  proxy.set_delay(300ms);
  reris.start_viewer();
  expect_pin_works(reris);
  EXPECT_EQ(reris.host().count<Online>(), 1u) << "a slow homebase was taken for a lost one";
}

}  // namespace
