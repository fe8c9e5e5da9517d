// Two reris hold a real session on this machine: the viewer connects by the
// host's PIN through the test homebase, directly or through the test relay,
// checks the host's key, runs the PIN exchange, waits for consent (or proves
// unattended credentials), then decodes the host's synthetic picture and sends
// input that the host injects; losses are recovered, a silent host is
// reconnected to, and either side can end the session.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include <qk_proto/ids.h>
#include <qk_runtime/log.h>

#include "two_reris.h"
#include "xvfb.h"

#if defined(QK_HAVE_X11)
#include "drawn_rectangle.h"
#endif

namespace qk_test {
namespace {

using cc::ClientEvent;
using cc::SessionEndReason;
using cc::UiCommand;
using qk_capture::InjectionRecord;
using qk_proto::InputEvent;
namespace cap = qk_capture;

const std::string HOST_ID_TEXT = qk_proto::format_reri_id(qk_proto::ReriId{HOST_RERI});
constexpr const char* VIEWER_TARGET = "qk_client_core::viewer::viewer_impl";

std::vector<ClientEvent::SessionState> states_of(const Core& core) {
  std::vector<ClientEvent::SessionState> out;
  for (const auto& e : core.events())
    if (const auto* s = e.get_if<ClientEvent::SessionState>()) out.push_back(*s);
  return out;
}

std::vector<std::uint8_t> phases_of(const Core& core) {
  std::vector<std::uint8_t> out;
  for (const auto& s : states_of(core)) out.push_back(s.phase);
  return out;
}

// A log line that follows the events it explains, once it is written.
std::optional<qk_runtime::log::CapturedRecord> wait_log(qk_runtime::log::ScopedCapture& log, std::string_view message,
                                                        std::string_view target) {
  std::optional<qk_runtime::log::CapturedRecord> line;
  (void)eventually_blocking([&] { return (line = log->find(message, target)).has_value(); }, EVENT_WAIT, 20ms);
  return line;
}

// Waits until `message` has been logged at least `n` times.
bool wait_log_count(qk_runtime::log::ScopedCapture& log, std::string_view message, std::size_t n) {
  return eventually_blocking([&] { return log->count(message) >= n; }, EVENT_WAIT, 20ms);
}

// Both sides live: phases 1, 2, 3 with the picture size, pictures with the
// synthetic box decoded on the viewer.
void expect_live_session(TwoReris& reris) {
  auto live = reris.viewer().wait_for_phase(3);
  ASSERT_TRUE(live) << "viewer never went live";
  EXPECT_EQ(live->second.resolution, std::make_optional(std::make_pair(1280u, 720u)));
  EXPECT_EQ(live->second.role, 0);
  EXPECT_EQ(live->second.peer_name, "reri-" + std::to_string(HOST_RERI));
  EXPECT_EQ(live->second.peer_id_text, HOST_ID_TEXT);
  auto host_live = reris.host().wait_for_phase(3);
  ASSERT_TRUE(host_live) << "host never went live";
  EXPECT_EQ(host_live->second.resolution, std::make_optional(std::make_pair(1280u, 720u)));
  EXPECT_EQ(host_live->second.role, 1);
  EXPECT_EQ(host_live->second.peer_id_text, VIEWER_ID_TEXT);

  const auto viewer_phases = phases_of(reris.viewer());
  ASSERT_GE(viewer_phases.size(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(viewer_phases.begin(), viewer_phases.begin() + 3),
            (std::vector<std::uint8_t>{1, 2, 3}));
  const auto host_phases = phases_of(reris.host());
  ASSERT_GE(host_phases.size(), 3u);
  EXPECT_EQ(host_phases.front(), 1);
  EXPECT_EQ(host_phases.back(), 3);

  // Synthetic pictures: the 120 x 120 box in its colour, somewhere in the picture.
  auto frame = reris.viewer().wait_frames(5);
  ASSERT_TRUE(frame) << "no pictures decoded";
  ASSERT_EQ(frame->width, 1280u);
  ASSERT_EQ(frame->height, 720u);
  ASSERT_EQ(qk_encode::rgba_pixels(*frame).size(), std::size_t(1280) * 720 * 4);
  const BoxMatch box = find_box(*frame);
  EXPECT_GE(box.pixels, std::size_t(120 * 120 / 2));
  EXPECT_LE(box.pixels, std::size_t(120 * 120 * 3 / 2));
  EXPECT_NEAR(double(box.width()), 120.0, 8.0);
  EXPECT_NEAR(double(box.height()), 120.0, 8.0);
}

// ---- the direct path ---------------------------------------------------------------

TEST(ViewerSessionEndToEnd, DirectSessionGoesLiveOnBothSidesWithPicturesStatisticsAndInputInOrder) {
  qk_runtime::log::ScopedCapture log;
  TwoReris reris;
  reris.start_host();
  reris.start_viewer();
  reris.connect_and_allow();
  expect_live_session(reris);
  EXPECT_TRUE(log->find("connected to host (mutual TLS verified)", VIEWER_TARGET));
  if (auto line = log->find("connected to host (mutual TLS verified)", VIEWER_TARGET)) {
    EXPECT_EQ(line->raw_field("path"), std::make_optional<std::string>("direct"));
  }
  EXPECT_FALSE(log->find("direct hole punch failed; trying the relay"));
  EXPECT_EQ(reris.relay().forwarded_count(), 0u);

  // Statistics once a second on both sides while the session runs.
  const std::size_t v_from = reris.viewer().event_count();
  const std::size_t h_from = reris.host().event_count();
  ASSERT_TRUE(reris.viewer().wait_for_stats(3, v_from));
  ASSERT_TRUE(reris.host().wait_for_stats(3, h_from));
  auto stats = reris.viewer().wait_for<ClientEvent::StatsUpdated>({}, v_from);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->second.stats.codec, 2);
  EXPECT_GE(stats->second.stats.quality, 1);
  EXPECT_LE(stats->second.stats.quality, 4);
  auto host_stats =
      reris.host().wait_for<ClientEvent::StatsUpdated>([](const auto& s) { return s.stats.fps > 0.0f; }, h_from);
  ASSERT_TRUE(host_stats);
  auto decoding = reris.viewer().wait_for<ClientEvent::StatsUpdated>(
      [](const auto& s) { return s.stats.fps > 0.0f && s.stats.mbps > 0.0f; }, v_from);
  EXPECT_TRUE(decoding) << "the viewer's statistics never counted a decoded picture";

  // A scripted input sequence reaches the host's injector in order.
  const std::vector<InputEvent> script{
      InputEvent::PointerMove{1000, 2000},
      InputEvent::PointerButton{qk_proto::MouseButton::Left, true},
      InputEvent::PointerButton{qk_proto::MouseButton::Left, false},
      InputEvent::KeyStroke{0x1E, true},
      InputEvent::KeyStroke{0x1E, false},
      InputEvent::KeyStroke{0xE04B, true},
      InputEvent::KeyStroke{0xE04B, false},
      InputEvent::TextInput{0xE9},
      InputEvent::PointerWheel{0, -2},
      InputEvent::PointerButton{qk_proto::MouseButton::Right, true},
      InputEvent::PointerButton{qk_proto::MouseButton::Right, false},
  };
  for (const auto& e : script) reris.viewer().input(e);
  const std::vector<InjectionRecord> expected{
      InjectionRecord::mouse(cap::MOUSEEVENTF_MOVE | cap::MOUSEEVENTF_ABSOLUTE, 0, 1000, 2000),
      InjectionRecord::mouse(cap::MOUSEEVENTF_LEFTDOWN),
      InjectionRecord::mouse(cap::MOUSEEVENTF_LEFTUP),
      InjectionRecord::keyboard(0x1E, cap::KEYEVENTF_SCANCODE),
      InjectionRecord::keyboard(0x1E, cap::KEYEVENTF_SCANCODE | cap::KEYEVENTF_KEYUP),
      InjectionRecord::keyboard(0x4B, cap::KEYEVENTF_SCANCODE | cap::KEYEVENTF_EXTENDEDKEY),
      InjectionRecord::keyboard(0x4B, cap::KEYEVENTF_SCANCODE | cap::KEYEVENTF_EXTENDEDKEY | cap::KEYEVENTF_KEYUP),
      InjectionRecord::keyboard(0xE9, cap::KEYEVENTF_UNICODE),
      InjectionRecord::keyboard(0xE9, cap::KEYEVENTF_UNICODE | cap::KEYEVENTF_KEYUP),
      InjectionRecord::mouse(cap::MOUSEEVENTF_WHEEL, -240),
      InjectionRecord::mouse(cap::MOUSEEVENTF_RIGHTDOWN),
      InjectionRecord::mouse(cap::MOUSEEVENTF_RIGHTUP),
  };
  ASSERT_TRUE(reris.wait_injected(expected.size()));
  const auto injected = reris.injected();
  EXPECT_EQ(std::vector<InjectionRecord>(injected.begin(), injected.begin() + expected.size()), expected);

  // The host's grant reaches the viewer, and so does its withdrawal during the session.
  auto granted = reris.viewer().wait_for<ClientEvent::ControlGranted>();
  ASSERT_TRUE(granted);
  EXPECT_TRUE(granted->second.granted);
  reris.host().send(UiCommand::SetHostOption{0});
  auto withdrawn = reris.viewer().wait_for<ClientEvent::ControlGranted>(
      [](const ClientEvent::ControlGranted& g) { return !g.granted; }, granted->first + 1);
  EXPECT_TRUE(withdrawn) << "the viewer never heard that control was withdrawn";

  // The viewer's user ends it: LocalEnd here, the host's session ends too.
  const std::size_t h_end_from = reris.host().event_count();
  reris.viewer().send(UiCommand::StopSession{0});
  auto ended = reris.viewer().wait_for_end();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->second.reason, SessionEndReason::LocalEnd);
  EXPECT_EQ(ended->second.role, 0) << "the viewer's end names its role";
  EXPECT_EQ(phases_of(reris.viewer()).back(), 5);
  auto host_ended = reris.host().wait_for_end(h_end_from);
  ASSERT_TRUE(host_ended);
  EXPECT_EQ(host_ended->second.role, 1) << "the host's end names its role";
}

// A session its viewer ends is ended, not lost: the host does not keep the PIN for a
// reconnect, however the viewer's last packets and its closing one meet on the host.
TEST(ViewerSessionEndToEnd, SessionsTheViewerEndsAreNeverTakenForLostOnes) {
  qk_runtime::log::ScopedCapture log;
  TwoReris reris;
  reris.start_host();
  reris.start_viewer();
  std::string pin = reris.host().wait_pin();
  for (int round = 0; round < 6; ++round) {
    const std::size_t v_from = reris.viewer().event_count();
    const std::size_t h_from = reris.host().event_count();
    reris.viewer().send(UiCommand::Connect{pin});
    auto asked = reris.host().wait_for<ClientEvent::ConsentRequested>({}, h_from);
    ASSERT_TRUE(asked) << "round " << round;
    reris.host().send(UiCommand::AnswerConsent{true, true, asked->second.request.request_number});
    ASSERT_TRUE(reris.viewer().wait_for_phase(3, v_from)) << "round " << round;
    ASSERT_TRUE(reris.viewer().wait_frames(2, reris.viewer().frames())) << "round " << round;
    reris.viewer().send(UiCommand::StopSession{0});
    ASSERT_TRUE(reris.viewer().wait_for_end(v_from)) << "round " << round;
    auto host_ended = reris.host().wait_for_end(h_from);
    ASSERT_TRUE(host_ended) << "round " << round;
    // An ended session's PIN is used up; a lost one's would be kept for its viewer.
    auto rotated = reris.host().wait_for<ClientEvent::PinChanged>({}, host_ended->first);
    EXPECT_FALSE(log->find("session lost; PIN kept for the viewer's reconnect")) << "round " << round;
    ASSERT_TRUE(rotated) << "round " << round << ": the host kept the PIN as for a lost session";
    const auto next = qk_crypto::normalize_pin(rotated->second.pin);
    ASSERT_TRUE(next);
    pin = std::string(next->digits());
  }
}

#if defined(QK_HAVE_X11)
TEST(ViewerSessionEndToEnd, RectangleDrawnOnTheHostsScreenIsFoundInTheDecodedPicture) {
  Xvfb screen(1280, 720);
  if (screen.display().empty()) GTEST_SKIP() << "Xvfb did not start";
  ScopedEnv display("DISPLAY", screen.display());
  DrawnRectangle rectangle(screen.display(), 400, 300, 300, 200, 0x20c040);
  ASSERT_TRUE(rectangle.ok());
  TwoReris reris;
  HostSetup host;
  host.synthetic = false;
  reris.start_host(std::move(host));
  reris.start_viewer();
  reris.connect_and_allow();
  auto live = reris.viewer().wait_for_phase(3);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->second.resolution, std::make_optional(std::make_pair(1280u, 720u)));
  auto frame = reris.viewer().wait_frames(2);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->width, 1280u);
  const BoxMatch found = find_box(*frame, 0x20, 0xc0, 0x40);
  EXPECT_GE(found.pixels, std::size_t(300 * 200 * 9 / 10));
  EXPECT_LE(found.pixels, std::size_t(300 * 200 * 11 / 10));
  EXPECT_NEAR(double(found.min_x), 400.0, 3.0);
  EXPECT_NEAR(double(found.min_y), 300.0, 3.0);
  EXPECT_NEAR(double(found.width()), 300.0, 4.0);
  EXPECT_NEAR(double(found.height()), 200.0, 4.0);
}
#endif

