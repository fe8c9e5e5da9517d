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
using qk_client_core::SessionStats;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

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

std::string row_peer_label(const QVariantMap& row) {
  std::string name = row.value("peerName").toString().toStdString();
  return name.empty() ? row.value("peerId").toString().toStdString() : name;
}

const char* end_reason_name(std::uint8_t r) {
  switch (r) {
    case 0:
      return "LocalEnd";
    case 1:
      return "PeerEnded";
    case 2:
      return "ConnectionLost";
    case 3:
      return "Denied";
    case 4:
      return "Timeout";
    default:
      return "Error";
  }
}

void apply_session_state(UiState& st, UiWindow& main, UiWindow& session, const ClientEvent::SessionState& e) {
  if (e.phase == 0 || e.phase >= 5) {
    update_live_session(st, main, e.role, std::nullopt);
    return;
  }
  main.set("banner-visible", false);
  main.set("lockout-visible", false);
  if (e.phase == 3 && e.role == 0) {
    // The window is prepared the first time the outgoing session turns live; after a
    // reconnect or a new resolution only its title, label and resolution change, so the
    // user's panels and choices stay as they were.
    bool first_live = !session.flag("in-session");
    std::string title = e.peer_name;
    if (e.resolution) title += fmt::format(" — {}×{}", e.resolution->first, e.resolution->second);
    session.set("session-title", q(title));
    session.set("session-label", q(fmt::format("{} · session", e.peer_id_text)));
    main.set("in-session", true);
    if (first_live) reset_session_window(session, true);
    session.set("stat-resolution", q(resolution_text(e.resolution)));
    if (first_live) (void)session.show();
    if (!e.peer_id_text.empty()) {
      main.set("session-peer-id", q(e.peer_id_text));
      main.set("session-peer-name", q(e.peer_name.empty() ? e.peer_id_text : e.peer_name));
      main.set("session-peer-id-decimal", q(e.peer_id_decimal));
    }
  }
  update_live_session(st, main, e.role,
                      LiveSessionDescription{e.peer_name, e.peer_id_text, e.resolution, phase_text(e.phase), e.role});
}

void apply_stats(UiState& st, UiWindow& main, UiWindow& session, const SessionStats& s) {
  QString elapsed = q(elapsed_text(s.duration));
  QString line = q(stats_line(s));
  main.set("session-elapsed", elapsed);
  main.set("session-stats-line", line);
  session.set("session-elapsed", elapsed);
  session.set("session-stats-line", line);
  session.set("stat-latency", q(fmt::format("{:.0f} ms", s.rtt_ms)));
  session.set("stat-fps", q(fmt::format("{:.0f} fps", s.fps)));
  session.set("stat-throughput", q(fmt::format("{:.1f} Mb/s", s.mbps)));
  session.set("stat-loss", q(fmt::format("{:.1f} %", s.loss * 100.0f)));
  static constexpr const char* QUALITY[5] = {"measuring…", "poor", "fair", "good", "excellent"};
  session.set("stat-quality", q(s.quality <= 4 ? QUALITY[s.quality] : "—"));
  session.set("stat-encode-time", s.encode_ms > 0 ? q(fmt::format("{:.1f} ms", s.encode_ms)) : QString());
  static constexpr const char* CODEC[4] = {"hardware H.264 (encode)", "openh264 on the CPU (encode)",
                                           "openh264 on the CPU (decode)", "—"};
  session.set("stat-codec", q(CODEC[std::min<std::uint8_t>(s.codec, 3)]));
  session.set("codec-in-software", s.codec == 1 || s.codec == 2);

  if (s.codec >= 2) {
    main.set("send-queue-text", QString());
    main.set("send-queue-stalled", false);
    main.set("send-queue-high", false);
  } else if (std::isinf(s.queue_ms)) {
    main.set("send-queue-text", QStringLiteral("stalled"));
    main.set("send-queue-stalled", true);
    main.set("send-queue-high", true);
  } else {
    main.set("send-queue-text", q(fmt::format("{:.0f}", s.queue_ms)));
    main.set("send-queue-stalled", false);
    main.set("send-queue-high", s.queue_ms > 50.0f);
  }

  QVariantList rows = main.get("live-sessions").toList();
  if (rows.isEmpty()) return;
  QVariantMap row = rows.front().toMap();
  std::string key = row.value("peerId").toString().toStdString();
  std::string label = row_peer_label(row);
  auto it = std::find_if(st.latency.begin(), st.latency.end(), [&](const LatencySeries& x) { return x.key == key; });
  LatencySeries* series = nullptr;
  if (it != st.latency.end()) {
    series = &*it;
  } else if (st.latency.size() >= LATENCY_SERIES_MAX) {
    series = &st.latency.back();
  } else {
    st.latency.push_back(LatencySeries{key, {}, {}});
    series = &st.latency.back();
  }
  series->label = label;
  if (series->samples.size() >= LATENCY_SAMPLES_MAX) series->samples.pop_front();
  series->samples.push_back(std::max(s.rtt_ms, 0.0f));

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
  float first_newest = st.latency.front().samples.empty() ? 0.0f : st.latency.front().samples.back();
  main.set("latency-text", q(fmt::format("{:.0f}", first_newest)));
  main.set("latency-peak-text", q(fmt::format("{:.0f} ms", axis.high)));
  main.set("latency-low-text", q(fmt::format("{:.0f} ms", axis.low)));
  main.set("throughput-text", q(fmt::format("{:.1f} Mbps · {:.0f} fps", s.mbps, s.fps)));
  main.set("latency-chart", chart);

  row["elapsed"] = main.get("session-elapsed");
  rows[0] = row;
  main.set("live-sessions", rows);
  if (auto& first = st.sessions[st.sessions[0] ? 0 : 1]) first->elapsed = main.text("session-elapsed").toStdString();
}

