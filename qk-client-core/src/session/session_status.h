// The status record of one running session (host or viewer side) and the
// reducer that folds what happens to the session into it.
//
//   SessionStatus status{.role = HOST_SESSION_ROLE};
//   co_await report_host_session_event(status, SessionStatusEvent::Live{1920, 1080}, events);
//
// `fold_session_status` is pure: it changes the record and returns the
// ClientEvents that tell the user interface, in delivery order. Once a record
// has reached `SessionPhase::Ended` it takes no further change and yields
// nothing, so at most one SessionEnded is ever produced per record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "qk_client_core/channels/events.h"

namespace qk_client_core {

enum class SessionPhase : std::uint8_t {
  New = 0,  // nothing reported yet
  Started = 1,
  Establishing = 2,
  Live = 3,
  Reconnecting = 4,
  Ended = 5,  // final
};

// The role the host side gives its session records.
inline constexpr std::uint8_t HOST_SESSION_ROLE = 1;

using Resolution = std::pair<std::uint32_t, std::uint32_t>;  // width, height

struct SessionStatus {
  std::string peer_name{};     // on the host: the name the homebase announced
  std::string peer_id_text{};  // on the host: the peer's reri id in display form
  std::optional<Resolution> resolution{};
  std::uint8_t role = 0;  // fixed by the owner
  SessionPhase phase = SessionPhase::New;
  std::string peer_id_decimal{};  // the peer's full reri id in decimal
  bool operator==(const SessionStatus&) const = default;
};

// A peer's name as the homebase announced it, fit to be shown and logged:
// "unknown" when it is not UTF-8, its control characters escaped ("a\\nb")
// so that it stays one line.
std::string announced_peer_name(std::string_view raw);

// What happened to a session. In-process only.
struct SessionStatusEvent {
  struct Started {
    std::string peer_name;
    std::string peer_id_text;
    std::optional<Resolution> resolution;
    std::string peer_id_decimal{};
  };
  struct Establishing {};
  struct Authenticated {};
  struct Accepted {};
  struct Live {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  struct Stats {
    SessionStats stats;
  };
  struct Reconnecting {};
  struct Resumed {};
  // LocalEnd or PeerEnded: a streaming session's end (PeerEnded while
  // reconnecting is told as ConnectionLost); Denied: refused or denied before
  // streaming; Timeout: the viewer's wait for consent ran out.
  struct Ended {
    SessionEndReason reason = SessionEndReason::LocalEnd;
  };
  struct Failed {
    std::string message;
  };

  using Value =
      std::variant<Started, Establishing, Authenticated, Accepted, Live, Stats, Reconnecting, Resumed, Ended, Failed>;
  Value value;

  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, SessionStatusEvent>)SessionStatusEvent(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit by design
};

// Applies `event` to `status` and returns the events for the user interface
// (at most three), in the order they must be delivered.
std::vector<ClientEvent> fold_session_status(SessionStatus& status, SessionStatusEvent event);

// The host side's reporter: folds `event` into `status` and sends the
// resulting events one by one, each waiting for room on the bounded channel.
// A closed channel drops the rest silently. The caller keeps exclusive access
// to `status` (and `events`) until the returned awaitable completes.
asio::awaitable<void> report_host_session_event(SessionStatus& status, SessionStatusEvent event,
                                                ClientEventSender& events);

}  // namespace qk_client_core