// ---- the relay path ----------------------------------------------------------------

TEST(ViewerSessionEndToEnd, RelayOnlySessionStreamsThroughTheRelayAndTerminateSessionEndsItOnBothSides) {
  qk_runtime::log::ScopedCapture log;
  TwoReris reris;
  reris.start_host();
  reris.start_viewer(ViewerSetup::relay());
  reris.connect_and_allow();
  expect_live_session(reris);
  if (auto line = log->find("connected to host (mutual TLS verified)", VIEWER_TARGET)) {
    EXPECT_EQ(line->raw_field("path"), std::make_optional<std::string>("relay"));
  } else {
    ADD_FAILURE() << "no connected line";
  }
  // Relay-only: no dial, so no word of a failed hole punch.
  EXPECT_FALSE(log->find("direct hole punch failed; trying the relay"));
  ASSERT_TRUE(reris.viewer().wait_for_stats(2, reris.viewer().event_count()));
  EXPECT_GT(reris.relay().forwarded_count(), 50u);

  // The homebase ends the session at the host: the host ends it, the viewer sees PeerEnded.
  const auto rendezvous = reris.homebase().rendezvous();
  ASSERT_FALSE(rendezvous.empty());
  const std::size_t h_from = reris.host().event_count();
  auto answer = reris.homebase().terminate_session(qk_proto::ReriId{HOST_RERI}, rendezvous.back().session_id);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is<qk_proto::HomebaseMessage::Ack>());
  ASSERT_TRUE(reris.host().wait_for_end(h_from));
  auto ended = reris.viewer().wait_for_end();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->second.reason, SessionEndReason::PeerEnded) << "expected PeerEnded";
  // No reconnection was tried.
  for (auto phase : phases_of(reris.viewer())) EXPECT_NE(phase, 4);
}

