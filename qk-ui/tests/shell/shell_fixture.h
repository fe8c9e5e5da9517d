// Channels the shell's handlers send on, and helpers to read what they sent.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include <qk_client_core/channels/commands.h>

#include "shell/fake_window.h"
#include "shell/shell_state.h"

namespace qk_ui::shell::testing {

// Gives a test both ends of the command and input channels: a handler sends on the senders, and
// the take calls read back what arrived, in the order it was sent. Reading uses try_recv, so a
// take returns at once with whatever is waiting, possibly nothing, and a second take holds only
// what was sent after the first.
struct SentCapture {
  qk_client_core::UiCommandReceiver commands;
  qk_client_core::InputReceiver input;
  Senders senders;

  SentCapture() {
    auto [ctx, crx] = qk_client_core::ui_command_channel();
    auto [itx, irx] = qk_client_core::input_channel();
    commands = std::move(crx);
    input = std::move(irx);
    // The receiving ends stay in this struct, so the channels are open for as long as the capture
    // lives.
    senders = Senders{std::move(ctx), std::move(itx)};
  }

  std::vector<qk_client_core::UiCommand> take_commands() {
    std::vector<qk_client_core::UiCommand> out;
    while (auto c = commands.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  std::vector<qk_proto::InputEvent> take_input() {
    std::vector<qk_proto::InputEvent> out;
    while (auto e = input.try_recv()) out.push_back(*e);
    return out;
  }
};

inline qk_proto::InputEvent key(std::uint32_t code, bool down) {
  return qk_proto::InputEvent(qk_proto::InputEvent::KeyStroke{code, down});
}
inline qk_proto::InputEvent button(int b, bool down) {
  return qk_proto::InputEvent(qk_proto::InputEvent::PointerButton{static_cast<qk_proto::MouseButton>(b), down});
}

}  // namespace qk_ui::shell::testing
