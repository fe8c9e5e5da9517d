// Remote control on a real desktop: the viewer's input stream over loopback
// QUIC, injected through XTest into a private X server, and what the viewer
// left held is let go on the desktop when the stream ends or control is
// withdrawn.
#include <gtest/gtest.h>

#if defined(QK_HAVE_X11)

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <memory>

#include <private_x_server.h>
#include <qk_proto/input_event.h>
#include <qk_runtime/select.h>
#include <qk_transport/framing/frame_io.h>

#include "host/streaming/host_input.h"
#include "support/peer_pair.h"

// Last: Xlib's macros (None, CursorShape...) would clash with the project's names.
#include <X11/Xlib.h>

namespace qk_client_core::host {
namespace {

using namespace std::chrono_literals;
using qk_client_core::testing::eventually;
using qk_proto::InputEvent;
using qk_proto::MouseButton;

// gtest's ASSERT macros expand to a plain return, which a coroutine may not contain. This one
// records the failure and leaves with co_return instead.
#define CO_REQUIRE(cond)               \
  if (!(cond)) {                       \
    ADD_FAILURE() << "failed: " #cond; \
    co_return;                         \
  }

// Watches the desktop over an X connection of its own, so it sees what the server holds and not
// what HostInput believes. XOpenDisplay(nullptr) takes the display from DISPLAY and gives null on
// failure; the queries below need d to be non-null.
struct Desktop {
  Display* d = XOpenDisplay(nullptr);
  ~Desktop() {
    if (d != nullptr) XCloseDisplay(d);
  }
  // The keymap holds 256 keycodes, one bit each: keycode 50 is byte 6, bit 2 (50 / 8 and 50 % 8).
  // A keycode of 256 or more would read past the array.
  bool key_down(unsigned keycode) const {
    char keys[32] = {};
    XQueryKeymap(d, keys);
    return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
  }
  bool any_key_down() const {
    char keys[32] = {};
    XQueryKeymap(d, keys);
    return std::any_of(std::begin(keys), std::end(keys), [](char c) { return c != 0; });
  }
  // The pointer mask also carries modifiers such as a held Shift, so it is cut down to the three
  // buttons.
  unsigned buttons() const {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask);
  }
};

// True means the frame was written to the stream, not that the host has handled it, so the test
// goes on to poll the input's stats.
asio::awaitable<bool> send(qk_transport::quic::SendStream& s, InputEvent ev) {
  const qk_proto::Bytes body = qk_proto::encode_input_event(ev);
  auto wrote = co_await qk_transport::framing::write_frame_bytes(s, body);
  co_return wrote.has_value();
}

enum class InputEnding { StreamEnds, ControlWithdrawn };

class HostInputX11Test : public ::testing::TestWithParam<InputEnding> {};

TEST_P(HostInputX11Test, WhatTheViewerHeldIsReleasedOnTheDesktop) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "DISPLAY is not set";
  // Built before the desktop connection and the injector and, as an earlier local, destroyed after
  // them, so both have a server for as long as they live.
  qk_test::PrivateXServer server;
  if (!server.is_private()) GTEST_SKIP() << "no private X server";
  Desktop desktop;
  ASSERT_NE(desktop.d, nullptr);

  qk_runtime::ManualClock clock;
  asio::io_context io;
  qk_client_core::testing::PeerPair peers(io);
  auto allowed = std::make_shared<std::atomic<std::uint8_t>>(1);
  auto input = std::make_shared<HostInput>(qk_capture::open_desktop_injector(), clock);
  bool ended = false;
  EXPECT_TRUE(qk_client_core::testing::run_on(
      io,
      [&]() -> asio::awaitable<void> {
        CO_REQUIRE(co_await peers.connect());
        auto task = qk_runtime::spawn_future(io.get_executor(), run_host_input(peers.host(), allowed, input));
        auto stream = co_await peers.viewer().open_uni();
        CO_REQUIRE(stream.has_value());
        CO_REQUIRE(co_await send(*stream, InputEvent::KeyStroke{0x2A, true}));    // left Shift
        CO_REQUIRE(co_await send(*stream, InputEvent::KeyStroke{0xE038, true}));  // right Alt
        CO_REQUIRE(co_await send(*stream, InputEvent::PointerButton{MouseButton::Left, true}));
        CO_REQUIRE(co_await send(*stream, InputEvent::PointerButton{MouseButton::Middle, true}));
        // Two keys and two buttons make four injections. Looking at the desktop before that count
        // is reached would race with the host's reading.
        CO_REQUIRE(co_await eventually([&] { return input->stats().injected == 4; }));
        // X keycodes here are the kernel's key codes plus 8: left Shift is 42 + 8 = 50, right Alt
        // 100 + 8 = 108.
        EXPECT_TRUE(desktop.key_down(50));
        EXPECT_TRUE(desktop.key_down(108));
        EXPECT_EQ(desktop.buttons(), static_cast<unsigned>(Button1Mask | Button2Mask));

        if (GetParam() == InputEnding::StreamEnds) {
          CO_REQUIRE(stream->finish().has_value());
          CO_REQUIRE(co_await eventually([&] { return task.is_done(); }));
        } else {
          // Control is withdrawn (the session applies the host option) and the viewer goes on.
          allowed->store(0);
          // Permission is taken away before the release, so an event read afterwards cannot press
          // something that nobody lets go.
          input->release_held();
          CO_REQUIRE(co_await send(*stream, InputEvent::KeyStroke{0x1E, true}));
          // Waiting for the view-only drop proves that the host has read the key, so the empty
          // keymap below is not just a key still on its way.
          CO_REQUIRE(co_await eventually([&] { return input->stats().dropped_view_only == 1; }));
        }
        EXPECT_FALSE(desktop.any_key_down());
        EXPECT_EQ(desktop.buttons(), 0u);
        EXPECT_EQ(input->held_keys(), 0u);
        EXPECT_EQ(input->held_buttons(), 0u);
        // After a withdrawal the stream is still open, and closing the connection is what ends the
        // task. After StreamEnds it is already done.
        peers.viewer().close(0, "done");
        CO_REQUIRE(co_await eventually([&] { return task.is_done(); }));
        ended = true;
      }(),
      20s));
  EXPECT_TRUE(ended);
  EXPECT_FALSE(desktop.any_key_down());
}

INSTANTIATE_TEST_SUITE_P(Endings, HostInputX11Test,
                         ::testing::Values(InputEnding::StreamEnds, InputEnding::ControlWithdrawn),
                         [](const ::testing::TestParamInfo<InputEnding>& info) {
                           return std::string(info.param == InputEnding::StreamEnds ? "StreamEnds"
                                                                                    : "ControlWithdrawn");
                         });

}  // namespace
}  // namespace qk_client_core::host

#endif  // QK_HAVE_X11