TEST(ViewerSessionEndToEnd, OfferWithoutCandidatesGoesStraightToTheRelay) {
  qk_runtime::log::ScopedCapture log;
  TwoReris reris;
  RendezvousOptions rendezvous;
  rendezvous.relay_addr = "127.0.0.1:" + std::to_string(reris.relay().address().port());
  rendezvous.token_per_session = true;
  rendezvous.offer_candidates = false;
  reris.homebase().set_rendezvous_options(rendezvous);
  reris.start_host();
  reris.start_viewer();
  reris.connect_and_allow();
  ASSERT_TRUE(reris.viewer().wait_for_phase(3));
  ASSERT_TRUE(reris.viewer().wait_frames(3));
  if (auto line = log->find("connected to host (mutual TLS verified)", VIEWER_TARGET)) {
    EXPECT_EQ(line->raw_field("path"), std::make_optional<std::string>("relay"));
  } else {
    ADD_FAILURE() << "no connected line";
  }
  EXPECT_FALSE(log->find("direct hole punch failed; trying the relay"));
  EXPECT_GT(reris.relay().forwarded_count(), 0u);
}

// ---- refusals ------------------------------------------------------------------------

TEST(ViewerSessionEndToEnd, ChangedHostKeyRefusesTheSessionAndKeepsThePinnedKey) {
  qk_runtime::log::ScopedCapture log;
  TwoReris reris;
  // The viewer pinned another key for this host earlier.
  const auto known = reris.viewer_dir() / "known_desks.json";
  const std::string pinned = "{\n  \"" + std::to_string(HOST_RERI) + "\": \"" + std::string(64, 'a') + "\"\n}";
  { std::ofstream(known) << pinned; }
  reris.start_host();
  reris.start_viewer();
  const std::string pin = reris.host().wait_pin();
  reris.viewer().send(UiCommand::Connect{pin});

  auto changed = reris.viewer().wait_for<ClientEvent::PeerKeyChanged>();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->second.reri_id, HOST_ID_TEXT);
  auto error = reris.viewer().wait_for<ClientEvent::ServiceError>({}, changed->first);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->second.msg, "host device key changed — possible impersonation");
  EXPECT_TRUE(error->second.fatal);
  auto ended = reris.viewer().wait_for_end();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->second.reason, SessionEndReason::Error);
  EXPECT_TRUE(wait_log(log, "host device key CHANGED from the pinned value — refusing (possible impersonation)",
                       VIEWER_TARGET));
  // The host never asked its user; the known-desks file is as it was.
  EXPECT_FALSE(reris.host().wait_for<ClientEvent::ConsentRequested>({}, 0, 2s));
  std::ifstream in(known);
  const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(now, pinned);
}

