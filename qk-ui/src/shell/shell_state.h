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

#include <qk_client_core/channels/commands.h>
#include <qk_client_core/settings/settings_snapshot.h>

namespace qk_ui::shell {

// Which session the end-session actions end.
enum SessionDirection : std::uint8_t {
  DirectionOutgoing = 0,  // this reri views a remote one
  DirectionIncoming = 1,  // this reri hosts the session
  DirectionNone = 2,
};

inline constexpr std::size_t LATENCY_SERIES_MAX = 3;
inline constexpr std::size_t CLIPBOARD_HISTORY_MAX = 12;
inline constexpr std::size_t LATENCY_SAMPLES_MAX = 60;

// One session's latency history. A session is its role's (0 outgoing, 1 incoming) with its
// peer: two desks that view and host each other at once have two, each ending on its own.
struct LatencySeries {
  std::string key;            // peer id text
  std::string label;          // peer name, or the id text when the name is empty
  std::deque<float> samples;  // oldest first, at most LATENCY_SAMPLES_MAX
  int role = 0;
};

using SteadyClock = std::chrono::steady_clock;

// One role's session as the dashboard lists it. A reri can host and view at once; each role
// keeps its own row, and the end of one leaves the other as it is.
struct RoleSession {
  std::string peer_name;
  std::string peer_id_text;
  std::string phase_text;
  std::string elapsed;  // "00:00:00" until the session's statistics say otherwise
};

// The consent request the main window shows.
struct ConsentShown {
  std::string viewer_name;
  std::string reri_id;
  std::string fingerprint;
  bool first_contact = false;
  bool operator==(const ConsentShown&) const = default;
};

struct ClipboardEntry {
  bool sent = false;
  std::string size_text;
};

// The dashboard's session counters. `incoming` is set while another reri controls this one:
// a hosted session that only watches leaves it 0.
struct SessionFlags {
  int idle = 1, incoming = 0, outgoing = 0, active = 0;
  bool operator==(const SessionFlags&) const = default;
};

// What the shell decides by. The windows only show it: the shell writes their properties and
// never reads its own decisions back from them.
// The settings as the settings pages show them, saved or not: loaded from settings.json, then
// changed by each page's callback. Saving writes it; closing the window keeps its tray choices.
using SettingsDraft = qk_client_core::SettingsSnapshot;

struct UiState {
  SettingsDraft settings;
  std::uint8_t session_direction = DirectionNone;
  std::optional<SessionFlags> flags_shown;
  // The session window is prepared for the outgoing session that turned live.
  bool outgoing_shown = false;
  std::string pin;
  std::string pin_entry;  // as last written
  std::optional<ConsentShown> consent;
  std::deque<ClipboardEntry> clipboard_history;  // newest first, at most CLIPBOARD_HISTORY_MAX
  bool totp_enrolling = false;
  // The secret on show is the unattended-access one, not an account's.
  bool totp_unattended = false;
  bool banner_visible = false;
  bool homebase_online = false;
  // The number of the consent request the main window shows; its answer carries it.
  std::uint64_t consent_request_number = 0;
  std::optional<SteadyClock::time_point> pin_shown;
  std::vector<LatencySeries> latency;  // at most LATENCY_SERIES_MAX
  // By role: 0 outgoing, 1 incoming.
  std::optional<RoleSession> sessions[2];
  // The hosted session's viewer controls this reri, as the session last said (it says so once
  // it streams, and again when the right changes); false before that and after its end.
  bool hosted_control = false;
  // The peer's name (or id text) each role's session showed last, for the words at its end.
  std::string peer_label[2];
  std::string peer_key[2];  // its peer id text
  // A fatal service error is on the banner: the failed session's end keeps that text.
  bool end_error_shown = false;
  // The banner shows a connect refused because a session was running: the end clears it.
  bool busy_banner = false;
  // This reri's connect attempts that have ended, as the main window was last told.
  int connect_attempts_ended = 0;
  // The clock the PIN age is measured on; tests replace it.
  std::function<SteadyClock::time_point()> now = [] { return SteadyClock::now(); };
  // Shows a message from the tray icon (title, text); false when it could not. Empty while the
  // desktop has no tray; the main window shows such notices itself then.
  std::function<bool(const std::string& title, const std::string& text)> tray_message;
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
