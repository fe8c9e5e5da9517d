// The main window's and the settings pages' handlers, and the settings push.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <qk_client_core/settings/config.h>
#include <qk_client_core/settings/settings_snapshot.h>
#include <qk_runtime/log.h>

#include "shell/apply_event.h"
#include "shell/handlers.h"
#include "shell/settings_push.h"
#include "shell/shell_fixture.h"
#include "temp_dir.h"

namespace qk_ui::shell {
namespace {

using qk_client_core::ClientEvent;
using qk_client_core::UiCommand;
using testing::FakeMainWindow;
using testing::FakeSessionWindow;
using testing::SentCapture;

TEST(ShellSettings, GroupCommandsFromTheirPages) {
  // The display page takes frame rate and preset from the draft; the performance page the
  // height cap the display page left there.
  SentCapture cap;
  SettingsDraft draft;
  draft.fps_cap_index = 2;
  draft.perf_preset_index = 3;
  draft.resolution_index = 0;
  on_display_settings(draft, cap.senders, 1, 0);
  draft.resolution_index = 0;
  on_performance_settings(draft, cap.senders, 2, 1);
  auto cmds = cap.take_commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].get_if<UiCommand::SetVideoPrefs>()->prefs, (qk_client_core::VideoPrefs{1080u, 15u, 3}));
  EXPECT_EQ(cmds[1].get_if<UiCommand::SetVideoPrefs>()->prefs, (qk_client_core::VideoPrefs{std::nullopt, 30u, 2}));

  // A short list of file types leaves the rest false.
  on_file_settings(draft, cap.senders, true, 1, QVariantList{true, true, true, true, true});
  cmds = cap.take_commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].get_if<UiCommand::SetFilePolicy>()->policy.extensions.size(), 5u);
  EXPECT_FALSE(cmds[0].get_if<UiCommand::SetFilePolicy>()->policy.allow_all);
}

TEST(ShellSettings, PushSendsTheFourGroupsInOrder) {
  SentCapture cap;
  qk_client_core::SettingsSnapshot snap;
  snap.clipboard_enabled = false;
  snap.unattended_ip_whitelist = "10.0.0.0/8";
  push_setting_groups(cap.senders, snap);
  auto cmds = cap.take_commands();
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0].get_if<UiCommand::SetClipboardMode>()->mode, qk_proto::ClipboardDirection::Off);
  EXPECT_TRUE(cmds[1].is<UiCommand::SetFilePolicy>());
  EXPECT_TRUE(cmds[2].is<UiCommand::SetVideoPrefs>());
  EXPECT_EQ(cmds[3].get_if<UiCommand::SetUnattendedPrefs>()->ip_whitelist, "10.0.0.0/8");
  EXPECT_EQ(cmds[3].get_if<UiCommand::SetUnattendedPrefs>()->idle_lock_index, 4u);
}

TEST(ShellSettings, FirstRunTextEndsWithThePath) {
  EXPECT_EQ(first_run_message("/home/u/.config/Quelmark/settings.json"),
            "Quelmark needs a homebase address before it can connect.\n"
            "Set the QK_HOMEBASE and QK_HOMEBASE_SPKI environment variables, or create/edit:\n"
            "/home/u/.config/Quelmark/settings.json");
}

TEST(ShellMainWindow, PinEntryKeepsEightDigits) {
  UiState st;
  FakeMainWindow main;
  on_pin_edited(st, &main, "12 34-56\u00a078 9");
  EXPECT_EQ(main.str(main_win::pin_entry), "12345678");
  EXPECT_EQ(main.get(main_win::pin_entry_length), 8);
  EXPECT_EQ(main.get(main_win::pin_entry_cells), (QStringList{"1", "2", "3", "4", "5", "6", "7", "8"}));
  on_pin_edited(st, &main, "");
  EXPECT_EQ(main.str(main_win::pin_entry), "");
  EXPECT_EQ(main.get(main_win::pin_entry_cells), QStringList(8, QString()));
  EXPECT_EQ(main.get(main_win::pin_entry_length), 0);
}