TEST(ViewerSessionEndToEnd, ForgettingAReenrolledHostsPinnedKeyLetsTheViewerInAgain) {
  // The way on that the README gives once the user has checked that the host really was
  // enrolled again: quit, delete that host's one entry from known_desks.json, start again.
  TwoReris reris;
  const auto known = reris.viewer_dir() / "known_desks.json";
  const std::string other_desk = std::string(64, 'b');
  { std::ofstream(known) << "{\n  \"77\": \"" + other_desk + "\"\n}"; }
  const auto read_store = [&] {
    std::ifstream in(known);
    return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  };
  const std::string host_entry = std::to_string(HOST_RERI);

  reris.start_host();
  reris.start_viewer();
  reris.connect_and_allow();
  ASSERT_TRUE(reris.viewer().wait_for_phase(3));
  const auto first_key = read_store().value(host_entry, std::string());
  ASSERT_EQ(first_key.size(), 64u);
  // The session ends and the host registers its next PIN; then both quit.
  const auto session_lookup = reris.homebase().registered_lookup(qk_proto::ReriId{HOST_RERI});
  reris.viewer().send(UiCommand::StopSession{0});
  ASSERT_TRUE(reris.host().wait_for_end());
  const auto first_lookup = reris.homebase().wait_for_registered_lookup(qk_proto::ReriId{HOST_RERI}, session_lookup);
  ASSERT_TRUE(first_lookup);
  reris.stop_viewer();
  reris.stop_host();

  // The host enrols again under its reri id: a new key, refused with the alert.
  reris.reenrol_host();
  reris.start_host();
  reris.start_viewer();
  const std::string pin = reris.host().wait_pin();
  // The PIN is shown before the homebase knows it.
  ASSERT_TRUE(reris.homebase().wait_for_registered_lookup(qk_proto::ReriId{HOST_RERI}, first_lookup));
  reris.viewer().send(UiCommand::Connect{pin});
  auto changed = reris.viewer().wait_for<ClientEvent::PeerKeyChanged>();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->second.reri_id, HOST_ID_TEXT);
  ASSERT_TRUE(reris.viewer().wait_for_end());
  EXPECT_EQ(read_store().value(host_entry, std::string()), first_key);

  // Quit, forget that one entry (every other pin stays), start again.
  reris.stop_viewer();
  auto store = read_store();
  ASSERT_EQ(store.erase(host_entry), 1u);
  { std::ofstream(known) << store.dump(2); }
  reris.start_viewer();
  reris.connect_and_allow();
  ASSERT_TRUE(reris.viewer().wait_for_phase(3));
  const auto now = read_store();
  ASSERT_TRUE(now.is_object());
  EXPECT_EQ(now.size(), 2u);
  EXPECT_EQ(now.value("77", std::string()), other_desk);
  const auto new_key = now.value(host_entry, std::string());
  EXPECT_EQ(new_key.size(), 64u);
  EXPECT_NE(new_key, first_key);
}

