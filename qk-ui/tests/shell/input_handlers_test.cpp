// The session window's input handlers: pointer, wheel, key translation, key combinations,
// held-input release, and the resize arithmetic.
#include <gtest/gtest.h>

#include "shell/handlers.h"
#include "shell/shell_fixture.h"

namespace qk_ui::shell {
namespace {

using qk_proto::InputEvent;
using testing::button;
using testing::FakeMainWindow;
using testing::FakeSessionWindow;
using testing::key;
using testing::SentCapture;

TEST(ShellInput, PointerMoveIsClampedToTheWireRange) {
  SentCapture cap;
  on_pointer_moved(cap.senders, -5, 70000);
  auto sent = cap.take_input();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], InputEvent(InputEvent::PointerMove{0, 65535}));
}

TEST(ShellInput, WheelPixelsBecomeNotches) {
  struct Case {
    int delta;
    std::int16_t notches;
  };
  for (auto c : {Case{10, 1}, Case{-120, -2}, Case{80, 2}, Case{-10, -1}, Case{53, 1}, Case{2'000'000, 32767},
                 Case{-2'000'000, -32768}, Case{0, 0}})
    EXPECT_EQ(wheel_notches(c.delta), c.notches) << c.delta;

  SentCapture cap;
  on_wheel(cap.senders, 0, 0);
  EXPECT_TRUE(cap.take_input().empty());
  on_wheel(cap.senders, -60, 10);  // horizontal first
  auto sent = cap.take_input();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], InputEvent(InputEvent::PointerWheel{-1, 1}));
}

TEST(ShellInput, KeyTranslationTable) {
  struct Case {
    char32_t ch;
    bool pressed;
    bool ctrl;
    std::vector<InputEvent> expect;
  };
  const std::vector<Case> cases = {
      {0xF70E, true, false, {key(0x57, true)}},    // F11
      {0xF704, true, false, {key(0x3B, true)}},    // F1
      {0xF70D, false, false, {key(0x44, false)}},  // F10 up
      {U'a', true, false, {InputEvent(InputEvent::TextInput{U'a'})}},
      {U'a', false, false, {}},               // text travels on key-down only
      {U'a', true, true, {key(0x1E, true)}},  // with Ctrl: the letter's key
      {U'a', false, true, {key(0x1E, false)}},
      {0x01, true, true, {key(0x1E, true)}},         // the control character Ctrl+A makes
      {0x10, true, false, {key(0x2A, true)}},        // Shift
      {0x16, true, true, {key(0xE01D, true)}},       // right Control
      {0x7F, true, false, {key(0xE053, true)}},      // Delete is a key, not text
      {0xF72D, false, false, {key(0xE051, false)}},  // Page Down
      {0xF710, true, false, {}},                     // F13: no key in the table
      {0x02, true, false, {}},                       // a control character without Ctrl
      {U'é', true, false, {InputEvent(InputEvent::TextInput{U'é'})}},
  };
  for (const auto& c : cases) {
    SentCapture cap;
    HeldInput held;
    on_key_event(held, cap.senders, std::u32string(1, c.ch), c.pressed, c.ctrl);
    EXPECT_EQ(cap.take_input(), c.expect) << std::hex << static_cast<std::uint32_t>(c.ch);
  }
  SentCapture cap;
  HeldInput held;
  on_key_event(held, cap.senders, U"", true, false);
  EXPECT_TRUE(cap.take_input().empty());
}

TEST(ShellInput, LetterPressedWithCtrlIsReleasedAfterCtrlGoesUp) {
  SentCapture cap;
  HeldInput held;
  on_key_event(held, cap.senders, U"\x11", true, true);    // Control down
  on_key_event(held, cap.senders, U"v", true, true);       // V down with Ctrl
  on_key_event(held, cap.senders, U"\x11", false, false);  // Control up first
  on_key_event(held, cap.senders, U"v", false, false);     // then V, Ctrl no longer held
  EXPECT_EQ(cap.take_input(),
            (std::vector<InputEvent>{key(0x1D, true), key(0x2F, true), key(0x1D, false), key(0x2F, false)}));
  EXPECT_TRUE(held.keys.empty());
}

