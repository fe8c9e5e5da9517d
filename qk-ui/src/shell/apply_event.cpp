/*
 * Turns each client event into property writes on the main window and the session window, with
 * UiState as the memory between events. Control enters at apply_client_event, which visits the
 * event's variant and either writes directly or calls a helper; role 0 is the outgoing session and
 * any other role the hosted one. Session events meet in update_live_session, which fills or
 * empties the role's slot and then derives the direction, the dashboard rows and the flags from
 * both slots. The end of a session depends on what earlier events left in the state: the peer's
 * label and key, and whether an error banner already gave the reason.
 */
#include "shell/apply_event.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <QColor>
#include <QImage>

#include <qk_runtime/log.h>
#include <qk_runtime/overloaded.h>

#include "shell/settings_push.h"
#include "shell/title.h"

namespace qk_ui::shell {

using qk_client_core::ClientEvent;
using qk_client_core::SessionEndReason;
using qk_client_core::SessionStats;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Phases 1 and 2 read the same to the user. The empty default is not reached from
// apply_session_state, which turns away phase 0 and everything from 5 up before asking for a text.
std::string phase_text(std::uint8_t phase) {
  switch (phase) {
    case 1:
    case 2:
      return "establishing";
    case 3:
      return "live";
    case 4:
      return "reconnecting";
    default:
      return {};
  }
}

std::string resolution_text(const std::optional<std::pair<std::uint32_t, std::uint32_t>>& r) {
  return r ? fmt::format("{}×{}", r->first, r->second) : std::string("—");
}

// The dashboard's live-session rows, the outgoing session first: the live card and END
// SESSION speak of row 0.
QVariantList live_rows(const UiState& st) {
  // Empty slots are skipped, so a hosted session that runs alone becomes row 0. The elapsed time
  // is read from the stored session, so callers must store a new value there before they build the
  // rows.
  QVariantList rows;
  for (int k : {0, 1}) {
    const auto& s = st.sessions[k];
    if (!s) continue;
    QVariantMap row;
    row["direction"] = k == 1 ? QStringLiteral("incoming") : QStringLiteral("outgoing");
    row["elapsed"] = q(s->elapsed);
    row["pin"] = q(st.pin);
    row["phase"] = q(s->phase_text);
    row["peerName"] = q(s->peer_name);
    row["peerId"] = q(s->peer_id_text);
    rows.push_back(row);
  }
  return rows;
}

void hide_banner(UiState& st, MainUi& main) {
  st.banner_visible = false;
  main.set(main_win::banner_visible, false);
}

// One of this reri's connect attempts is over, with or without a session: the dashboard's
// animation for it stops, so the next press starts a new attempt.
void end_connect_attempt(UiState& st, MainUi& main) {
  // A running count gives a new value for each end, so two ends in a row are still two changes. It
  // goes back to 0 at the largest int, because signed overflow is undefined.
  st.connect_attempts_ended =
      st.connect_attempts_ended == std::numeric_limits<int>::max() ? 0 : st.connect_attempts_ended + 1;
  main.set(main_win::connect_attempts_ended, st.connect_attempts_ended);
}

void show_totp_enrolling(UiState& st, MainUi& main, bool enrolling, bool unattended) {
  st.totp_enrolling = enrolling;
  st.totp_unattended = unattended;
  // Whose secret it is goes out before the enrolling flag, so whatever reacts to that flag already
  // finds the right owner. apply_account_status later reads the stored copy to decide whether the
  // account may end the enrolment.
  main.set(main_win::totp_unattended, unattended);
  main.set(main_win::totp_enrolling, enrolling);
}

void apply_session_state(UiState& st, MainUi& main, SessionUi& session, const ClientEvent::SessionState& e) {
  // A phase outside 1 to 4 drops the role's row and flags and nothing more. The window, the
  // latency history and the banner are left to the SessionEnded event, which still finds the
  // peer's label and key because emptying the slot does not touch them.
  if (e.phase == 0 || e.phase >= 5) {
    update_live_session(st, main, e.role, std::nullopt);
    return;
  }
  // Progress of either role's session takes down whatever the banner and the lockout notice said
  // before. The hidden banner also counts later: apply_session_ended stays quiet about an
  // unexpected end only while the banner is still up.
  hide_banner(st, main);
  main.set(main_win::lockout_visible, false);
  // The session window's top bar shows the phase the dashboard's card shows.
  if (e.role == 0) session.set(session_win::reconnecting, e.phase == 4);
  if (e.phase == 3 && e.role == 0) {
    // The window is prepared the first time the outgoing session turns live; after a
    // reconnect or a new resolution only its title, label and resolution change, so the
    // user's panels and choices stay as they were.
    bool first_live = !st.outgoing_shown;
    std::string title = e.peer_name;
    if (e.resolution) title += fmt::format(" — {}×{}", e.resolution->first, e.resolution->second);
    session.set(session_win::session_title, q(title));
    session.set(session_win::session_label, q(fmt::format("{} · session", e.peer_id_text)));
    main.set(main_win::in_session, true);
    // The reset must come before the resolution is written, since it puts a dash there, and before
    // show(), so the window does not open with the last session's values. It also sets
    // outgoing_shown, which makes the next live event skip both steps.
    if (first_live) reset_session_window(st, session, true);
    session.set(session_win::stat_resolution, q(resolution_text(e.resolution)));
    if (first_live) (void)session.show();
    // An event without an id leaves the three peer fields on the main window as they were.
    if (!e.peer_id_text.empty()) {
      main.set(main_win::session_peer_id, q(e.peer_id_text));
      main.set(main_win::session_peer_name, q(e.peer_name.empty() ? e.peer_id_text : e.peer_name));
      main.set(main_win::session_peer_id_decimal, q(e.peer_id_decimal));
    }
  }
  update_live_session(st, main, e.role,
                      LiveSessionDescription{e.peer_name, e.peer_id_text, e.resolution, phase_text(e.phase), e.role});
}

// Every role other than 0 lands on slot 1, so the result can index the two-element arrays whatever
// number an event carries.
int role_index(std::uint8_t role) { return role == 0 ? 0 : 1; }

// The statistics of one role's session. A reri can host and view at once, and each session
// reports its own: its figures go to its own row, to the session window only when it is the
// outgoing session (the one the window shows), and to the live card only when it is the
// card's session, the first row's.
void apply_stats(UiState& st, MainUi& main, SessionUi& session, const SessionStats& s, std::uint8_t role) {
  const int r = role_index(role);
  const QString elapsed = q(elapsed_text(s.duration));
  const QString line = q(stats_line(s));
  // The card follows the first filled slot: with a hosted session alone it is 1, with both it is
  // 0. With neither filled the reporting role takes the card, so figures that arrive before their
  // session does are still shown.
  const int card = st.sessions[0] ? 0 : st.sessions[1] ? 1 : r;
  if (r == card) {
    main.set(main_win::session_elapsed, elapsed);
    main.set(main_win::session_stats_line, line);
  }
  if (r == 0) {
    session.set(session_win::session_elapsed, elapsed);
    session.set(session_win::session_stats_line, line);
    session.set(session_win::stat_latency, q(fmt::format("{:.0f} ms", s.rtt_ms)));
    session.set(session_win::stat_fps, q(fmt::format("{:.0f} fps", s.fps)));
    session.set(session_win::stat_throughput, q(fmt::format("{:.1f} Mb/s", s.mbps)));
    // Loss arrives as a fraction: 0.013 is shown as "1.3 %".
    session.set(session_win::stat_loss, q(fmt::format("{:.1f} %", s.loss * 100.0f)));
    static constexpr const char* QUALITY[5] = {"measuring…", "poor", "fair", "good", "excellent"};
    // The range check guards the table of five: a quality above 4 gives a dash instead of a read
    // past the end.
    session.set(session_win::stat_quality, q(s.quality <= 4 ? QUALITY[s.quality] : "—"));
    session.set(session_win::stat_encode_time, s.encode_ms > 0 ? q(fmt::format("{:.1f} ms", s.encode_ms)) : QString());
    static constexpr const char* CODEC[4] = {"hardware H.264 (encode)", "openh264 on the CPU (encode)",
                                             "openh264 on the CPU (decode)", "—"};
    // Codes from 3 up share the last entry, the dash, so an unknown codec cannot index past the
    // table.
    session.set(session_win::stat_codec, q(CODEC[std::min<std::uint8_t>(s.codec, 3)]));
    session.set(session_win::codec_in_software, s.codec == 1 || s.codec == 2);
  }
  auto& own = st.sessions[r];
  // Stored before either call to live_rows below, which takes the elapsed time from here. Without
  // a session in the slot there is nothing to keep it in.
  if (own) own->elapsed = elapsed.toStdString();
  // The session that is not on the card refreshes its row and stops here. The send queue and the
  // latency chart therefore follow the card's session: while both roles run, the hosted one adds
  // no samples.
  if (r != card) {
    if (own) main.set(main_win::live_sessions, live_rows(st));
    return;
  }

  // From code 2 up this side is decoding or the codec is unknown, so there is no send queue to
  // report and the three fields are cleared.
  if (s.codec >= 2) {
    main.set(main_win::send_queue_text, QString());
    main.set(main_win::send_queue_stalled, false);
    main.set(main_win::send_queue_high, false);
  } else if (std::isinf(s.queue_ms)) {
    // An infinite queue time means that nothing drains. It is caught before the number would be
    // formatted, and it counts as high as well as stalled.
    main.set(main_win::send_queue_text, QStringLiteral("stalled"));
    main.set(main_win::send_queue_stalled, true);
    main.set(main_win::send_queue_high, true);
  } else {
    main.set(main_win::send_queue_text, q(fmt::format("{:.0f}", s.queue_ms)));
    main.set(main_win::send_queue_stalled, false);
    // The limit itself is not high: 50.0 stays normal, 50.1 does not.
    main.set(main_win::send_queue_high, s.queue_ms > 50.0f);
  }

  // A latency sample is filed under its peer's id, which only a stored session can give. The queue
  // fields above do not need one and are already written.
  if (!own) return;
  const std::string key = own->peer_id_text;
  const std::string label = own->peer_name.empty() ? own->peer_id_text : own->peer_name;
  // Role and peer id together identify a series, so hosting and viewing the same peer at once
  // keeps two histories apart.
  auto it = std::find_if(st.latency.begin(), st.latency.end(),
                         [&](const LatencySeries& x) { return x.role == r && x.key == key; });
  LatencySeries* series = nullptr;
  if (it != st.latency.end()) {
    series = &*it;
  } else if (st.latency.size() >= LATENCY_SERIES_MAX) {
    series = &st.latency.back();
  } else {
    st.latency.push_back(LatencySeries{key, {}, {}, r});
    series = &st.latency.back();
  }
  series->label = label;
  // The oldest sample leaves before the new one enters, so the series does not grow past its
  // maximum. A negative round trip is stored as 0; a NaN passes through the max and is dealt with
  // in chart_axis and chart_path.
  if (series->samples.size() >= LATENCY_SAMPLES_MAX) series->samples.pop_front();
  series->samples.push_back(std::max(s.rtt_ms, 0.0f));

  // One axis is computed over all series, so their lines share a scale and can be compared. A new
  // extreme in one series moves the others too, which is why every path is built again on each
  // update.
  ChartAxis axis = chart_axis(st.latency);
  static const QColor COLOURS[3] = {QColor(0x56, 0xb4, 0xe9), QColor(0xe6, 0x9f, 0x00), QColor(0x4d, 0xb3, 0x8e)};
  QVariantList chart;
  for (std::size_t k = 0; k < st.latency.size(); ++k) {
    const auto& ser = st.latency[k];
    QVariantMap m;
    m["label"] = q(ser.label);
    m["path"] = q(chart_path(ser, axis));
    m["value"] = q(fmt::format("{:.0f}", ser.samples.empty() ? 0.0f : ser.samples.back()));
    m["color"] = COLOURS[k % 3];
    chart.push_back(m);
  }
  // The large figure is the newest sample of the first series in the list, which need not be the
  // one just extended. The list cannot be empty here, because this call has found or added a
  // series.
  float first_newest = st.latency.front().samples.empty() ? 0.0f : st.latency.front().samples.back();
  main.set(main_win::latency_text, q(fmt::format("{:.0f}", first_newest)));
  main.set(main_win::latency_peak_text, q(fmt::format("{:.0f} ms", axis.high)));
  main.set(main_win::latency_low_text, q(fmt::format("{:.0f} ms", axis.low)));
  main.set(main_win::throughput_text, q(fmt::format("{:.1f} Mbps · {:.0f} fps", s.mbps, s.fps)));
  main.set(main_win::latency_chart, chart);
  main.set(main_win::live_sessions, live_rows(st));
}

// Each role's session ends on its own: an outgoing one takes the session window with it, a
// hosted one leaves a running outgoing session's window, figures and row alone.
void apply_session_ended(UiState& st, MainUi& main, SessionUi& session, SessionEndReason reason, std::uint8_t role) {
  const int r = role_index(role);
  // Label and key are taken out of the state as they are read, so the next session in this role
  // cannot inherit them. The key is needed further down to pick out this session's latency series.
  std::string label = std::exchange(st.peer_label[r], std::string());
  const std::string key = std::exchange(st.peer_key[r], std::string());
  if (label.empty()) label = "The remote reri";
  if (r == 0) {
    main.set(main_win::in_session, false);
    (void)session.hide();
    session.show_picture(QImage());
    // Besides blanking the figures this clears outgoing_shown, so the next outgoing session to
    // turn live has its window prepared and shown again.
    reset_session_window(st, session, false);
    // A connect refused because this session ran spoke of it; it is over now.
    if (std::exchange(st.busy_banner, false)) hide_banner(st, main);
    // The attempt the unattended prompt asked for is over: what is typed there now would go
    // nowhere.
    main.set(main_win::unattended_prompt_open, false);
    end_connect_attempt(st, main);
  } else {
    // A consent request belongs to the hosted attempt that asked: once that attempt is
    // over (its viewer left or cancelled), there is nobody left to let in.
    main.set(main_win::consent_open, false);
  }
  // Has to run before the test below: it empties this role's slot, and the test asks whether any
  // session is left.
  update_live_session(st, main, static_cast<std::uint8_t>(r), std::nullopt);
  if (!st.sessions[0] && !st.sessions[1]) {
    st.latency.clear();
    for (const auto& p : {main_win::latency_text, main_win::latency_peak_text, main_win::latency_low_text,
                          main_win::throughput_text, main_win::send_queue_text})
      main.set(p, QString());
    main.set(main_win::send_queue_high, false);
    main.set(main_win::send_queue_stalled, false);
    main.set(main_win::latency_chart, QVariantList());
  } else {
    // Only this session's history goes: the other role's session may have the same peer.
    std::erase_if(st.latency, [&](const LatencySeries& x) { return x.role == r && x.key == key; });
  }
  // Read and cleared ahead of the return for a local end. Left set, it could silence the banner
  // for the unexpected end of a later session.
  const bool error_shown = std::exchange(st.end_error_shown, false);
  // The user ended it here, so there is nothing to announce.
  if (reason == SessionEndReason::LocalEnd) return;
  QK_LOG_INFO("quelmark::state", "session ended",
              {{"reason", qk_runtime::log::Display{std::string(to_string(reason))}}});
  std::string text;
  switch (reason) {
    case SessionEndReason::PeerEnded:
      text = fmt::format("{} disconnected.", label);
      break;
    case SessionEndReason::ConnectionLost:
      text = fmt::format("Connection to {} lost.", label);
      break;
    case SessionEndReason::Denied:
    case SessionEndReason::Timeout:
      // The host's own Deny or its unanswered prompt: nothing to tell the person who gave it.
      if (r == 1) return;
      text = reason == SessionEndReason::Denied ? "The host declined the connection." : "The host didn't respond.";
      break;
    default:
      // The failure's own words (a refused PIN, for one) are on the banner already.
      if (error_shown && st.banner_visible) return;
      // Reached when no fatal error was shown for this session, or when its banner has been hidden
      // since, for instance by a later phase change.
      text = fmt::format("The session with {} ended unexpectedly.", label);
      break;
  }
  show_banner(st, main, q(text));
}

void apply_account_status(UiState& st, MainUi& main, const ClientEvent::AccountStatus& e) {
  bool enrolling = st.totp_enrolling;
  // Written for every status, so one without a message clears the text of the one before.
  main.set(main_win::account_message, e.message ? q(*e.message) : QString());
  if (e.registered) {
    // The answer to an account request: a refused one no longer waits for approval.
    if (!*e.registered) main.set(main_win::account_awaiting_approval, false);
    // An answer to a registration says nothing about being signed in, so that flag and any
    // enrolment are left alone. An accepted request also leaves the waiting flag as it is.
    return;
  }
  auto clear_enrolment = [&] {
    // The name is updated even when the enrolment on show belongs to unattended access; the return
    // below protects just the secret and its flags.
    main.set(main_win::account_name, q(e.username));
    if (st.totp_unattended) return;  // the unattended secret is not the account's to end
    show_totp_enrolling(st, main, false, false);
    main.set(main_win::totp_secret, QString());
    main.set(main_win::totp_uri, QString());
  };
  if (e.signed_in) {
    main.set(main_win::signed_in, true);
    clear_enrolment();
    return;
  }
  main.set(main_win::signed_in, false);
  // The message tells two signed-out states apart. Without one the account is simply signed out,
  // and its enrolment goes with it. With one the enrolment stays open, so the user can read the
  // message and go on, and the name is refreshed only while enrolling.
  if (!e.message) {
    clear_enrolment();
  } else if (enrolling) {
    main.set(main_win::account_name, q(e.username));
  }
}

// The host's user learns of an unattended session as it begins, and with whom: from the tray
// where there is one, else in the main window.
void apply_unattended_session_started(UiState& st, MainUi& main, const ClientEvent::UnattendedSessionStarted& e) {
  QK_LOG_INFO("quelmark::state", "unattended session started", {{"viewer", e.viewer}, {"reri_id", e.reri_id}});
  const std::string text = unattended_notice_text(e.viewer, e.reri_id);
  // An unset callback and one that returns false both lead to the notice in the main window.
  if (st.tray_message && st.tray_message(UNATTENDED_NOTICE_TITLE, text)) return;
  main.set(main_win::unattended_notice_text, q(text));
  main.set(main_win::unattended_notice_visible, true);
}

}  // namespace

