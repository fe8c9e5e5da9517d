// A desk that hosts and views at once: each of the two reris views the other
// while its own screen is viewed. Once both sessions have ended, every new
// session between them still takes the direct path.
#include <gtest/gtest.h>

#include <qk_runtime/log.h>

#include "two_reris.h"

namespace qk_test {
namespace {

using cc::ClientEvent;
using cc::UiCommand;

constexpr const char* PUNCH_FAILED = "direct hole punch failed; trying the relay";

// `viewer` connects by the PIN `host` shows and `host`'s user allows it; true once the viewer is live.
bool view(Core& viewer, Core& host) {
  const std::size_t v_from = viewer.event_count();
  const std::size_t h_from = host.event_count();
  viewer.send(UiCommand::Connect{host.shown_pin()});
  auto asked = host.wait_for<ClientEvent::ConsentRequested>({}, h_from);
  if (!asked) return false;
  host.send(UiCommand::AnswerConsent{true, true, asked->second.request.request_number});
  return viewer.wait_for<ClientEvent::SessionState>([](const auto& s) { return s.role == 0 && s.phase == 3; }, v_from)
      .has_value();
}

// The viewer ends the session it views; true once both sides have ended it
// and the host shows the new PIN its session's end made.
bool end_viewing(Core& viewer, Core& host, std::size_t host_from) {
  const std::size_t v_from = viewer.event_count();
  viewer.send(UiCommand::StopSession{0});
  if (!viewer.wait_for<ClientEvent::SessionEnded>([](const auto& e) { return e.role == 0; }, v_from)) return false;
  auto ended = host.wait_for<ClientEvent::SessionEnded>([](const auto& e) { return e.role == 1; }, host_from);
  return ended && host.wait_for<ClientEvent::PinChanged>({}, ended->first);
}

TEST(TwoWayEndToEnd, AfterEachDeskHostedAndViewedAtOnceTheNextSessionsAreDirect) {
  qk_runtime::log::ScopedCapture log;
  TwoReris reris;
  reris.start_host();
  ViewerSetup second;
  second.hosts = true;
  reris.start_viewer(std::move(second));
  ASSERT_FALSE(reris.host().wait_pin().empty());
  ASSERT_FALSE(reris.viewer().wait_pin().empty());

  // Each desk views the other while its own screen is viewed.
  const std::size_t host_from = reris.host().event_count();
  const std::size_t viewer_from = reris.viewer().event_count();
  ASSERT_TRUE(view(reris.viewer(), reris.host())) << "first desk never viewed the second";
  if (!view(reris.host(), reris.viewer())) {
    for (const auto& l : log->lines())
      if (l.find("video") == std::string::npos && l.find("DEBUG") == std::string::npos)
        std::fprintf(stderr, "%s\n", l.c_str());
    FAIL() << "second desk never viewed the first while it was viewed";
  }
  ASSERT_TRUE(end_viewing(reris.viewer(), reris.host(), host_from));
  ASSERT_TRUE(end_viewing(reris.host(), reris.viewer(), viewer_from));
  EXPECT_EQ(log->count(PUNCH_FAILED), 0u) << "the second desk's own viewing hid its host from the first";

  // Then one session at a time, each way.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Core& viewer = round == 0 ? reris.viewer() : reris.host();
    Core& host = round == 0 ? reris.host() : reris.viewer();
    const std::size_t from = host.event_count();
    ASSERT_TRUE(view(viewer, host));
    ASSERT_TRUE(end_viewing(viewer, host, from));
  }
  EXPECT_EQ(log->count(PUNCH_FAILED), 0u) << "a session after the overlapping ones took the relay";
}

}  // namespace
}  // namespace qk_test