TEST(ShellMainWindow, EndSessionFollowsTheMarkedDirection) {
  SentCapture cap;
  UiState st;
  FakeMainWindow main;
  on_end_session(st, &main, cap.senders);
  EXPECT_TRUE(cap.take_commands().empty());  // nothing marked yet

  on_connect(st, &main, cap.senders, "1234");  // sent whatever its length
  EXPECT_EQ(st.session_direction, DirectionOutgoing);
  on_answer_consent(st, &main, cap.senders, false, true);
  EXPECT_EQ(st.session_direction, DirectionOutgoing);  // a refusal marks nothing
  on_answer_consent(st, &main, cap.senders, true, false);
  EXPECT_EQ(st.session_direction, DirectionIncoming);
  on_end_session(st, &main, cap.senders);
  auto cmds = cap.take_commands();
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0].get_if<UiCommand::Connect>()->pin, "1234");
  EXPECT_EQ(cmds[1].get_if<UiCommand::AnswerConsent>()->allow_control, true);
  EXPECT_EQ(cmds[3].get_if<UiCommand::StopSession>()->direction, 1);

  // With the main window gone, connect still sends but marks nothing.
  UiState gone;
  on_connect(gone, nullptr, cap.senders, "12345678");
  EXPECT_EQ(gone.session_direction, DirectionNone);
  EXPECT_EQ(cap.take_commands().size(), 1u);
}

TEST(ShellMainWindow, AConnectDuringAShownSessionLeavesItsDirectionMarked) {
  SentCapture cap;
  UiState st;
  FakeMainWindow main;
  FakeSessionWindow session;
  // An incoming session is live; the user presses CONNECT anyway and the service refuses.
  apply_client_event(
      st, main, session,
      ClientEvent::SessionState{"Viewer", "482 113 907", std::nullopt, /*role*/ 1, /*phase*/ 3, "482113907"});
  ASSERT_EQ(st.session_direction, DirectionIncoming);
  on_connect(st, &main, cap.senders, "12345678");
  EXPECT_EQ(st.session_direction, DirectionIncoming);
  on_open_live_session(st, &main);
  on_end_session(st, &main, cap.senders);
  auto cmds = cap.take_commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].get_if<UiCommand::Connect>()->pin, "12345678");
  EXPECT_EQ(cmds[1].get_if<UiCommand::StopSession>()->direction, DirectionIncoming);

  // Once it has ended, a connect marks the coming session as outgoing again.
  apply_client_event(st, main, session,
                     ClientEvent::SessionEnded{qk_client_core::SessionEndReason::PeerEnded, /*role*/ 1});
  on_connect(st, &main, cap.senders, "12345678");
  EXPECT_EQ(st.session_direction, DirectionOutgoing);
}

// With this reri's homebase link down, a connect says at once that the homebase cannot be
// reached and is still made; what follows replaces the notice: the failure's own words, or
// nothing once a session gets going. Online, the connect shows nothing.
TEST(ShellMainWindow, AConnectWhileOfflineSaysSoAtOnceAndIsStillMade) {
  const std::string failure =
      "The homebase cannot be reached: the homebase did not answer the QUIC handshake within 15 s";
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails);
    SentCapture cap;
    UiState st;
    FakeMainWindow main;
    FakeSessionWindow session;
    apply_client_event(st, main, session, ClientEvent::HomebaseOnline{false});
    on_connect(st, &main, cap.senders, "12345678");
    EXPECT_TRUE(main.get(main_win::banner_visible));
    EXPECT_EQ(main.str(main_win::banner_text), OFFLINE_CONNECT_NOTICE);
    auto cmds = cap.take_commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].get_if<UiCommand::Connect>()->pin, "12345678");
    if (fails) {
      apply_client_event(st, main, session, ClientEvent::ServiceError{failure, true});
      apply_client_event(st, main, session, ClientEvent::SessionEnded{qk_client_core::SessionEndReason::Error, 0});
      EXPECT_EQ(main.str(main_win::banner_text), failure);
      EXPECT_TRUE(main.get(main_win::banner_visible));
    } else {
      apply_client_event(st, main, session,
                         ClientEvent::SessionState{"Studio", "482 113 907", std::nullopt, 0, 1, "482113907"});
      EXPECT_FALSE(main.get(main_win::banner_visible));
    }
  }
  SentCapture cap;
  UiState st;
  FakeMainWindow main;
  FakeSessionWindow session;
  apply_client_event(st, main, session, ClientEvent::HomebaseOnline{true});
  on_connect(st, &main, cap.senders, "12345678");
  EXPECT_FALSE(main.has(main_win::banner_visible));
  EXPECT_EQ(cap.take_commands().size(), 1u);
}