std::string unattended_notice_text(const std::string& viewer, const std::string& reri_id) {
  // A viewer "Laptop" with id 12 gives "Laptop (Reri 12)"; without a name it is "Reri 12".
  const std::string who =
      viewer.empty() ? fmt::format("Reri {}", reri_id) : fmt::format("{} (Reri {})", viewer, reri_id);
  return fmt::format("{} connected by unattended access.", who);
}

std::string elapsed_text(std::chrono::nanoseconds duration) {
  // Fractions of a second are cut off and a negative duration counts as zero. Hours are not
  // wrapped into days: 3725 seconds give 01:02:05, and 100 hours give 100:00:00.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  if (secs < 0) secs = 0;
  return fmt::format("{:02}:{:02}:{:02}", secs / 3600, (secs % 3600) / 60, secs % 60);
}

std::string stats_line(const SessionStats& s) {
  std::string line = fmt::format("{:.0f} ms · {:.0f} fps", s.rtt_ms, s.fps);
  if (s.encode_ms > 0) line += fmt::format(" · enc {:.0f} ms", s.encode_ms);
  // The threshold matches the rounding: at half a percent or less the text would read "loss 0%",
  // so it is left out. A loss of 0.012 adds "loss 1%".
  if (s.loss > 0.005f) line += fmt::format(" · loss {:.0f}%", s.loss * 100.0f);
  return line;
}

