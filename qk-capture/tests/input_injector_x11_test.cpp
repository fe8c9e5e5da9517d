// Synthetic input through XTest on a private X server: where the pointer lands,
// what a window receives for key records, typed characters and wheel turns,
// and that release records leave nothing held.
#include <gtest/gtest.h>

#if defined(QK_HAVE_X11)

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <eventually.h>
#include <private_x_server.h>
#include <screen_resizer.h>
#include "x11/input_injector_x11.h"
#include "x11/screen_capturer_x11.h"

namespace qk_capture::x11 {
namespace {

using namespace std::chrono_literals;

bool display_is_set() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

InjectionRecord key(std::uint32_t code, bool down) {
  std::uint32_t flags = KEYEVENTF_SCANCODE;
  if (((code >> 8) & 0xFF) == 0xE0) flags |= KEYEVENTF_EXTENDEDKEY;
  if (!down) flags |= KEYEVENTF_KEYUP;
  return InjectionRecord::keyboard(static_cast<std::uint16_t>(code & 0xFF), flags);
}

InjectionRecord move_to(std::int32_t x, std::int32_t y) {
  return InjectionRecord::mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE, 0, x, y);
}

// A second client with a focused window that collects the events it gets.
class TestWindow {
 public:
  TestWindow() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    const Window root = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root, 0, 0, 1280, 720, 0, 0, 0);
    XSelectInput(display_, window_, KeyPressMask | KeyReleaseMask | ButtonPressMask | StructureNotifyMask);
    XMapRaised(display_, window_);
    XSync(display_, False);
    for (XEvent ev;;) {
      XNextEvent(display_, &ev);
      if (ev.type == MapNotify) break;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~TestWindow() {
    if (display_ == nullptr) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  Display* display() const { return display_; }

  // Key presses as (keycode, keysym) and button presses, until `enough` holds or 3 s pass.
  struct Seen {
    std::string text;                // Latin-1 text of the key presses
    std::vector<KeySym> keysyms;     // of each key press
    std::vector<unsigned> keycodes;  // of each key press
    std::vector<unsigned> buttons;   // of each button press
  };
  template <class Pred>
  Seen collect(Pred enough) {
    (void)qk_test::eventually_blocking(
        [&] {
          while (!enough(seen_) && XPending(display_) > 0) take_event();
          return enough(seen_);
        },
        3s, 5ms);
    return seen_;
  }

 private:
  void take_event() {
    XEvent ev;
    XNextEvent(display_, &ev);
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
    } else if (ev.type == KeyPress) {
      char buf[8] = {};
      KeySym sym = NoSymbol;
      const int n = XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      seen_.text.append(buf, static_cast<std::size_t>(std::max(n, 0)));
      seen_.keysyms.push_back(sym);
      seen_.keycodes.push_back(ev.xkey.keycode);
    } else if (ev.type == ButtonPress) {
      seen_.buttons.push_back(ev.xbutton.button);
    }
  }

  Display* display_;
  Window window_ = 0;
  Seen seen_;
};

class InjectorX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_is_set()) GTEST_SKIP() << "DISPLAY is not set";
    server_ = std::make_unique<qk_test::PrivateXServer>();
    injector_ = InputInjectorX11::open();
    ASSERT_NE(injector_, nullptr) << "no XTest on the display";
  }
  void TearDown() override {
    injector_.reset();
    server_.reset();
  }

  template <class... R>
  std::size_t inject(R... records) {
    const std::vector<InjectionRecord> batch{records...};
    return injector_->inject(batch);
  }

  static std::pair<int, int> pointer(Display* d, unsigned* mask = nullptr) {
    Window root_ret = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned m = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &m);
    if (mask != nullptr) *mask = m;
    return {rx, ry};
  }
  static bool key_down(Display* d, unsigned keycode) {
    char keys[32] = {};
    XQueryKeymap(d, keys);
    return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
  }
  static bool any_key_down(Display* d) {
    char keys[32] = {};
    XQueryKeymap(d, keys);
    return std::any_of(std::begin(keys), std::end(keys), [](char c) { return c != 0; });
  }

  std::unique_ptr<qk_test::PrivateXServer> server_;
  std::unique_ptr<InputInjectorX11> injector_;
};

TEST(ScanCodes, SetOneCodesBecomeEvdevKeycodes) {
  EXPECT_EQ(keycode_for_scan(0x01), 9u);      // Escape
  EXPECT_EQ(keycode_for_scan(0x1E), 38u);     // A
  EXPECT_EQ(keycode_for_scan(0x58), 96u);     // F12
  EXPECT_EQ(keycode_for_scan(0xE01D), 105u);  // right Control
  EXPECT_EQ(keycode_for_scan(0xE04B), 113u);  // Left
  EXPECT_EQ(keycode_for_scan(0xE05B), 133u);  // left Windows
  EXPECT_FALSE(keycode_for_scan(0x00));
  EXPECT_FALSE(keycode_for_scan(0x59));
  EXPECT_FALSE(keycode_for_scan(0xE001));
}