// Every answer, the countdown's refusal included, names the consent request
// the window shows: after a replacement, the newer one.
TEST(ShellMainWindow, ConsentAnswersCarryTheShownRequestNumber) {
  SentCapture cap;
  UiState st;
  FakeMainWindow main;
  FakeSessionWindow session;
  qk_client_core::ConsentRequest first{.viewer_name = "Ana",
                                       .reri_id = "882 145 007",
                                       .fingerprint = std::string(64, 'a'),
                                       .first_contact = true,
                                       .request_number = 41};
  apply_client_event(st, main, session, qk_client_core::ClientEvent::ConsentRequested{first});
  on_answer_consent(st, &main, cap.senders, true, true);
  auto replaced = first;
  replaced.viewer_name = "Bea";
  replaced.request_number = 42;
  apply_client_event(st, main, session, qk_client_core::ClientEvent::ConsentRequested{first});
  apply_client_event(st, main, session, qk_client_core::ClientEvent::ConsentRequested{replaced});
  on_answer_consent(st, &main, cap.senders, false, false);  // Deny, or the countdown
  const auto cmds = cap.take_commands();
  ASSERT_EQ(cmds.size(), 2u);
  const auto* allowed = cmds[0].get_if<UiCommand::AnswerConsent>();
  const auto* denied = cmds[1].get_if<UiCommand::AnswerConsent>();
  ASSERT_TRUE(allowed && denied);
  EXPECT_TRUE(allowed->allow && allowed->allow_control);
  EXPECT_EQ(allowed->request_number, 41u);
  EXPECT_FALSE(denied->allow || denied->allow_control);
  EXPECT_EQ(denied->request_number, 42u);
}

TEST(ShellMainWindow, AccountAndPasswordChecks) {
  SentCapture cap;
  FakeMainWindow main;
  on_create_account(&main, cap.senders, "", "short");
  EXPECT_EQ(main.str(main_win::account_message), "enter a username");
  on_create_account(&main, cap.senders, "ana", "elevenchars");
  EXPECT_EQ(main.str(main_win::account_message), "password must be at least 12 characters");
  EXPECT_TRUE(cap.take_commands().empty());
  on_create_account(&main, cap.senders, " ", "twelve chars");
  EXPECT_EQ(main.str(main_win::account_message), "");
  EXPECT_TRUE(main.get(main_win::account_awaiting_approval));
  EXPECT_EQ(cap.take_commands().size(), 1u);

  // Twelve two-byte characters are twelve characters.
  const std::string twelve = "éééééééééééé";
  on_set_unattended_password(&main, cap.senders, twelve, twelve);
  EXPECT_EQ(main.str(main_win::unattended_password_error), "");
  EXPECT_FALSE(main.get(main_win::unattended_has_password));  // not before the service has stored it
  EXPECT_EQ(cap.take_commands().size(), 1u);

  FakeMainWindow other;
  on_set_unattended_password(&other, cap.senders, "a long enough one", "a long enough two");
  EXPECT_EQ(other.str(main_win::unattended_password_error), "passwords do not match");
  EXPECT_FALSE(other.get(main_win::unattended_has_password));
  on_set_unattended_password(&other, cap.senders, "eleven char", "eleven char");
  EXPECT_EQ(other.str(main_win::unattended_password_error), "password must be at least 12 characters");
  EXPECT_TRUE(cap.take_commands().empty());

  on_unattended_connect(cap.senders, "pw", "");
  on_unattended_connect(cap.senders, "pw", "123456");
  auto cmds = cap.take_commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_FALSE(cmds[0].get_if<UiCommand::UnattendedConnect>()->totp_code.has_value());
  EXPECT_TRUE(cmds[1].get_if<UiCommand::UnattendedConnect>()->totp_code.has_value());

  // Cancel ends the outgoing attempt rather than leaving both sides waiting.
  on_cancel_unattended(cap.senders);
  cmds = cap.take_commands();
  ASSERT_EQ(cmds.size(), 1u);
  ASSERT_NE(cmds[0].get_if<UiCommand::StopSession>(), nullptr);
  EXPECT_EQ(cmds[0].get_if<UiCommand::StopSession>()->direction, DirectionOutgoing);
}