TEST(ViewerSessionEndToEnd, AKnownDesksFileBrokenWhileRunningFailsTheConnectNamingItAndIsKept) {
  TwoReris reris;
  reris.start_host();
  reris.start_viewer();
  const std::string pin = reris.host().wait_pin();
  ASSERT_TRUE(reris.homebase().wait_for_registered_lookup(qk_proto::ReriId{HOST_RERI}));
  // Broken after the start check passed (a disk that filled up, an edit gone wrong).
  const auto known = reris.viewer_dir() / "known_desks.json";
  const std::string broken = "{\"77\": \"0a";
  { std::ofstream(known) << broken; }
  reris.viewer().send(UiCommand::Connect{pin});
  auto error = reris.viewer().wait_for<ClientEvent::ServiceError>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->second.msg, "known_desks.json is malformed: not valid JSON");
  ASSERT_TRUE(reris.viewer().wait_for_end());
  EXPECT_FALSE(reris.host().wait_for<ClientEvent::ConsentRequested>({}, 0, 1s));
  std::ifstream in(known);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
}

// Both sides up and the viewer connecting by the host's PIN, until the host's user is
// asked: what the host was asked, or nothing if it was not.
auto connect_until_asked(TwoReris& reris) {
  reris.start_host();
  reris.start_viewer();
  const std::string pin = reris.host().wait_pin();
  reris.viewer().send(UiCommand::Connect{pin});
  return reris.host().wait_for<ClientEvent::ConsentRequested>();
}

TEST(ViewerSessionEndToEnd, DeclinedConsentEndsTheSessionAsDenied) {
  TwoReris reris;
  auto asked = connect_until_asked(reris);
  ASSERT_TRUE(asked);
  reris.host().send(UiCommand::AnswerConsent{false, false, asked->second.request.request_number});
  auto ended = reris.viewer().wait_for_end();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->second.reason, SessionEndReason::Denied);
  EXPECT_EQ(phases_of(reris.viewer()), (std::vector<std::uint8_t>{1, 2, 5}));
  EXPECT_FALSE(reris.viewer().wait_for<ClientEvent::ServiceError>({}, 0, 1ms));
}

// END SESSION while the host's user has not answered yet: the viewer's attempt
// ends at once as its own, and the host's ends too, with its dialog, without
// waiting for an answer that nobody needs any more.
TEST(ViewerSessionEndToEnd, EndingTheAttemptWhileTheHostDecidesEndsItOnBothSides) {
  qk_runtime::log::ScopedCapture log;
  TwoReris reris;
  auto asked = connect_until_asked(reris);
  ASSERT_TRUE(asked);
  reris.viewer().send(UiCommand::StopSession{0});
  auto ended = reris.viewer().wait_for_end();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->second.reason, SessionEndReason::LocalEnd) << "the cancel was not the viewer's own end";
  auto host_ended = reris.host().wait_for_end(asked->first);
  ASSERT_TRUE(host_ended);
  EXPECT_EQ(host_ended->second.role, 1);
  EXPECT_TRUE(wait_log(log, "viewer ended the attempt before the decision", "qk_client_core::host"));
  EXPECT_FALSE(log->find("consent denied (or timed out) — rejecting session"));
  EXPECT_FALSE(reris.viewer().wait_for<ClientEvent::ServiceError>({}, 0, 1ms));
}