int role_index(std::uint8_t role) { return role == 0 ? 0 : 1; }

// Each role's session ends on its own: an outgoing one takes the session window with it, a
// hosted one leaves a running outgoing session's window, figures and row alone.
void apply_session_ended(UiState& st, UiWindow& main, UiWindow& session, std::uint8_t reason, std::uint8_t role) {
  const int r = role_index(role);
  std::string label = std::exchange(st.peer_label[r], std::string());
  const std::string key = std::exchange(st.peer_key[r], std::string());
  if (label.empty()) label = "The remote reri";
  if (r == 0) {
    main.set("in-session", false);
    (void)session.hide();
    session.set("frame-image", QImage());
    reset_session_window(session, false);
    // "a session is already active" spoke of this session; it is over now.
    if (std::exchange(st.busy_banner, false)) main.set("banner-visible", false);
  }
  update_live_session(st, main, static_cast<std::uint8_t>(r), std::nullopt);
  if (!st.sessions[0] && !st.sessions[1]) {
    st.latency.clear();
    for (const char* p :
         {"latency-text", "latency-peak-text", "latency-low-text", "throughput-text", "send-queue-text"})
      main.set(p, QString());
    main.set("send-queue-high", false);
    main.set("send-queue-stalled", false);
    main.set("latency-chart", QVariantList());
  } else {
    std::erase_if(st.latency, [&](const LatencySeries& x) { return x.key == key; });
  }
  const bool error_shown = std::exchange(st.end_error_shown, false);
  if (reason == 0) return;
  QK_LOG_INFO("quelmark::state", "session ended", {{"reason", qk_runtime::log::Display{end_reason_name(reason)}}});
  std::string text;
  switch (reason) {
    case 1:
      text = fmt::format("{} disconnected.", label);
      break;
    case 2:
      text = fmt::format("Connection to {} lost.", label);
      break;
    case 3:
    case 4:
      // The host's own Deny or its unanswered prompt: nothing to tell the person who gave it.
      if (r == 1) return;
      text = reason == 3 ? "The host declined the connection." : "The host didn't respond.";
      break;
    default:
      // The failure's own words (a refused PIN, for one) are on the banner already.
      if (error_shown && main.flag("banner-visible")) return;
      text = fmt::format("The session with {} ended unexpectedly.", label);
      break;
  }
  show_banner(main, q(text));
}

