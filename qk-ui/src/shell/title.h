// The tray tooltip's status text and the PIN-age display.
#pragma once

#include <cstdint>
#include <string>

#include "shell/shell_state.h"
#include "shell/ui_window.h"

namespace qk_ui::shell {

// From the live session (if any) and whether the homebase is online.
std::string status_text(const UiState& st);

// The remaining-time text for a PIN of this age in seconds, and the age fraction 0..1.
std::string pin_rotates_text(std::int64_t age_secs);
float pin_age_fraction(std::int64_t age_secs);

// Updates pin-age and pin-rotates-in from the PIN-shown instant.
void refresh_pin_age(const UiState& st, MainUi& main);

}  // namespace qk_ui::shell
