// The settings pages' groups in force between two reris: unattended access by password and
// by the address list, the clipboard direction, and the file policy, each sent as the shell
// sends it when a page reports a change.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "qk_client_core/settings/config.h"
#include "two_reris.h"

namespace qk_test {
namespace {

using cc::ClientEvent;
using cc::UiCommand;
using qk_proto::ClipboardDirection;

constexpr const char* PASSWORD = "correct horse battery";

UiCommand::SetUnattendedPrefs unattended(std::string whitelist) {
  return UiCommand::SetUnattendedPrefs{std::move(whitelist), 4, true, false, true};
}

// What the viewer was told since `from`: the end's reason and any error, for a failure message.
std::string attempt_story(TwoReris& reris, std::size_t from) {
  std::string story;
  const auto events = reris.viewer().events();
  for (std::size_t i = from; i < events.size(); ++i) {
    if (const auto* end = events[i].get_if<ClientEvent::SessionEnded>()) {
      story += "; ended with reason " + std::string(to_string(end->reason));
    } else if (const auto* error = events[i].get_if<ClientEvent::ServiceError>()) {
      story += "; error: " + error->msg;
    } else if (const auto* state = events[i].get_if<ClientEvent::SessionState>()) {
      story += "; phase " + std::to_string(state->phase);
    }
  }
  return story;
}

// The viewer connects by the host's PIN; true when the host offers the unattended path, false
// when it asks its operator instead (who refuses).
bool offered_unattended(TwoReris& reris) {
  const std::size_t viewer_from = reris.viewer().event_count();
  const std::size_t host_from = reris.host().event_count();
  reris.viewer().send(UiCommand::Connect{reris.host().wait_pin()});
  const auto deadline = std::chrono::steady_clock::now() + EVENT_WAIT;
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reris.viewer().wait_for<ClientEvent::UnattendedPrompt>({}, viewer_from, 20ms)) return true;
    if (auto asked = reris.host().wait_for<ClientEvent::ConsentRequested>({}, host_from, 20ms)) {
      reris.host().send(UiCommand::AnswerConsent{false, false, asked->second.request.request_number});
      EXPECT_TRUE(reris.viewer().wait_for_end(viewer_from));
      return false;
    }
    // An end seen here may still be the last attempt's, told late: the prompt can follow it.
    if (!ended && reris.viewer().wait_for<ClientEvent::SessionEnded>({}, viewer_from, 20ms)) ended = true;
  }
  ADD_FAILURE() << (ended ? "the attempt ended before either prompt" : "neither prompt came")
                << attempt_story(reris, viewer_from);
  return false;
}

// Unattended access on with a password: the viewer gets in through the unattended prompt;
// restricted to an address the viewer does not have, the host asks its operator instead;
// allowed again, the prompt is back.
TEST(SettingsInForce, UnattendedAccessFollowsThePasswordAndTheAddressList) {
  TwoReris reris;
  HostSetup host;
  host.keep_pin = true;
  reris.start_host(std::move(host));
  reris.host().send(UiCommand::SetUnattendedPassword{cc::SecretText(std::string(PASSWORD))});
  // The page shows the password as set only once the service says it is stored.
  auto stored = reris.host().wait_for<ClientEvent::UnattendedPasswordResult>();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->second.error, "");
  reris.host().send(unattended(""));
  reris.start_viewer();

  ASSERT_TRUE(offered_unattended(reris));
  const std::size_t before_live = reris.viewer().event_count();
  reris.viewer().send(UiCommand::UnattendedConnect{cc::SecretText(std::string(PASSWORD)), std::nullopt});
  ASSERT_TRUE(reris.viewer().wait_for_phase(3, before_live));
  EXPECT_TRUE(reris.host().wait_for<ClientEvent::UnattendedSessionStarted>());
  const std::size_t before_end = reris.viewer().event_count();
  reris.viewer().send(UiCommand::StopSession{0});
  ASSERT_TRUE(reris.viewer().wait_for_end(before_end));

  // 192.0.2.7 (a documentation address) is not the viewer's 127.0.0.1.
  reris.host().send(unattended("192.0.2.7"));
  EXPECT_FALSE(offered_unattended(reris)) << "an address outside the list got the unattended path";
  // A list with no valid entry lets nobody in either.
  reris.host().send(unattended("not an address"));
  EXPECT_FALSE(offered_unattended(reris));

  reris.host().send(unattended("127.0.0.1"));
  EXPECT_TRUE(offered_unattended(reris));
}