TEST(ShellInput, KeyCombinationsPressInOrderAndReleaseInReverse) {
  SentCapture cap;
  HeldInput held;
  on_send_key_combo(held, cap.senders, 0);
  EXPECT_EQ(cap.take_input(), (std::vector<InputEvent>{key(0x1D, true), key(0x2A, true), key(0x01, true),
                                                       key(0x01, false), key(0x2A, false), key(0x1D, false)}));
  on_send_key_combo(held, cap.senders, 2);
  EXPECT_EQ(cap.take_input(), (std::vector<InputEvent>{key(0xE05B, true), key(0xE05B, false)}));
  for (int bad : {8, -1}) {
    on_send_key_combo(held, cap.senders, bad);
    EXPECT_TRUE(cap.take_input().empty());
  }
  EXPECT_TRUE(held.keys.empty());
}

TEST(ShellInput, TurningInputInactiveReleasesEverythingHeld) {
  SentCapture cap;
  HeldInput held;
  on_key_event(held, cap.senders, U"\x10", true, false);  // Shift down
  on_pointer_button(held, cap.senders, 1, true);
  on_pointer_button(held, cap.senders, 1, true);  // recorded once
  on_pointer_button(held, cap.senders, 7, true);  // out of range: dropped
  (void)cap.take_input();
  on_input_active_changed(held, cap.senders, false);
  EXPECT_EQ(cap.take_input(), (std::vector<InputEvent>{key(0x2A, false), button(1, false)}));
  auto cmds = cap.take_commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].get_if<qk_client_core::UiCommand::SetInputEnabled>()->enabled, false);

  on_input_active_changed(held, cap.senders, true);
  EXPECT_TRUE(cap.take_input().empty());
  EXPECT_EQ(cap.take_commands().size(), 1u);
}

TEST(ShellInput, AnInactiveSessionWindowReleasesEverythingHeldAndKeepsInputOn) {
  SentCapture cap;
  HeldInput held;
  on_key_event(held, cap.senders, U"a", true, true);      // Ctrl+A: the A key is down
  on_key_event(held, cap.senders, U"\x10", true, false);  // Shift
  on_pointer_button(held, cap.senders, 2, true);
  on_pointer_button(held, cap.senders, 0, true);
  (void)cap.take_input();
  on_session_window_inactive(held, cap.senders);
  EXPECT_EQ(cap.take_input(),
            (std::vector<InputEvent>{key(0x1E, false), key(0x2A, false), button(2, false), button(0, false)}));
  EXPECT_TRUE(cap.take_commands().empty());  // no change of the input state
  on_session_window_inactive(held, cap.senders);
  EXPECT_TRUE(cap.take_input().empty());  // nothing is released twice
}

TEST(ShellInput, ResizeKeepsTheMinimumSizeAtTheWindowScale) {
  FakeSessionWindow w;
  w.scale = 1.5;
  w.pos = QPoint(100, 50);
  w.sz = QSize(900, 600);
  on_resize_window(&w, 1, 400, 0);  // left edge: only 180 px fit above round(480 * 1.5) = 720
  EXPECT_EQ(w.pos, QPoint(280, 50));
  EXPECT_EQ(w.sz, QSize(720, 600));

  w.pos = QPoint(0, 0);
  w.sz = QSize(900, 600);
  on_resize_window(&w, 2 | 8, -1000, 10);  // right edge stops at the minimum, bottom grows by 15
  EXPECT_EQ(w.sz, QSize(720, 615));
  EXPECT_EQ(w.pos, QPoint(0, 0));
}

TEST(ShellInput, SessionWindowEndStopsTheOutgoingSessionAndHides) {
  SentCapture cap;
  UiState st;
  st.session_direction = DirectionIncoming;  // a hosted session must not be ended from here
  FakeMainWindow main;
  FakeSessionWindow session;
  on_session_end(st, &main, &session, cap.senders);
  auto cmds = cap.take_commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].get_if<qk_client_core::UiCommand::StopSession>()->direction, 0);
  EXPECT_EQ(session.ops, std::vector<std::string>{"hide"});
}

// The Session entry brings the window forward whether it was hidden, minimised or only
// covered: raised last, once it is shown and restored, and with no session window nothing.
TEST(ShellInput, TheSessionEntryShowsRestoresAndRaisesTheSessionWindow) {
  FakeSessionWindow session;
  on_show_session_window(&session);
  EXPECT_EQ(session.ops, (std::vector<std::string>{"show", "unminimize", "raise"}));
  on_show_session_window(nullptr);
}

}  // namespace
}  // namespace qk_ui::shell
