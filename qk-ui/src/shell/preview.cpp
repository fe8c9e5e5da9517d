/*
 * Turns two optional strings into window properties. The tab text goes through parse_ui_tab to
 * pick the settings section; the screen name then selects one branch that sets properties, and
 * only "session" also shows a window. The two inputs are independent, and an unknown screen name
 * changes nothing.
 */
#include "shell/preview.h"

#include <QVariantList>
#include <QVariantMap>
#include <charconv>

namespace qk_ui::shell {

std::optional<int> parse_ui_tab(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // std::from_chars takes a leading minus but no plus, so the plus is stripped by hand. Without
    // this check "+-5" would parse as -5.
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Empty text and overflow set ec; the end check rejects trailing characters, as in "3x".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

namespace {
QVariantMap saved_row(const char* id, const char* label) {
  QVariantMap m;
  m["reriId"] = QString::fromUtf8(id);
  // Drops the grouping spaces: "471 928 530" becomes "471928530".
  m["reriIdDecimal"] = QString::fromUtf8(id).remove(' ');
  m["label"] = QString::fromUtf8(label);
  m["status"] = QStringLiteral("saved");
  return m;
}
}  // namespace

void apply_preview(MainUi& main, SessionUi& session, const std::optional<std::string>& tab,
                   const std::optional<std::string>& screen) {
  if (tab)
    if (auto n = parse_ui_tab(*tab)) main.set(main_win::settings_section, *n);
  if (!screen) return;
  const std::string& s = *screen;
  if (s == "session") {
    main.set(main_win::in_session, true);
    session.set(session_win::in_session, true);
    (void)session.show();
  } else if (s == "consent") {
    // Set before consent_open, so the count already reads 30 when that turns true.
    main.set(main_win::consent_seconds_left, 30);
    main.set(main_win::consent_open, true);
  } else if (s == "account") {
    main.set(main_win::account_open, true);
  } else if (s == "settings") {
    main.set(main_win::current_page, 1);
  } else if (s == "account-in") {
    main.set(main_win::account_open, true);
    main.set(main_win::signed_in, true);
    main.set(main_win::account_name, QStringLiteral("demo"));
    main.set(main_win::saved_connections,
             QVariantList{saved_row("471 928 530", "Office PC"), saved_row("882 145 007", "Home Laptop")});
    // Same ID as the first saved row.
    main.set(main_win::session_peer_id, QStringLiteral("471 928 530"));
    main.set(main_win::session_peer_name, QStringLiteral("DESKTOP-Windhoek"));
  } else if (s == "account-enroll") {
    main.set(main_win::account_open, true);
    main.set(main_win::totp_enrolling, true);
    main.set(main_win::totp_secret, QStringLiteral("MQ1GA5WBME3PZZKG"));
    main.set(main_win::totp_uri,
             QStringLiteral("otpauth://totp/Quelmark:demo?secret=MQ1GA5WBME3PZZKG&issuer=Quelmark"));
  }
}

}  // namespace qk_ui::shell