// A viewer the unattended password admitted has control, on a host just started and after an
// attended session whose operator left control off; that attended session itself was view
// only. Each session's control comes from its own admission, never from an earlier one.
TEST(SettingsInForce, AnUnattendedSessionHasControlAfterARestartAndAfterAViewOnlyAttendedOne) {
  TwoReris reris;
  HostSetup keep;
  keep.keep_pin = true;
  reris.start_host(keep);
  reris.host().send(UiCommand::SetUnattendedPassword{cc::SecretText(std::string(PASSWORD))});
  auto stored = reris.host().wait_for<ClientEvent::UnattendedPasswordResult>();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->second.error, "");
  // The settings page's save: unattended access on, kept for the next start.
  cc::SettingsUpdate on;
  on.unattended_enabled = true;
  ASSERT_TRUE(cc::save_settings(std::move(on)));
  // The first start's PIN is registered (it shows once the homebase has it): a host thread
  // stopped halfway through registering would finish behind the restarted host's back and
  // leave the homebase with a PIN nobody shows.
  ASSERT_EQ(reris.host().wait_pin().size(), 8u);
  // The host desk restarts: a new service and host thread, from the settings alone.
  reris.stop_host();
  reris.start_host(keep);
  reris.start_viewer();
  reris.viewer().send(UiCommand::SetInputEnabled{true});

  // Connects; the grant the live session tells, and whether a key the viewer presses then
  // reaches the host's desktop.
  std::size_t keys_pressed = 0;
  const auto live_session_control = [&](bool unattended, bool answer_control) -> std::optional<bool> {
    const std::size_t viewer_from = reris.viewer().event_count();
    const std::size_t host_from = reris.host().event_count();
    if (unattended) {
      if (!offered_unattended(reris)) return std::nullopt;
      reris.viewer().send(UiCommand::UnattendedConnect{cc::SecretText(std::string(PASSWORD)), std::nullopt});
    } else {
      reris.viewer().send(UiCommand::Connect{reris.host().wait_pin()});
      auto asked = reris.host().wait_for<ClientEvent::ConsentRequested>({}, host_from);
      if (!asked) return std::nullopt;
      reris.host().send(UiCommand::AnswerConsent{true, answer_control, asked->second.request.request_number});
    }
    if (!reris.viewer().wait_for_phase(3, viewer_from)) return std::nullopt;
    auto granted = reris.viewer().wait_for<ClientEvent::ControlGranted>({}, viewer_from);
    if (!granted) return std::nullopt;
    // The host's own windows hear the same right: they say the desk is being controlled only with it.
    auto own = reris.host().wait_for<ClientEvent::ControlGranted>(
        [](const ClientEvent::ControlGranted& g) { return g.role == 1; }, host_from);
    EXPECT_TRUE(own && own->second.granted == granted->second.granted) << "the host's windows were told otherwise";
    if (granted->second.granted) {
      const std::size_t injected = reris.injected().size();
      reris.viewer().input(qk_proto::InputEvent::KeyStroke{0x1E, true});
      reris.viewer().input(qk_proto::InputEvent::KeyStroke{0x1E, false});
      ++keys_pressed;
      EXPECT_TRUE(reris.wait_injected(injected + 2)) << "a granted session's key did not reach the host";
    }
    const std::size_t before_end = reris.viewer().event_count();
    reris.viewer().send(UiCommand::StopSession{0});
    EXPECT_TRUE(reris.viewer().wait_for_end(before_end));
    return granted->second.granted;
  };

  EXPECT_EQ(live_session_control(true, false), std::optional<bool>(true)) << "unattended, after the restart";
  // The viewer's address outside the list: the operator is asked, and leaves control off.
  reris.host().send(unattended("192.0.2.7"));
  EXPECT_EQ(live_session_control(false, false), std::optional<bool>(false)) << "attended, control left off";
  reris.host().send(unattended(""));
  EXPECT_EQ(live_session_control(true, false), std::optional<bool>(true)) << "unattended, after the attended one";
  EXPECT_EQ(keys_pressed, 2u);
}