std::string clipboard_size_text(std::uint32_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  // There is no larger unit: 1536 bytes read "1.5 KB" and a full mebibyte "1024.0 KB".
  return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
}

ChartAxis chart_axis(const std::vector<LatencySeries>& history) {
  float mn = std::numeric_limits<float>::infinity(), mx = 0.0f;
  for (const auto& s : history)
    for (float v : s.samples) {
      // The argument order matters: with the running value first, a NaN sample compares false and
      // leaves both limits as they were.
      mn = std::min(mn, v);
      mx = std::max(mx, v);
    }
  // No usable sample leaves the minimum at infinity. Taking 0 instead gives the axis 0 to 20.
  if (std::isinf(mn)) mn = 0.0f;
  // A quarter of the spread is left free on each side, at least 5 ms. Samples of 40 and 60 give 35
  // to 65. A lone 10 gives 5 to 15, which is under the smallest span of 20, so the top moves to
  // 25.
  float margin = std::max((mx - mn) * 0.25f, 5.0f);
  ChartAxis a;
  a.low = std::max(mn - margin, 0.0f);
  a.high = mx + margin;
  if (a.high - a.low < 20.0f) a.high = a.low + 20.0f;
  return a;
}

std::string chart_path(const LatencySeries& series, ChartAxis axis) {
  std::size_t n = series.samples.size();
  // A line needs two points; with fewer the path is empty.
  if (n < 2) return {};
  const float step = 260.0f / 59.0f;
  // The floor of 1 keeps the division below defined for an axis with no height.
  float span = std::max(axis.high - axis.low, 1.0f);
  std::string path;
  for (std::size_t i = 0; i < n; ++i) {
    // Points are placed from the right: the newest sitting at x = 260 whatever the count, and 60
    // samples filling the full width.
    float x = (260.0f - static_cast<float>(n - 1) * step) + static_cast<float>(i) * step;
    float frac = (series.samples[i] - axis.low) / span;
    frac = std::isnan(frac) ? 0.0f : std::clamp(frac, 0.0f, 1.0f);  // a sample that is no number sits at the bottom
    // The bottom of the axis is y = 60 and the top y = 4, since y grows downwards. On an axis of
    // 35 to 65 the samples 40 and 60 give "M 255.6 50.7 L 260.0 13.3 ".
    float y = 60.0f - frac * 56.0f;
    path += fmt::format("{} {:.1f} {:.1f} ", i == 0 ? 'M' : 'L', x, y);
  }
  return path;
}

