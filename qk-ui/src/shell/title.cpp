#include "shell/title.h"

#include <fmt/format.h>

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>

namespace qk_ui::shell {

namespace {
constexpr std::int64_t PIN_LIFE_SECS = 86'400;
}

std::string status_text(const UiWindow& main) {
  QVariantList rows = main.get("live-sessions").toList();
  if (!rows.isEmpty()) {
    QVariantMap row = rows.front().toMap();
    std::string peer = row.value("peerName").toString().toStdString();
    if (peer.empty()) peer = row.value("peerId").toString().toStdString();
    return peer.empty() ? std::string("Quelmark — in session") : "Quelmark — in session with " + peer;
  }
  return main.flag("homebase-online") ? "Quelmark — ready for connections" : "Quelmark — not connected to ZA-Ravuraz";
}

std::string pin_rotates_text(std::int64_t age) {
  if (age < 0) age = 0;
  if (age >= PIN_LIFE_SECS) return "rotating…";
  std::int64_t remaining = PIN_LIFE_SECS - age;
  std::int64_t hours = remaining / 3600, minutes = (remaining % 3600) / 60;
  if (age <= 82'800) return fmt::format("new PIN in {}h {:02}m", hours, minutes);
  return fmt::format("new PIN in {}m", minutes);
}

float pin_age_fraction(std::int64_t age) {
  age = std::clamp<std::int64_t>(age, 0, PIN_LIFE_SECS);
  return static_cast<float>(age) / static_cast<float>(PIN_LIFE_SECS);
}

void refresh_pin_age(const UiState& st, UiWindow& main) {
  if (!st.pin_shown) {
    main.set("pin-age", 0.0);
    main.set("pin-rotates-in", QString());
    return;
  }
  auto age = std::chrono::duration_cast<std::chrono::seconds>(st.now() - *st.pin_shown).count();
  if (age < 0) age = 0;
  main.set("pin-age", static_cast<double>(pin_age_fraction(age)));
  main.set("pin-rotates-in", QString::fromStdString(pin_rotates_text(age)));
}

}  // namespace qk_ui::shell