// What the viewer's user changes while the host decides holds once the session is live.
TEST(ViewerSessionEndToEnd, InputEnabledWhileTheHostDecidesReachesTheHostOnceLive) {
  TwoReris reris;
  auto asked = connect_until_asked(reris);
  ASSERT_TRUE(asked);
  reris.viewer().send(UiCommand::SetInputEnabled{true});
  reris.host().send(UiCommand::AnswerConsent{true, true, asked->second.request.request_number});
  ASSERT_TRUE(reris.viewer().wait_for_phase(3));
  reris.viewer().input(InputEvent::PointerMove{1000, 2000});
  ASSERT_TRUE(reris.wait_injected(1)) << "the input enabled during the wait was lost";
  EXPECT_EQ(reris.injected().front(),
            InjectionRecord::mouse(cap::MOUSEEVENTF_MOVE | cap::MOUSEEVENTF_ABSOLUTE, 0, 1000, 2000));
}

// A decode thread the system refuses: the session reports it and ends, showing no picture.
TEST(ViewerSessionEndToEnd, ADecodeThreadThatCannotStartEndsTheSessionWithItsError) {
  TwoReris reris;
  reris.start_host();
  ViewerSetup setup;
  setup.session.env.start_decode = [](auto&&...) -> qk_client_core::Result<void> {
    return qk_client_core::fail_msg("Resource temporarily unavailable");
  };
  reris.start_viewer(std::move(setup));
  reris.connect_and_allow();
  auto error = reris.viewer().wait_for<ClientEvent::ServiceError>(
      [](const auto& e) { return e.msg == "spawn decode thread: Resource temporarily unavailable"; });
  ASSERT_TRUE(error);
  ASSERT_TRUE(reris.viewer().wait_for_end());
  EXPECT_EQ(reris.viewer().frames(), 0u);
}

TEST(ViewerSessionEndToEnd, UnansweredConsentEndsTheSessionAsTimedOut) {
  TwoReris reris;
  reris.start_host();
  ViewerSetup setup;
  setup.session.timings.consent_window = std::chrono::seconds(3);  // shorter than the host's own prompt
  reris.start_viewer(std::move(setup));
  const std::string pin = reris.host().wait_pin();
  reris.viewer().send(UiCommand::Connect{pin});
  ASSERT_TRUE(reris.host().wait_for<ClientEvent::ConsentRequested>());
  auto ended = reris.viewer().wait_for_end();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->second.reason, SessionEndReason::Timeout);
  EXPECT_EQ(phases_of(reris.viewer()), (std::vector<std::uint8_t>{1, 2, 5}));
}

// Gives the host the unattended password "correct horse battery" (no code) and
// returns the PIN it shows once it holds the password.
std::string pin_with_unattended_password(TwoReris& reris) {
  reris.host().send(UiCommand::SetUnattendedPassword{cc::SecretText(std::string("correct horse battery"))});
  reris.host().send(UiCommand::SetUnattendedPrefs{"", 4, true, false, true});
  // The password is hashed off the service's thread, then handed to the host; a new PIN,
  // asked for after that and handed over behind it, shows the host holds the password.
  auto stored = reris.host().wait_for<ClientEvent::UnattendedPasswordResult>();
  if (!stored || !stored->second.error.empty()) return {};
  if (!reris.host().wait_for<ClientEvent::PinChanged>()) return {};
  const std::size_t shown = reris.host().event_count();
  reris.host().send(UiCommand::RequestNewPin{});
  auto renewed = reris.host().wait_for<ClientEvent::PinChanged>({}, shown);
  if (!renewed) return {};
  auto normal = qk_crypto::normalize_pin(renewed->second.pin);
  return normal ? std::string(normal->digits()) : std::string{};
}

TEST(ViewerSessionEndToEnd, UnattendedPromptAnsweredWithTheRightPasswordGoesLive) {
  TwoReris reris;
  reris.start_host();
  reris.start_viewer();
  const std::string pin = pin_with_unattended_password(reris);
  ASSERT_FALSE(pin.empty());
  reris.viewer().send(UiCommand::Connect{pin});
  auto prompt = reris.viewer().wait_for<ClientEvent::UnattendedPrompt>();
  ASSERT_TRUE(prompt);
  EXPECT_FALSE(prompt->second.totp_required);
  reris.viewer().send(UiCommand::UnattendedConnect{cc::SecretText(std::string("correct horse battery")), std::nullopt});
  auto live = reris.viewer().wait_for_phase(3);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->second.resolution, std::make_optional(std::make_pair(1280u, 720u)));
  EXPECT_TRUE(reris.host().wait_for<ClientEvent::UnattendedSessionStarted>());
  EXPECT_FALSE(reris.host().wait_for<ClientEvent::ConsentRequested>({}, 0, 1ms));
  ASSERT_TRUE(reris.viewer().wait_frames(3));
}