TEST(ShellMainWindow, CopyPinPutsTheDigitsAlone) {
  UiState st;
  FakeMainWindow main;
  FakeSessionWindow session;
  std::string copied;
  auto clip = [&](const std::string& t) -> std::optional<std::string> {
    copied = t;
    return std::nullopt;
  };
  on_copy_pin(st, clip);
  EXPECT_EQ(copied, "");  // no PIN yet: nothing copied
  apply_client_event(st, main, session, qk_client_core::ClientEvent::PinChanged{"4821 0937"});
  // What the window shows is not what is copied: the shell copies the PIN it was given.
  main.set(main_win::pin, QStringLiteral("9999 9999"));
  on_copy_pin(st, clip);
  EXPECT_EQ(copied, "48210937");
}

TEST(ShellMainWindow, MoveRoundsHalfAwayFromZeroAtTheScale) {
  FakeSessionWindow w;
  w.scale = 1.5;
  w.pos = QPoint(10, 10);
  on_move_window(&w, 1.0, -1.0);  // 1.5 rounds to 2, -1.5 to -2
  EXPECT_EQ(w.pos, QPoint(12, 8));
  EXPECT_EQ(round_saturate(std::nan("")), 0);
  EXPECT_EQ(round_saturate(1e12), std::numeric_limits<std::int32_t>::max());
}

class ShellCloseWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::make_unique<qk_test::TempDir>();
    setenv("XDG_CONFIG_HOME", dir_->path().c_str(), 1);
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }
  std::unique_ptr<qk_test::TempDir> dir_;
};

TEST_F(ShellCloseWindow, SavesStateThenHidesOnlyWithATray) {
  FakeMainWindow main;
  SettingsDraft tray_on;
  tray_on.close_to_tray = true;
  main.set(main_win::rail_pinned, true);
  main.sz = QSize(1200, 800);
  main.scale = 2.0;
  EXPECT_FALSE(on_close_window(tray_on, &main, true));  // hidden to the tray
  EXPECT_EQ(main.ops, std::vector<std::string>{"hide"});
  auto snap = qk_client_core::load_settings_snapshot();
  EXPECT_TRUE(snap.window_size_valid);
  EXPECT_EQ(snap.window_w, 600.0f);
  EXPECT_TRUE(snap.rail_pinned);

  // Without a tray icon there would be no way back: the program ends instead.
  FakeMainWindow no_tray;
  EXPECT_TRUE(on_close_window(tray_on, &no_tray, false));
  EXPECT_TRUE(no_tray.ops.empty());

  FakeMainWindow maximised;
  maximised.max = true;
  // The window's own close-to-tray property is not what decides: the draft is.
  maximised.set(main_win::close_to_tray, true);
  SettingsDraft tray_off;
  tray_off.close_to_tray = false;
  EXPECT_TRUE(on_close_window(tray_off, &maximised, true));  // close-to-tray off: quit
  snap = qk_client_core::load_settings_snapshot();
  EXPECT_TRUE(snap.window_maximized);
  EXPECT_EQ(snap.window_w, 900.0f);  // the size stored by the close before is kept when maximised
}

