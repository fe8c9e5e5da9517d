// Preview mode: QK_UI_TAB and QK_UI_SCREEN open the windows in a chosen state filled with
// fixed demonstration data, so a screen can be looked at without a homebase or a peer.
#pragma once

#include <optional>
#include <string>

#include "shell/ui_window.h"

namespace qk_ui::shell {

// A decimal 32-bit integer with an optional sign; anything else is absent.
std::optional<int> parse_ui_tab(const std::string& text);

void apply_preview(MainUi& main, SessionUi& session, const std::optional<std::string>& tab,
                   const std::optional<std::string>& screen);

}  // namespace qk_ui::shell
