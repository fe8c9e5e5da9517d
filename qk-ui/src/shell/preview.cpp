#include "shell/preview.h"

#include <QVariantList>
#include <QVariantMap>
#include <charconv>

namespace qk_ui::shell {

std::optional<int> parse_ui_tab(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

namespace {
QVariantMap saved_row(const char* id, const char* label) {
  QVariantMap m;
  m["reriId"] = QString::fromUtf8(id);
  m["reriIdDecimal"] = QString::fromUtf8(id).remove(' ');
  m["label"] = QString::fromUtf8(label);
  m["status"] = QStringLiteral("saved");
  return m;
}
}  // namespace

void apply_preview(UiWindow& main, UiWindow& session, const std::optional<std::string>& tab,
                   const std::optional<std::string>& screen) {
  if (tab)
    if (auto n = parse_ui_tab(*tab)) main.set("settings-section", *n);
  if (!screen) return;
  const std::string& s = *screen;
  if (s == "session") {
    main.set("in-session", true);
    session.set("in-session", true);
    (void)session.show();
  } else if (s == "consent") {
    main.set("consent-seconds-left", 30);
    main.set("consent-open", true);
  } else if (s == "account") {
    main.set("account-open", true);
  } else if (s == "settings") {
    main.set("current-page", 1);
  } else if (s == "account-in") {
    main.set("account-open", true);
    main.set("signed-in", true);
    main.set("account-name", QStringLiteral("demo"));
    main.set("saved-connections",
             QVariantList{saved_row("471 928 530", "Office PC"), saved_row("882 145 007", "Home Laptop")});
    main.set("session-peer-id", QStringLiteral("471 928 530"));
    main.set("session-peer-name", QStringLiteral("DESKTOP-Windhoek"));
  } else if (s == "account-enroll") {
    main.set("account-open", true);
    main.set("totp-enrolling", true);
    main.set("totp-secret", QStringLiteral("MQ7RT2WZKA4NVXCE"));
    main.set("totp-uri", QStringLiteral("otpauth://totp/Quelmark:demo?secret=MQ7RT2WZKA4NVXCE&issuer=Quelmark"));
  }
}

}  // namespace qk_ui::shell