// Save writes the file and clears the unsaved flag only when the write worked; otherwise the
// flag stays and the view is given the reason. Discard reloads the file and forgets the reason.
TEST_F(ShellCloseWindow, SaveClearsTheFlagOnlyWhenTheFileWasWrittenAndSaysWhyNot) {
  FakeMainWindow main;
  SettingsDraft draft;
  SentCapture saved_sent;
  // What the pages report is what is saved, whatever the window's properties hold.
  main.set(main_win::close_to_tray, true);
  on_general_settings(draft, &main, false, true);
  on_unattended_settings(draft, &main, saved_sent.senders, 4, false, false, true, "10.0.0.0/8");
  main.set(main_win::unattended_ip_whitelist, QStringLiteral("192.168.0.0/16"));
  main.set(main_win::settings_dirty, true);
  (void)saved_sent.take_commands();
  on_save_settings(draft, &main, saved_sent.senders);
  EXPECT_FALSE(main.get(main_win::settings_dirty));
  // The unattended group written is the one in force.
  auto saved_cmds = saved_sent.take_commands();
  ASSERT_EQ(saved_cmds.size(), 1u);
  ASSERT_NE(saved_cmds[0].get_if<UiCommand::SetUnattendedPrefs>(), nullptr);
  EXPECT_EQ(saved_cmds[0].get_if<UiCommand::SetUnattendedPrefs>()->ip_whitelist, "10.0.0.0/8");
  EXPECT_EQ(main.str(main_win::settings_save_error), "");
  auto snap = qk_client_core::load_settings_snapshot();
  EXPECT_FALSE(snap.close_to_tray);
  EXPECT_TRUE(snap.start_minimized);
  EXPECT_EQ(snap.unattended_ip_whitelist, "10.0.0.0/8");

  // A settings folder that cannot be made (its parent is a file): nothing is written.
  const std::string blocked = dir_->path().string() + "/not-a-folder";
  std::ofstream(blocked) << "x";
  setenv("XDG_CONFIG_HOME", blocked.c_str(), 1);
  on_general_settings(draft, &main, true, true);
  main.set(main_win::settings_dirty, true);
  on_save_settings(draft, &main, saved_sent.senders);
  EXPECT_TRUE(main.get(main_win::settings_dirty));
  EXPECT_EQ(main.str(main_win::settings_save_error).rfind("The settings could not be saved: ", 0), 0u)
      << main.str(main_win::settings_save_error);
  EXPECT_GT(main.str(main_win::settings_save_error).size(), std::string("The settings could not be saved: ").size());

  // Back in the working folder, a discard puts the stored values back and clears the reason.
  setenv("XDG_CONFIG_HOME", dir_->path().c_str(), 1);
  SentCapture sent;
  on_discard_settings(draft, &main, sent.senders);
  EXPECT_FALSE(draft.close_to_tray) << "the draft is what was stored again";
  EXPECT_FALSE(main.get(main_win::settings_dirty));
  EXPECT_FALSE(main.get(main_win::close_to_tray));
  EXPECT_EQ(main.str(main_win::settings_save_error), "");
  EXPECT_EQ(sent.take_commands().size(), 4u);
}