void apply_account_status(UiWindow& main, const ClientEvent::AccountStatus& e) {
  bool enrolling = main.flag("totp-enrolling");
  main.set("account-message", e.message ? q(*e.message) : QString());
  if (e.registered) {
    // The answer to an account request: a refused one no longer waits for approval.
    if (!*e.registered) main.set("account-awaiting-approval", false);
    return;
  }
  auto clear_enrolment = [&] {
    main.set("account-name", q(e.username));
    if (main.flag("totp-unattended")) return;  // the unattended secret is not the account's to end
    main.set("totp-enrolling", false);
    main.set("totp-secret", QString());
    main.set("totp-uri", QString());
  };
  if (e.signed_in) {
    main.set("signed-in", true);
    clear_enrolment();
    return;
  }
  main.set("signed-in", false);
  if (!e.message) {
    clear_enrolment();
  } else if (enrolling) {
    main.set("account-name", q(e.username));
  }
}

}  // namespace

std::string elapsed_text(std::chrono::nanoseconds duration) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  if (secs < 0) secs = 0;
  return fmt::format("{:02}:{:02}:{:02}", secs / 3600, (secs % 3600) / 60, secs % 60);
}

std::string stats_line(const SessionStats& s) {
  std::string line = fmt::format("{:.0f} ms · {:.0f} fps", s.rtt_ms, s.fps);
  if (s.encode_ms > 0) line += fmt::format(" · enc {:.0f} ms", s.encode_ms);
  if (s.loss > 0.005f) line += fmt::format(" · loss {:.0f}%", s.loss * 100.0f);
  return line;
}

std::string clipboard_size_text(std::uint32_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
}

ChartAxis chart_axis(const std::vector<LatencySeries>& history) {
  float mn = std::numeric_limits<float>::infinity(), mx = 0.0f;
  for (const auto& s : history)
    for (float v : s.samples) {
      mn = std::min(mn, v);
      mx = std::max(mx, v);
    }
  if (std::isinf(mn)) mn = 0.0f;
  float margin = std::max((mx - mn) * 0.25f, 5.0f);
  ChartAxis a;
  a.low = std::max(mn - margin, 0.0f);
  a.high = mx + margin;
  if (a.high - a.low < 20.0f) a.high = a.low + 20.0f;
  return a;
}

std::string chart_path(const LatencySeries& series, ChartAxis axis) {
  std::size_t n = series.samples.size();
  if (n < 2) return {};
  const float step = 260.0f / 59.0f;
  float span = std::max(axis.high - axis.low, 1.0f);
  std::string path;
  for (std::size_t i = 0; i < n; ++i) {
    float x = (260.0f - static_cast<float>(n - 1) * step) + static_cast<float>(i) * step;
    float frac = (series.samples[i] - axis.low) / span;
    frac = std::isnan(frac) ? 0.0f : std::clamp(frac, 0.0f, 1.0f);  // a sample that is no number sits at the bottom
    float y = 60.0f - frac * 56.0f;
    path += fmt::format("{} {:.1f} {:.1f} ", i == 0 ? 'M' : 'L', x, y);
  }
  return path;
}