QVariantList build_saved_reri_rows(const std::vector<qk_client_core::SavedReriEntry>& entries, std::size_t count) {
  QVariantList rows;
  // The count is an upper limit; a list shorter than it simply ends sooner.
  for (std::size_t i = 0; i < count && i < entries.size(); ++i) {
    QVariantMap m;
    m["reriId"] = q(entries[i].reri_id);
    m["reriIdDecimal"] = q(entries[i].reri_id_decimal);  // what save and forget take
    m["label"] = q(entries[i].label);
    m["status"] = entries[i].last_connected_unix != 0 ? QStringLiteral("saved") : QStringLiteral("never");
    rows.push_back(m);
  }
  return rows;
}

void reset_session_window(UiState& st, SessionUi& w, bool in_session) {
  st.outgoing_shown = in_session;
  // The stored history goes together with the list on the window. Otherwise the next clipboard
  // event, which rebuilds the list from the state, would bring the old session's entries back.
  st.clipboard_history.clear();
  w.set(session_win::open_panel, 0);
  w.set(session_win::control_enabled, true);
  w.set(session_win::keys_panel_open, false);
  w.set(session_win::transfer_progress, 0.0);
  w.set(session_win::transfer_status, QString());
  w.set(session_win::in_session, in_session);
  w.set(session_win::reconnecting, false);
  for (const auto& p :
       {session_win::stat_latency, session_win::stat_fps, session_win::stat_throughput, session_win::stat_loss,
        session_win::stat_resolution, session_win::stat_quality, session_win::stat_codec})
    w.set(p, QStringLiteral("—"));
  w.set(session_win::codec_in_software, false);
  // Empty rather than a dash, the same value apply_stats writes while there is no encode time.
  w.set(session_win::stat_encode_time, QString());
  w.set(session_win::clipboard_history, QVariantList());
  // What the host granted arrives before the window turns live; the end puts it back.
  if (!in_session) w.set(session_win::control_granted, true);
}

