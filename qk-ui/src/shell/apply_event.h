// How the client core's events become what the user sees: the single place that turns a
// ClientEvent into window properties, the session window's visibility and banners.
#pragma once

#include <QVariantList>
#include <QVariantMap>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qk_client_core/channels/events.h>

#include "shell/shell_state.h"
#include "shell/ui_window.h"

namespace qk_ui::shell {

void apply_client_event(UiState& st, MainUi& main, SessionUi& session, qk_client_core::ClientEvent ev);

struct LiveSessionDescription {
  std::string peer_name;
  std::string peer_id_text;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;
  std::string phase_text;
  std::uint8_t role = 0;
};
// Sets (or, without a description, clears) the row of the session of `role`.
void update_live_session(UiState& st, MainUi& main, std::uint8_t role, const std::optional<LiveSessionDescription>& d);
// Writes `session-flags` from the sessions and the hosted one's control right, when they changed.
void write_session_flags(UiState& st, MainUi& main);

QVariantList build_saved_reri_rows(const std::vector<qk_client_core::SavedReriEntry>& entries, std::size_t count);
// Back to a fresh session window: panels closed, control on, no statistics or history.
void reset_session_window(UiState& st, SessionUi& session, bool in_session);
void show_banner(UiState& st, MainUi& main, const QString& text);

// Texts, exposed for their tables.
inline constexpr const char* UNATTENDED_NOTICE_TITLE = "Unattended session started";
// Who began an unattended session, as the tray message and the main window's notice say it.
std::string unattended_notice_text(const std::string& viewer, const std::string& reri_id);
std::string elapsed_text(std::chrono::nanoseconds duration);
std::string stats_line(const qk_client_core::SessionStats& s);
std::string clipboard_size_text(std::uint32_t bytes);
// The chart rows and axis for a history (the history itself is not changed).
struct ChartAxis {
  float low = 0;
  float high = 20;
};
ChartAxis chart_axis(const std::vector<LatencySeries>& history);
std::string chart_path(const LatencySeries& series, ChartAxis axis);

}  // namespace qk_ui::shell