// The host's clipboard direction decides which way copied text goes.
TEST(SettingsInForce, ClipboardTextFollowsTheHostsDirection) {
  TwoReris reris;
  HostSetup host;
  host.files = true;
  reris.start_host(std::move(host));
  ViewerSetup viewer;
  viewer.files = true;
  reris.start_viewer(std::move(viewer));
  reris.host().send(UiCommand::SetClipboardMode{ClipboardDirection::HostToViewer});
  reris.connect_and_allow();
  ASSERT_TRUE(reris.viewer().wait_for_phase(3));

  reris.host_clipboard().put("copied on the host");
  EXPECT_TRUE(
      eventually_blocking([&] { return reris.viewer_clipboard().text() == "copied on the host"; }, EVENT_WAIT, 20ms));

  // The viewer's copy stays on the viewer: the session's direction, which the host granted,
  // lets nothing go the other way.
  const std::size_t host_from = reris.host().event_count();
  reris.viewer_clipboard().put("copied on the viewer");
  EXPECT_FALSE(
      reris.host().wait_for<ClientEvent::ClipboardActivity>([](const auto& a) { return !a.sent; }, host_from, 1500ms));
  EXPECT_EQ(reris.host_clipboard().text(), "copied on the host");

  // Both ways: the viewer's next copy arrives.
  reris.host().send(UiCommand::SetClipboardMode{ClipboardDirection::Bidirectional});
  reris.viewer_clipboard().put("copied on the viewer again");
  EXPECT_TRUE(eventually_blocking([&] { return reris.host_clipboard().text() == "copied on the viewer again"; },
                                  EVENT_WAIT, 20ms));
}

// A host whose file policy refuses files refuses an offered one; allowing its type lets the
// next one in.
TEST(SettingsInForce, AFileOfferedToAHostThatRefusesFilesIsRefused) {
  TwoReris reris;
  HostSetup host;
  host.files = true;
  reris.start_host(std::move(host));
  ViewerSetup viewer;
  viewer.files = true;
  reris.start_viewer(std::move(viewer));
  cc::FileTransferPolicy refuse;
  refuse.max_bytes = 0;  // the files page's switch turned off
  reris.host().send(UiCommand::SetFilePolicy{refuse});
  reris.connect_and_allow();
  ASSERT_TRUE(reris.viewer().wait_for_phase(3));

  TempDir sources("qk-policy-files");
  const auto source = sources.path() / "report.pdf";
  std::ofstream(source, std::ios::binary) << std::string(10'000, 'x');
  std::size_t from = reris.viewer().event_count();
  reris.viewer().send(UiCommand::SendFiles{source});
  auto refused = reris.viewer().wait_for<ClientEvent::TransferFinished>({}, from);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->second.error.has_value()) << "the host took a file it refuses";
  EXPECT_FALSE(std::filesystem::exists(reris.host_downloads() / "report.pdf"));

  cc::FileTransferPolicy pdf;
  pdf.max_bytes = 104'857'600ull;
  pdf.extensions = {"pdf"};
  reris.host().send(UiCommand::SetFilePolicy{pdf});
  // The new policy reaches the host's session through its command channel; an
  // offer that overtakes it is refused under the old one, so the viewer offers
  // again until the new one is in force.
  std::optional<std::string> error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    from = reris.viewer().event_count();
    reris.viewer().send(UiCommand::SendFiles{source});
    auto sent = reris.viewer().wait_for<ClientEvent::TransferFinished>({}, from);
    ASSERT_TRUE(sent);
    error = sent->second.error;
  } while (error == "the peer rejected the transfer" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(error.value_or("none"), "none");
  EXPECT_TRUE(eventually_blocking([&] { return std::filesystem::exists(reris.host_downloads() / "report.pdf"); },
                                  EVENT_WAIT, 20ms));
}

}  // namespace
}  // namespace qk_test