// The viewer listens to the host while its user is asked for the password: a
// refusal then (here the host's user ends the attempt; the host's own wait running
// out is the same message) ends the attempt at once as declined, long before the
// viewer's own wait would.
TEST(ViewerSessionEndToEnd, AHostRefusalWhileTheUnattendedPromptIsUpEndsTheAttemptThen) {
  TwoReris reris;
  reris.start_host();
  ViewerSetup setup;
  setup.session.timings.consent_window = std::chrono::hours(1);
  reris.start_viewer(std::move(setup));
  const std::string pin = pin_with_unattended_password(reris);
  ASSERT_FALSE(pin.empty());
  reris.viewer().send(UiCommand::Connect{pin});
  ASSERT_TRUE(reris.viewer().wait_for<ClientEvent::UnattendedPrompt>());
  reris.host().send(UiCommand::StopSession{1});
  auto ended = reris.viewer().wait_for_end();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->second.reason, SessionEndReason::Denied);
  EXPECT_EQ(phases_of(reris.viewer()), (std::vector<std::uint8_t>{1, 2, 5}));
}

// ---- a silent homebase -------------------------------------------------------------

TEST(ViewerSessionEndToEnd, HomebaseThatNeverAnswersTheHandshakeFailsTheConnectNamingTheStep) {
  qk_runtime::log::ScopedCapture log;
  TwoReris reris;
  asio::io_context idle;
  asio::ip::udp::socket mute(idle, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  ViewerSetup setup;
  setup.session.timings.homebase_answer = std::chrono::seconds(2);
  setup.homebase = mute.local_endpoint();
  reris.start_viewer(std::move(setup));
  reris.viewer().send(UiCommand::Connect{"12345678"});
  // The user is told that the homebase cannot be reached, and why.
  auto error = reris.viewer().wait_for<ClientEvent::ServiceError>([](const auto& e) {
    return e.msg == "The homebase cannot be reached: the homebase did not answer the QUIC handshake within 2 s";
  });
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->second.fatal);
  auto ended = reris.viewer().wait_for_end();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->second.reason, SessionEndReason::Error);
  auto line = wait_log(log, "viewer session ended with error", "qk_client_core");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->raw_field("error"),
            std::make_optional<std::string>(
                "homebase connection: the homebase did not answer the QUIC handshake within 2 s"));
}

TEST(ViewerSessionEndToEnd, HomebaseThatStopsAnsweringFailsTheConnectNamingTheRequest) {
  TwoReris reris;
  ViewerSetup setup;
  setup.session.timings.homebase_answer = std::chrono::seconds(2);
  reris.start_viewer(std::move(setup));
  ASSERT_FALSE(reris.viewer().wait_pin().empty());  // its own host side is linked
  reris.homebase().set_misbehaviour(Misbehaviour::Silence);
  reris.viewer().send(UiCommand::Connect{"12345678"});
  auto error = reris.viewer().wait_for<ClientEvent::ServiceError>(
      [](const auto& e) { return e.msg.find("did not answer") != std::string::npos; });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->second.msg, "the homebase did not answer GetSalt within 2 s");
  auto ended = reris.viewer().wait_for_end();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->second.reason, SessionEndReason::Error);
  EXPECT_EQ(phases_of(reris.viewer()), (std::vector<std::uint8_t>{5}));
  reris.homebase().set_misbehaviour(Misbehaviour::None);
}

// ---- loss, silence and the ends ----------------------------------------------------

TEST(ViewerSessionEndToEnd, WithheldDatagramsAreRecoveredByKeyframeRequests) {
  qk_runtime::log::ScopedCapture log;
  TwoReris reris;
  HostSetup host;
  host.video.drop_every_nth = 150;
  reris.start_host(std::move(host));
  reris.start_viewer();
  reris.connect_and_allow();
  ASSERT_TRUE(reris.viewer().wait_frames(3));
  // Once in step, every further keyframe request answers a lost datagram (or a
  // decoder that fell behind); pictures keep coming and show the box again. A datagram
  // is withheld once 150 have passed, however many pictures that takes: small pictures
  // of a loaded machine can fit 60 of them in fewer datagrams.
  const std::size_t requests = log->count("viewer requested a keyframe");
  EXPECT_TRUE(wait_log_count(log, "viewer requested a keyframe", requests + 1))
      << "no keyframe request after the first " << requests;
  const std::size_t before = reris.viewer().frames();
  ASSERT_TRUE(reris.viewer().wait_frames(60, before));
  const BoxMatch box = find_box(*reris.viewer().wait_frames(1, reris.viewer().frames()));
  EXPECT_GE(box.pixels, std::size_t(120 * 120 / 2));
}