// The page shows a password as set only once the client service has stored it; a password
// the service could not store leaves what is stored and says why. No password reaches a log.
TEST_F(ShellCloseWindow, UnattendedPasswordFlagFollowsTheServicesAnswer) {
  qk_runtime::log::ScopedCapture logs;
  SentCapture cap;
  FakeMainWindow main;
  main.set(main_win::unattended_has_password, false);
  on_set_unattended_password(&main, cap.senders, "tr0ub4dor&3 horse", "tr0ub4dor&3 horse");
  EXPECT_FALSE(main.get(main_win::unattended_has_password));
  ASSERT_EQ(cap.take_commands().size(), 1u);

  apply_unattended_password_result(main, "writing settings.json: read-only file system");
  EXPECT_FALSE(main.get(main_win::unattended_has_password));
  EXPECT_EQ(main.str(main_win::unattended_password_error),
            "the password could not be stored: writing settings.json: read-only file system");

  on_set_unattended_password(&main, cap.senders, "tr0ub4dor&3 horse", "tr0ub4dor&3 horse");
  EXPECT_EQ(main.str(main_win::unattended_password_error), "");
  apply_unattended_password_result(main, "");
  EXPECT_TRUE(main.get(main_win::unattended_has_password));
  EXPECT_EQ(main.str(main_win::unattended_password_error), "");

  // A later failure does not take back a password stored before.
  qk_client_core::SettingsUpdate stored;
  stored.unattended_password_phc = "$argon2id$v=19$m=65536,t=3,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaA";
  ASSERT_TRUE(qk_client_core::save_settings(std::move(stored)));
  apply_unattended_password_result(main, "hash unattended password: out of memory");
  EXPECT_TRUE(main.get(main_win::unattended_has_password));

  for (const auto& line : logs->lines()) EXPECT_EQ(line.find("tr0ub4dor"), std::string::npos) << line;
}

// An address list with entries that are not understood: the page names them under the field
// (the host skips them), or says that none is valid and nobody gets in, when the list is
// reported, loaded or saved. The list itself goes on as typed.
TEST_F(ShellCloseWindow, AnAddressListWithoutAValidEntryIsFlagged) {
  struct Case {
    const char* text;
    const char* message;
  };
  const char* const NONE = "No address or network here is valid, so no desk can connect this way.";
  const Case cases[] = {
      {"", ""},
      {"  ", ""},
      {"10.0.0.0/8", ""},
      {"10.0.0.0/8, ,::1,", ""},
      {"127.0.0.1, abc", "Not understood: “abc”. Until it is fixed or removed, only the other entries apply."},
      {"junk, 10.1.2.3, 10.0.0.300",
       "Not understood: “junk”, “10.0.0.300”. Until they are fixed or removed, only the other entries apply."},
      {"1.1.1.1, a, b, c, d, e, f, g",
       "Not understood: “a”, “b”, “c”, “d”, “e” and 2 more. Until they are fixed or removed, only the other "
       "entries apply."},
      {"1.1.1.1, abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz",
       "Not understood: “abcdefghijklmnopqrstuvwxyzabcdefghijklm…”. Until it is fixed or removed, only the other "
       "entries apply."},
      {"junk", NONE},
      {"300.1.2.3, nope", NONE},
      {",,", NONE}};
  SentCapture cap;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeMainWindow main;
    SettingsDraft draft;
    on_unattended_settings(draft, &main, cap.senders, 4, true, false, true, c.text);
    EXPECT_EQ(main.str(main_win::unattended_ip_whitelist_error), c.message);
    auto cmds = cap.take_commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].get_if<UiCommand::SetUnattendedPrefs>()->ip_whitelist, c.text);
  }
  FakeMainWindow main;
  SettingsDraft draft;
  draft.unattended_ip_whitelist = "nothing valid";
  on_save_settings(draft, &main, cap.senders);
  EXPECT_FALSE(main.str(main_win::unattended_ip_whitelist_error).empty());
  apply_snapshot_to_ui(main, qk_client_core::load_settings_snapshot());  // the saved list, loaded again
  EXPECT_FALSE(main.str(main_win::unattended_ip_whitelist_error).empty());

  // A list with one entry not understood is saved as typed, and loaded again it still names it.
  draft.unattended_ip_whitelist = "127.0.0.1, abc";
  on_save_settings(draft, &main, cap.senders);
  apply_snapshot_to_ui(main, qk_client_core::load_settings_snapshot());
  EXPECT_EQ(main.str(main_win::unattended_ip_whitelist), "127.0.0.1, abc");
  EXPECT_EQ(main.str(main_win::unattended_ip_whitelist_error),
            "Not understood: “abc”. Until it is fixed or removed, only the other entries apply.");
}

}  // namespace
}  // namespace qk_ui::shell