QVariantList build_saved_reri_rows(const std::vector<qk_client_core::SavedReriEntry>& entries, std::size_t count) {
  QVariantList rows;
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

void reset_session_window(UiWindow& w, bool in_session) {
  w.set("open-panel", 0);
  w.set("control-enabled", true);
  w.set("keys-panel-open", false);
  w.set("transfer-progress", 0.0);
  w.set("transfer-status", QString());
  w.set("in-session", in_session);
  for (const char* p :
       {"stat-latency", "stat-fps", "stat-throughput", "stat-loss", "stat-resolution", "stat-quality", "stat-codec"})
    w.set(p, QStringLiteral("—"));
  w.set("codec-in-software", false);
  w.set("stat-encode-time", QString());
  w.set("clipboard-history", QVariantList());
  // What the host granted arrives before the window turns live; the end puts it back.
  if (!in_session) w.set("control-granted", true);
}

void show_banner(UiWindow& main, const QString& text) {
  main.set("banner-text", text);
  main.set("banner-visible", true);
}

void update_live_session(UiState& st, UiWindow& main, std::uint8_t role,
                         const std::optional<LiveSessionDescription>& d) {
  const int r = role_index(role);
  if (d) {
    const bool fresh = !st.sessions[r];
    // A new session starts from zero, not from the figures of the one before.
    st.sessions[r] = RoleSession{d->peer_name, d->peer_id_text, d->phase_text,
                                 fresh ? std::string("00:00:00") : st.sessions[r]->elapsed};
    const std::string label = d->peer_name.empty() ? d->peer_id_text : d->peer_name;
    if (fresh || !label.empty()) {
      st.peer_label[r] = label;
      st.peer_key[r] = d->peer_id_text;
    }
  } else {
    st.sessions[r].reset();
  }
  // The outgoing session first: the live card and END SESSION speak of row 0.
  QVariantList rows;
  for (int k : {0, 1}) {
    const auto& s = st.sessions[k];
    if (!s) continue;
    QVariantMap row;
    row["direction"] = k == 1 ? QStringLiteral("incoming") : QStringLiteral("outgoing");
    row["elapsed"] = q(s->elapsed);
    row["pin"] = main.get("pin");
    row["phase"] = q(s->phase_text);
    row["peerName"] = q(s->peer_name);
    row["peerId"] = q(s->peer_id_text);
    rows.push_back(row);
  }
  st.session_direction = st.sessions[0]   ? static_cast<std::uint8_t>(DirectionOutgoing)
                         : st.sessions[1] ? static_cast<std::uint8_t>(DirectionIncoming)
                                          : static_cast<std::uint8_t>(DirectionNone);
  main.set("live-sessions", rows);
  const bool any = st.sessions[0] || st.sessions[1];
  QVariantMap flags;
  flags["idle"] = any ? 0 : 1;
  flags["incoming"] = st.sessions[1] ? 1 : 0;
  flags["outgoing"] = st.sessions[0] ? 1 : 0;
  flags["active"] = any ? 1 : 0;
  if (main.get("session-flags").toMap() != flags) main.set("session-flags", flags);
}

void apply_client_event(UiState& st, UiWindow& main, UiWindow& session, ClientEvent ev) {
  using E = ClientEvent;
  std::visit(qk_runtime::Overloaded{
                 // The enrolment reports the reri id; the card keeps the machine's name, which
                 // the program wrote at start.
                 [&](E::ReriStatus&) {},
                 [&](E::HomebaseOnline& e) { main.set("homebase-online", e.online); },
                 [&](E::PinChanged& e) {
                   main.set("pin", q(e.pin));
                   st.pin_shown = st.now();
                   refresh_pin_age(st, main);
                 },
                 [&](E::PinLockout& e) {
                   QK_LOG_WARN("quelmark::state", "PIN lockout — informing operator",
                               {{"attempts", e.attempts}, {"lockout_secs", e.lockout_secs}});
                   main.set("lockout-attempts", static_cast<int>(e.attempts));
                   main.set("lockout-seconds", static_cast<int>(std::min<std::uint64_t>(e.lockout_secs, 0x7fffffff)));
                   main.set("lockout-visible", true);
                 },
                 [&](E::SessionState& e) { apply_session_state(st, main, session, e); },
                 [&](E::ConsentRequested& e) {
                   QVariantMap req;
                   req["viewerName"] = q(e.request.viewer_name);
                   req["reriId"] = q(e.request.reri_id);
                   req["fingerprint"] = q(e.request.fingerprint);
                   req["firstContact"] = e.request.first_contact;
                   st.consent_request_number = e.request.request_number;
                   if (main.get("consent-request").toMap() != req) main.set("consent-request", req);
                   // Brought forward, whatever covers it, minimised or in the tray.
                   main.set_minimized(false);
                   if (!main.show())
                     QK_LOG_WARN("quelmark::state", "could not raise the window for a consent request",
                                 {{"error", "the window system refused"}});
                   main.raise();
                   main.set("consent-seconds-left", 30);
                   main.set("consent-open", true);
                 },
                 [&](E::PeerKeyChanged& e) {
                   QK_LOG_WARN("quelmark::state", "peer device key changed — possible impersonation",
                               {{"reri_id", e.reri_id}});
                   main.set("key-changed-reri-id", q(e.reri_id));
                   main.set("key-changed-open", true);
                 },
                 [&](E::StatsUpdated& e) { apply_stats(st, main, session, e.stats); },
                 [&](E::ClipboardActivity& e) {
                   QVariantMap item;
                   item["direction"] = e.sent ? QStringLiteral("sent") : QStringLiteral("received");
                   item["size"] = q(clipboard_size_text(e.size));
                   QVariantList current = session.get("clipboard-history").toList();
                   QVariantList next{item};
                   for (int i = 0; i < current.size() && i < 11; ++i) next.push_back(current[i]);
                   session.set("clipboard-history", next);
                 },
                 [&](E::TransferProgress& e) {
                   float ratio =
                       e.total == 0 ? 0.0f : std::min(1.0f, static_cast<float>(e.done) / static_cast<float>(e.total));
                   session.set("transfer-progress", static_cast<double>(ratio));
                   session.set("transfer-status", q(fmt::format("Transferring… {:.0f}%", ratio * 100.0f)));
                 },
                 [&](E::TransferFinished& e) {
                   if (!e.error) {
                     session.set("transfer-progress", 1.0);
                     session.set("transfer-status", QStringLiteral("Transfer complete"));
                   } else {
                     session.set("transfer-progress", 0.0);
                     session.set("transfer-status", q("Transfer failed: " + *e.error));
                   }
                 },
                 [&](E::SessionEnded& e) { apply_session_ended(st, main, session, e.reason, e.role); },
                 [&](E::ControlGranted& e) { session.set("control-granted", e.granted); },
                 [&](E::AccountStatus& e) { apply_account_status(main, e); },
                 [&](E::TotpEnrollmentStarted& e) {
                   main.set("account-message", QString());
                   main.set("totp-unattended", false);
                   main.set("totp-enrolling", true);
                   main.set("totp-secret", q(e.secret_b32));
                   main.set("totp-uri", q(e.otpauth_uri));
                   main.set("account-open", true);
                 },
                 [&](E::SavedDesks& e) {
                   main.set("saved-connections", build_saved_reri_rows(e.entries, e.entries.size()));
                   main.set("machines-preview",
                            build_saved_reri_rows(e.entries, std::min<std::size_t>(e.entries.size(), 5)));
                 },
                 [&](E::TotpEnrollmentShown& e) {
                   main.set("totp-secret", q(e.secret_b32));
                   main.set("totp-uri", q(e.otpauth_uri));
                   main.set("totp-unattended", true);  // the unattended-access secret, not an account's
                   main.set("totp-enrolling", true);
                   main.set("account-open", true);
                 },
                 [&](E::UnattendedSessionStarted& e) {
                   QK_LOG_INFO("quelmark::state", "unattended session started",
                               {{"viewer", e.viewer}, {"reri_id", e.reri_id}});
                 },
                 [&](E::UnattendedPrompt& e) {
                   main.set("unattended-needs-code", e.totp_required);
                   main.set("unattended-prompt-open", true);
                 },
                 [&](E::ServiceError& e) {
                   QK_LOG_WARN("quelmark::state", "client error", {{"fatal", e.fatal}, {"msg", e.msg}});
                   if (e.msg.empty()) return;
                   show_banner(main, q(e.msg));
                   st.busy_banner = e.msg == "a session is already active";
                   st.end_error_shown = e.fatal;
                 },
                 [&](E::UnattendedPasswordResult& e) { apply_unattended_password_result(main, e.error); },
             },
             ev.value);
}

}  // namespace qk_ui::shell
