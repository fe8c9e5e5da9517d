// State of the shell that lives on the UI thread and is never shared with another thread,
// and the two senders every handler uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <qk_client_core/commands.h>

namespace qk_ui::shell {

// Which session the end-session actions end.
enum SessionDirection : std::uint8_t {
  DirectionOutgoing = 0,  // this reri views a remote one
  DirectionIncoming = 1,  // this reri hosts the session
  DirectionNone = 2,
};

inline constexpr std::size_t LATENCY_SERIES_MAX = 3;
inline constexpr std::size_t LATENCY_SAMPLES_MAX = 60;

struct LatencySeries {
  std::string key;            // peer id text
  std::string label;          // peer name, or the id text when the name is empty
  std::deque<float> samples;  // oldest first, at most LATENCY_SAMPLES_MAX
};

using SteadyClock = std::chrono::steady_clock;

struct UiState {
  std::uint8_t session_direction = DirectionNone;
  // The number of the consent request the main window shows; its answer carries it.
  std::uint64_t consent_request_number = 0;
  std::optional<SteadyClock::time_point> pin_shown;
  std::vector<LatencySeries> latency;  // at most LATENCY_SERIES_MAX
  // The clock the PIN age is measured on; tests replace it.
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
};

// The command and input senders. Sends never wait; after the client service has stopped
// they are dropped silently.
struct Senders {
  mutable qk_client_core::UiCommandSender commands;
  mutable qk_client_core::InputSender input;

  void send(qk_client_core::UiCommand cmd) const {
    if (commands) (void)commands.try_send(std::move(cmd));
  }
  void send(qk_proto::InputEvent ev) const {
    if (input) (void)input.try_send(ev);
  }
};

}  // namespace qk_ui::shell