void show_banner(UiState& st, MainUi& main, const QString& text) {
  st.banner_visible = true;
  // The text is set before the banner becomes visible, so it does not appear with the previous
  // message.
  main.set(main_win::banner_text, text);
  main.set(main_win::banner_visible, true);
}

void update_live_session(UiState& st, MainUi& main, std::uint8_t role, const std::optional<LiveSessionDescription>& d) {
  const int r = role_index(role);
  // Both freshness tests must read the slot before it is filled below.
  const bool fresh_hosted = r == 1 && d && !st.sessions[r];
  if (d) {
    const bool fresh = !st.sessions[r];
    // A new session starts from zero, not from the figures of the one before.
    st.sessions[r] = RoleSession{d->peer_name, d->peer_id_text, d->phase_text,
                                 fresh ? std::string("00:00:00") : st.sessions[r]->elapsed};
    const std::string label = d->peer_name.empty() ? d->peer_id_text : d->peer_name;
    // An update that carries neither name nor id keeps the label and key recorded earlier, so the
    // closing banner can still name the peer. A new session overwrites them even with empty
    // values, so it cannot pass for the one before.
    if (fresh || !label.empty()) {
      st.peer_label[r] = label;
      st.peer_key[r] = d->peer_id_text;
    }
  } else {
    st.sessions[r].reset();
  }
  // A hosted session's control right is its own: the next one starts without it.
  if (r == 1 && (!d || fresh_hosted)) st.hosted_control = false;
  st.session_direction = st.sessions[0]   ? static_cast<std::uint8_t>(DirectionOutgoing)
                         : st.sessions[1] ? static_cast<std::uint8_t>(DirectionIncoming)
                                          : static_cast<std::uint8_t>(DirectionNone);
  main.set(main_win::live_sessions, live_rows(st));
  // Comes last because the flags are computed from the slots and from hosted_control, both of
  // which may have changed above.
  write_session_flags(st, main);
}