// A lost X server ends the injection, not the program (this test): once the server is killed,
// a batch inserts nothing, and so does every later one; dropping the injector is safe, whether
// it has noticed the loss yet or not and with a typed character's keycode still bound; an
// injector of the next server injects again.
TEST(InjectorX11LostDisplay, AKilledServerFailsTheBatchesAndTheProgramGoesOn) {
  if (!display_is_set()) GTEST_SKIP() << "DISPLAY is not set";
  const std::vector<InjectionRecord> typed{InjectionRecord::keyboard(0x20AC, KEYEVENTF_UNICODE),
                                           InjectionRecord::keyboard(0x20AC, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)};
  const std::vector<InjectionRecord> moved{move_to(100, 100)};
  for (const bool batch_after_the_kill : {true, false}) {
    SCOPED_TRACE(batch_after_the_kill ? "a batch after the kill" : "dropped right after the kill");
    qk_test::PrivateXServer server("320x240x24");
    if (!server.is_private()) GTEST_SKIP() << "no private Xvfb";
    auto injector = InputInjectorX11::open();
    ASSERT_NE(injector, nullptr);
    ASSERT_EQ(injector->inject(typed), typed.size());
    server.kill_server();
    if (batch_after_the_kill) {
      EXPECT_EQ(injector->inject(moved), 0u);
      EXPECT_TRUE(injector->lost());
      EXPECT_EQ(injector->inject(moved), 0u);
    }
    injector.reset();
  }
  qk_test::PrivateXServer again("320x240x24");
  auto injector = InputInjectorX11::open();
  ASSERT_NE(injector, nullptr);
  EXPECT_EQ(injector->inject(moved), moved.size());
  EXPECT_FALSE(injector->lost());
}

TEST_F(InjectorX11Test, ThePointerLandsOnTheMappedPixelOfAMonitorAwayFromTheCorner) {
  TestWindow w;
  ASSERT_TRUE(w.ok());
  test::ScreenResizer resizer(w.display());
  if (!resizer.shrink_to(400, 300, 200, 100, true)) GTEST_SKIP() << "the X server cannot move its monitor";
  // The area comes from the capture source, as the host session hands it over.
  auto capturer = ScreenCapturerX11::open();
  ASSERT_TRUE(capturer.has_value());
  const ScreenOrigin origin = (*capturer)->origin();
  ASSERT_EQ(origin, (ScreenOrigin{200, 100}));
  injector_->set_screen_area(ScreenArea{origin.x, origin.y, (*capturer)->width(), (*capturer)->height()});

  const struct {
    std::int32_t x, y;
    int px, py;
  } cases[] = {
      {0, 0, 200, 100},
      {32768, 32768, 400, 250},
      {65535, 65535, 599, 399},
      {16384, 49152, 300, 325},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(inject(move_to(c.x, c.y)), 1u);
    EXPECT_EQ(pointer(w.display()), std::make_pair(c.px, c.py)) << c.x << "," << c.y;
  }
}

TEST_F(InjectorX11Test, KeyRecordsTypeIntoAWindow) {
  TestWindow w;
  ASSERT_TRUE(w.ok());
  // h, i, Shift+1, then Left arrow (extended).
  EXPECT_EQ(inject(key(0x23, true), key(0x23, false)), 2u);
  EXPECT_EQ(inject(key(0x17, true), key(0x17, false)), 2u);
  EXPECT_EQ(inject(key(0x2A, true)), 1u);
  EXPECT_EQ(inject(key(0x02, true), key(0x02, false)), 2u);
  EXPECT_EQ(inject(key(0x2A, false)), 1u);
  EXPECT_EQ(inject(key(0xE04B, true), key(0xE04B, false)), 2u);
  const auto seen = w.collect([](const TestWindow::Seen& s) { return s.keysyms.size() >= 5; });
  EXPECT_EQ(seen.text, "hi!");
  ASSERT_EQ(seen.keysyms.size(), 5u);
  EXPECT_EQ(seen.keysyms[2], static_cast<KeySym>(XK_Shift_L));
  EXPECT_EQ(seen.keysyms[4], static_cast<KeySym>(XK_Left));
}

