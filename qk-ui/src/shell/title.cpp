/*
 * Turns shell state into display text: one status line for the tray tooltip, and the PIN's age as
 * a fraction plus a countdown. The age functions work on plain seconds, and refresh_pin_age feeds
 * them from the state's replaceable clock.
 */
#include "shell/title.h"

#include <fmt/format.h>

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>

namespace qk_ui::shell {

namespace {
constexpr std::int64_t PIN_LIFE_SECS = 86'400;
}

std::string status_text(const UiState& st) {
  // The outgoing session wins when both roles are live; index 1 may still be empty, which falls
  // through to the homebase text.
  if (const auto& first = st.sessions[st.sessions[0] ? 0 : 1]) {
    const std::string& peer = first->peer_name.empty() ? first->peer_id_text : first->peer_name;
    return peer.empty() ? std::string("Quelmark — in session") : "Quelmark — in session with " + peer;
  }
  return st.homebase_online ? "Quelmark — ready for connections" : "Quelmark — not connected to ZA-Ravuraz";
}

std::string pin_rotates_text(std::int64_t age) {
  if (age < 0) age = 0;
  if (age >= PIN_LIFE_SECS) return "rotating…";
  std::int64_t remaining = PIN_LIFE_SECS - age;
  std::int64_t hours = remaining / 3600, minutes = (remaining % 3600) / 60;
  // Up to 82,800 s at least one full hour remains, giving "1h 00m" at the limit; at 82,801 s the
  // text becomes "59m".
  if (age <= 82'800) return fmt::format("new PIN in {}h {:02}m", hours, minutes);
  return fmt::format("new PIN in {}m", minutes);
}

float pin_age_fraction(std::int64_t age) {
  age = std::clamp<std::int64_t>(age, 0, PIN_LIFE_SECS);
  return static_cast<float>(age) / static_cast<float>(PIN_LIFE_SECS);
}

void refresh_pin_age(const UiState& st, MainUi& main) {
  if (!st.pin_shown) {
    main.set(main_win::pin_age, 0.0);
    main.set(main_win::pin_rotates_in, QString());
    return;
  }
  auto age = std::chrono::duration_cast<std::chrono::seconds>(st.now() - *st.pin_shown).count();
  if (age < 0) age = 0;
  main.set(main_win::pin_age, static_cast<double>(pin_age_fraction(age)));
  main.set(main_win::pin_rotates_in, QString::fromStdString(pin_rotates_text(age)));
}

}  // namespace qk_ui::shell