void write_session_flags(UiState& st, MainUi& main) {
  const bool any = st.sessions[0] || st.sessions[1];
  // The incoming flag means that the hosted session may control this side, not merely that one
  // exists: a hosted session without that right gives incoming 0 and active 1.
  const bool controlled = st.sessions[1] && st.hosted_control;
  SessionFlags f{any ? 0 : 1, controlled ? 1 : 0, st.sessions[0] ? 1 : 0, any ? 1 : 0};
  // An unchanged set is not written again, so repeated session updates do not disturb what is
  // bound to the flags.
  if (st.flags_shown == f) return;
  st.flags_shown = f;
  QVariantMap flags;
  flags["idle"] = f.idle;
  flags["incoming"] = f.incoming;
  flags["outgoing"] = f.outgoing;
  flags["active"] = f.active;
  main.set(main_win::session_flags, flags);
}

namespace {

void apply_consent_requested(UiState& st, MainUi& main, const qk_client_core::ConsentRequest& request) {
  ConsentShown shown{request.viewer_name, request.reri_id, request.fingerprint, request.first_contact};
  // Kept up to date even when the same viewer asks again with the same details, in which case the
  // comparison below skips rewriting the map.
  st.consent_request_number = request.request_number;
  if (st.consent != shown) {
    st.consent = shown;
    QVariantMap req;
    req["viewerName"] = q(shown.viewer_name);
    req["reriId"] = q(shown.reri_id);
    req["fingerprint"] = q(shown.fingerprint);
    req["firstContact"] = shown.first_contact;
    main.set(main_win::consent_request, req);
  }
  // Brought forward, whatever covers it, minimised or in the tray.
  main.set_minimized(false);
  // A refusal is only logged: the prompt is still opened below, ready for when the user brings the
  // window up.
  if (!main.show())
    QK_LOG_WARN("quelmark::state", "could not raise the window for a consent request",
                {{"error", "the window system refused"}});
  main.raise();
  main.set(main_win::consent_seconds_left, 30);
  main.set(main_win::consent_open, true);
}

void apply_clipboard_activity(UiState& st, SessionUi& session, const ClientEvent::ClipboardActivity& e) {
  // Newest first, so the entry dropped at the limit is the oldest. An entry holds the direction
  // and a size text, not what was copied.
  st.clipboard_history.push_front(ClipboardEntry{e.sent, clipboard_size_text(e.size)});
  if (st.clipboard_history.size() > CLIPBOARD_HISTORY_MAX) st.clipboard_history.pop_back();
  QVariantList rows;
  for (const auto& c : st.clipboard_history) {
    QVariantMap item;
    item["direction"] = c.sent ? QStringLiteral("sent") : QStringLiteral("received");
    item["size"] = q(c.size_text);
    rows.push_back(item);
  }
  session.set(session_win::clipboard_history, rows);
}

void apply_transfer_progress(SessionUi& session, const ClientEvent::TransferProgress& e) {
  // An unknown total of 0 gives 0 % instead of a division by zero, and more bytes than announced
  // stop at 100 %.
  float ratio = e.total == 0 ? 0.0f : std::min(1.0f, static_cast<float>(e.done) / static_cast<float>(e.total));
  session.set(session_win::transfer_progress, static_cast<double>(ratio));
  session.set(session_win::transfer_status, q(fmt::format("Transferring… {:.0f}%", ratio * 100.0f)));
}

void apply_transfer_finished(SessionUi& session, const ClientEvent::TransferFinished& e) {
  if (!e.error) {
    session.set(session_win::transfer_progress, 1.0);
    session.set(session_win::transfer_status, QStringLiteral("Transfer complete"));
  } else {
    session.set(session_win::transfer_progress, 0.0);
    session.set(session_win::transfer_status, q("Transfer failed: " + *e.error));
  }
}

}  // namespace