TEST_F(InjectorX11Test, CharactersAreTypedThroughASpareKeycodeThatIsGivenBack) {
  TestWindow w;
  ASSERT_TRUE(w.ok());
  // é in the Latin-1 range, € beyond it, and 😀 as a surrogate pair, each down then up.
  EXPECT_EQ(inject(InjectionRecord::keyboard(0x00E9, KEYEVENTF_UNICODE),
                   InjectionRecord::keyboard(0x00E9, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)),
            2u);
  EXPECT_EQ(inject(InjectionRecord::keyboard(0x20AC, KEYEVENTF_UNICODE),
                   InjectionRecord::keyboard(0x20AC, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)),
            2u);
  EXPECT_EQ(
      inject(InjectionRecord::keyboard(0xD83D, KEYEVENTF_UNICODE), InjectionRecord::keyboard(0xDE00, KEYEVENTF_UNICODE),
             InjectionRecord::keyboard(0xD83D, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP),
             InjectionRecord::keyboard(0xDE00, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)),
      4u);
  const auto seen = w.collect([](const TestWindow::Seen& s) { return s.keysyms.size() >= 3; });
  ASSERT_EQ(seen.keysyms.size(), 3u);
  EXPECT_EQ(seen.keysyms[0], static_cast<KeySym>(0xE9));
  EXPECT_EQ(seen.keysyms[1], static_cast<KeySym>(0x010020AC));
  EXPECT_EQ(seen.keysyms[2], static_cast<KeySym>(0x0101F600));
  EXPECT_FALSE(any_key_down(w.display()));

  // Once the injector is gone, the borrowed keycodes have no symbols again.
  injector_.reset();
  XSync(w.display(), False);
  for (unsigned kc : seen.keycodes) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(w.display(), static_cast<KeyCode>(kc), 1, &per);
    ASSERT_NE(syms, nullptr);
    for (int i = 0; i < per; ++i) EXPECT_EQ(syms[i], static_cast<KeySym>(NoSymbol)) << "keycode " << kc;
    XFree(syms);
  }
}

TEST_F(InjectorX11Test, WheelDataTurnsIntoClicks) {
  TestWindow w;
  ASSERT_TRUE(w.ok());
  injector_->set_screen_area(ScreenArea{0, 0, 1280, 720});
  ASSERT_EQ(inject(move_to(32768, 32768)), 1u);
  EXPECT_EQ(inject(InjectionRecord::mouse(MOUSEEVENTF_WHEEL, -240)), 1u);  // two notches towards the user
  EXPECT_EQ(inject(InjectionRecord::mouse(MOUSEEVENTF_WHEEL, 120)), 1u);
  EXPECT_EQ(inject(InjectionRecord::mouse(MOUSEEVENTF_HWHEEL, 120), InjectionRecord::mouse(MOUSEEVENTF_HWHEEL, -120)),
            2u);
  const auto seen = w.collect([](const TestWindow::Seen& s) { return s.buttons.size() >= 5; });
  EXPECT_EQ(seen.buttons, (std::vector<unsigned>{5, 5, 4, 7, 6}));
}

TEST_F(InjectorX11Test, ReleaseRecordsLeaveNoKeyOrButtonHeld) {
  TestWindow w;
  ASSERT_TRUE(w.ok());
  Display* d = w.display();
  ASSERT_EQ(inject(key(0x2A, true), key(0xE01D, true), InjectionRecord::mouse(MOUSEEVENTF_LEFTDOWN),
                   InjectionRecord::mouse(MOUSEEVENTF_RIGHTDOWN), InjectionRecord::mouse(MOUSEEVENTF_XDOWN, XBUTTON1)),
            5u);
  unsigned mask = 0;
  pointer(d, &mask);
  EXPECT_TRUE(key_down(d, 50));   // left Shift
  EXPECT_TRUE(key_down(d, 105));  // right Control
  EXPECT_NE(mask & Button1Mask, 0u);
  EXPECT_NE(mask & Button3Mask, 0u);

  // The host's release at the end: key-ups first, then the buttons' up records.
  ASSERT_EQ(inject(key(0x2A, false), key(0xE01D, false), InjectionRecord::mouse(MOUSEEVENTF_LEFTUP),
                   InjectionRecord::mouse(MOUSEEVENTF_RIGHTUP), InjectionRecord::mouse(MOUSEEVENTF_XUP, XBUTTON1)),
            5u);
  pointer(d, &mask);
  EXPECT_FALSE(any_key_down(d));
  EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask), 0u);
}

TEST_F(InjectorX11Test, ABatchCountsUpToTheFirstRecordThatCannotBeInjected) {
  TestWindow w;
  ASSERT_TRUE(w.ok());
  // A scan code without a key stops the batch after the record before it.
  EXPECT_EQ(inject(key(0x1E, true), key(0x7F, true), key(0x1E, false)), 1u);
  EXPECT_EQ(inject(key(0x1E, false)), 1u);
  // Relative moves are not sent by the host and are refused.
  EXPECT_EQ(inject(InjectionRecord::mouse(MOUSEEVENTF_MOVE, 0, 5, 5)), 0u);
  EXPECT_FALSE(any_key_down(w.display()));
}

}  // namespace
}  // namespace qk_capture::x11

#endif  // QK_HAVE_X11