TEST(ViewerSessionEndToEnd, SilentHostIsReconnectedToAndTheSessionResumes) {
  qk_runtime::log::ScopedCapture log;
  TwoReris reris;
  HostSetup host;
  host.keep_pin = true;
  reris.start_host(std::move(host));
  reris.start_viewer(ViewerSetup::relay());
  reris.connect_and_allow();
  ASSERT_TRUE(reris.viewer().wait_for_phase(3));
  ASSERT_TRUE(reris.viewer().wait_frames(3));

  // Nothing passes between the two any more; the host's user ends its side
  // (its farewell is lost too), so the viewer hears nothing from the host.
  reris.relay().cut_current_pairs();
  const std::size_t h_from = reris.host().event_count();
  reris.host().send(UiCommand::StopSession{1});
  ASSERT_TRUE(reris.host().wait_for_end(h_from));

  // Five to six seconds later the viewer gives the connection up and connects again.
  auto reconnecting = reris.viewer().wait_for_phase(4);
  ASSERT_TRUE(reconnecting) << "no reconnection";
  EXPECT_TRUE(log->contains(qk_runtime::log::Level::Info, VIEWER_TARGET, "host liveness timeout — connection lost"));
  auto asked = reris.host().wait_for<ClientEvent::ConsentRequested>({}, h_from);
  ASSERT_TRUE(asked);
  reris.host().send(UiCommand::AnswerConsent{true, true, asked->second.request.request_number});
  auto resumed = reris.viewer().wait_for_phase(3, reconnecting->first);
  ASSERT_TRUE(resumed) << "the session did not resume";
  const std::size_t frames = reris.viewer().frames();
  ASSERT_TRUE(reris.viewer().wait_frames(3, frames));
  // No second start or establishing state, and the live state came from the resumption.
  EXPECT_EQ(phases_of(reris.viewer()), (std::vector<std::uint8_t>{1, 2, 3, 4, 3}));
  EXPECT_FALSE(reris.viewer().wait_for<ClientEvent::SessionEnded>({}, 0, 1ms));
}

// Content that no compressor shortens, `seed` making each file its own.
std::string file_content(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

std::string sha256_of(const std::string& bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// During a live session a file goes from the viewer to the host and another
// from the host to the viewer; each receiver checks the digest the sender
// offered and keeps the file in its own Downloads folder under the offered
// name, with nothing partial left behind.
TEST(ViewerSessionEndToEnd, AFileSentFromEachSideArrivesInTheOthersDownloadsWithItsDigestChecked) {
  TwoReris reris;
  HostSetup host;
  host.files = true;
  reris.start_host(std::move(host));
  ViewerSetup viewer;
  viewer.files = true;
  reris.start_viewer(std::move(viewer));
  reris.connect_and_allow();
  ASSERT_TRUE(reris.viewer().wait_for_phase(3));
  ASSERT_TRUE(reris.host().wait_for_phase(3));

  TempDir sources("qk-session-files");
  struct Leg {
    const char* name;
    std::string content;
    Core& sender;
    Core& receiver;
    std::filesystem::path downloads;
  };
  Leg legs[] = {
      {"viewer-report.pdf", file_content(3'000'017, 1), reris.viewer(), reris.host(), reris.host_downloads()},
      {"host-report.pdf", file_content(2'500'003, 2), reris.host(), reris.viewer(), reris.viewer_downloads()},
  };
  for (Leg& leg : legs) {
    SCOPED_TRACE(leg.name);
    const auto source = sources.path() / leg.name;
    std::ofstream(source, std::ios::binary) << leg.content;
    const std::size_t sent_from = leg.sender.event_count();
    const std::size_t received_from = leg.receiver.event_count();
    leg.sender.send(UiCommand::SendFiles{source});
    auto received = leg.receiver.wait_for<ClientEvent::TransferFinished>({}, received_from);
    ASSERT_TRUE(received) << "the receiver never finished";
    EXPECT_EQ(received->second.error.value_or("none"), "none");
    auto sent = leg.sender.wait_for<ClientEvent::TransferFinished>({}, sent_from);
    ASSERT_TRUE(sent) << "the sender never finished";
    EXPECT_EQ(sent->second.error.value_or("none"), "none");
    // The receiver reported its progress against the offered size.
    EXPECT_TRUE(leg.receiver.wait_for<ClientEvent::TransferProgress>(
        [&](const auto& p) { return p.total == leg.content.size(); }, received_from, 1ms));

    const auto arrived = leg.downloads / leg.name;
    ASSERT_TRUE(std::filesystem::exists(arrived)) << arrived;
    EXPECT_EQ(std::filesystem::file_size(arrived), leg.content.size());
    EXPECT_TRUE(sha256_of(read_bytes(arrived)) == sha256_of(leg.content)) << "the file differs from what was sent";
    for (const auto& entry : std::filesystem::directory_iterator(leg.downloads))
      EXPECT_EQ(entry.path().filename(), leg.name) << "left behind: " << entry.path();
  }
  // The session is still live after both.
  EXPECT_FALSE(reris.viewer().wait_for<ClientEvent::SessionEnded>({}, 0, 1ms));
  const std::size_t frames = reris.viewer().frames();
  EXPECT_TRUE(reris.viewer().wait_frames(2, frames));
}

}  // namespace
}  // namespace qk_test