void apply_client_event(UiState& st, MainUi& main, SessionUi& session, ClientEvent ev) {
  using E = ClientEvent;
  // std::visit does not compile unless every alternative has a handler, so a new event type must
  // be given one here, even an empty one.
  std::visit(qk_runtime::Overloaded{
                 // The enrolment reports the reri id; the card keeps the machine's name, which
                 // the program wrote at start.
                 [&](E::ReriStatus&) {},
                 [&](E::HomebaseOnline& e) {
                   st.homebase_online = e.online;
                   main.set(main_win::homebase_online, e.online);
                 },
                 [&](E::PinChanged& e) {
                   st.pin = e.pin;
                   main.set(main_win::pin, q(e.pin));
                   // The time is taken before the age is refreshed, so the new PIN's age counts
                   // from now and not from the previous PIN.
                   st.pin_shown = st.now();
                   refresh_pin_age(st, main);
                 },
                 [&](E::PinLockout& e) {
                   QK_LOG_WARN("quelmark::state", "PIN lockout — informing operator",
                               {{"attempts", e.attempts}, {"lockout_secs", e.lockout_secs}});
                   main.set(main_win::lockout_attempts, static_cast<int>(e.attempts));
                   main.set(main_win::lockout_seconds,
                            static_cast<int>(std::min<std::uint64_t>(e.lockout_secs, 0x7fffffff)));
                   main.set(main_win::lockout_visible, true);
                 },
                 [&](E::SessionState& e) { apply_session_state(st, main, session, e); },
                 [&](E::ConsentRequested& e) { apply_consent_requested(st, main, e.request); },
                 [&](E::PeerKeyChanged& e) {
                   QK_LOG_WARN("quelmark::state", "peer device key changed — possible impersonation",
                               {{"reri_id", e.reri_id}});
                   main.set(main_win::key_changed_reri_id, q(e.reri_id));
                   main.set(main_win::key_changed_open, true);
                 },
                 [&](E::StatsUpdated& e) { apply_stats(st, main, session, e.stats, e.role); },
                 [&](E::ClipboardActivity& e) { apply_clipboard_activity(st, session, e); },
                 [&](E::TransferProgress& e) { apply_transfer_progress(session, e); },
                 [&](E::TransferFinished& e) { apply_transfer_finished(session, e); },
                 [&](E::SessionEnded& e) { apply_session_ended(st, main, session, e.reason, e.role); },
                 [&](E::ControlGranted& e) {
                   if (e.role == 0) {
                     session.set(session_win::control_granted, e.granted);
                   } else if (st.sessions[1]) {
                     // A grant without a hosted session is dropped; stored, it would have no
                     // session to belong to. update_live_session clears the right again when a
                     // hosted session starts or ends.
                     st.hosted_control = e.granted;
                     write_session_flags(st, main);
                   }
                 },
                 [&](E::AccountStatus& e) { apply_account_status(st, main, e); },
                 [&](E::TotpEnrollmentStarted& e) {
                   main.set(main_win::account_message, QString());
                   show_totp_enrolling(st, main, true, false);
                   main.set(main_win::totp_secret, q(e.secret_b32));
                   main.set(main_win::totp_uri, q(e.otpauth_uri));
                   main.set(main_win::account_open, true);
                 },
                 [&](E::SavedDesks& e) {
                   main.set(main_win::saved_connections, build_saved_reri_rows(e.entries, e.entries.size()));
                   main.set(main_win::machines_preview,
                            build_saved_reri_rows(e.entries, std::min<std::size_t>(e.entries.size(), 5)));
                 },
                 [&](E::TotpEnrollmentShown& e) {
                   // The secret and its URI are in place before the enrolling flag and the account
                   // panel are switched on, so the panel opens with them.
                   main.set(main_win::totp_secret, q(e.secret_b32));
                   main.set(main_win::totp_uri, q(e.otpauth_uri));
                   show_totp_enrolling(st, main, true, true);  // the unattended-access secret, not an account's
                   main.set(main_win::account_open, true);
                 },
                 [&](E::UnattendedSessionStarted& e) { apply_unattended_session_started(st, main, e); },
                 [&](E::UnattendedPrompt& e) {
                   main.set(main_win::unattended_needs_code, e.totp_required);
                   main.set(main_win::unattended_prompt_open, true);
                 },
                 [&](E::ServiceError& e) {
                   QK_LOG_WARN("quelmark::state", "client error", {{"fatal", e.fatal}, {"msg", e.msg}});
                   using Kind = qk_client_core::ServiceErrorKind;
                   // An error without text shows no banner and leaves both notes about the banner
                   // unchanged.
                   if (!e.msg.empty()) {
                     show_banner(st, main, q(e.msg));
                     // Remembered so that the end of the outgoing session can take this banner
                     // down. Any later error with its own text resets the note, so that banner is
                     // not hidden by mistake.
                     st.busy_banner = e.kind == Kind::SessionActive;
                     st.end_error_shown = e.fatal;
                   }
                   // Both kinds finish the connect attempt here, with or without a message, so the
                   // dashboard's animation stops.
                   if (e.kind == Kind::SessionActive || e.kind == Kind::ConnectRefused) end_connect_attempt(st, main);
                 },
                 [&](E::UnattendedPasswordResult& e) { apply_unattended_password_result(main, e.error); },
             },
             ev.value);
}

}  // namespace qk_ui::shell
