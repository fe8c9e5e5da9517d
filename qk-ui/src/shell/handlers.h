// What the window callbacks do. Each function is one callback's body; the window arguments
// are null when the window is gone (then only the parts that do not touch it run). Binding
// them to the QML signals is install_callbacks' business.
#pragma once

#include <QVariantList>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qk_proto/input_event.h>

#include "shell/shell_state.h"
#include "shell/ui_window.h"

namespace qk_ui::shell {

// Puts text on the system clipboard; an error text on failure.
using ClipboardSetter = std::function<std::optional<std::string>(const std::string& text)>;

// ---- main window ---------------------------------------------------------------------
// What the banner says when a connect is asked for while this reri's homebase link is down.
inline constexpr const char* OFFLINE_CONNECT_NOTICE = "The homebase cannot be reached right now; trying anyway…";
void on_connect(UiState& st, MainUi* main, const Senders& s, const std::string& pin);
void on_answer_consent(UiState& st, MainUi* main, const Senders& s, bool allow, bool allow_control);
void on_end_session(const UiState& st, MainUi* main, const Senders& s);
void on_open_live_session(UiState& st, MainUi* main);
void on_create_account(MainUi* main, const Senders& s, const std::string& username, const std::string& password);
void on_sign_in(const Senders& s, const std::string& username, const std::string& password, const std::string& code);
void on_unattended_connect(const Senders& s, const std::string& password, const std::string& code);
void on_cancel_unattended(const Senders& s);
void on_copy_text(const ClipboardSetter& clip, const std::string& text);
// Copies the PIN shown, digits only.
void on_copy_pin(const UiState& st, const ClipboardSetter& clip);
// The window has taken `text` as its PIN entry; the entry keeps its first eight digits.
void on_pin_edited(UiState& st, MainUi* main, const std::string& text);

// Saves size, maximised state, rail pinning, close-to-tray and start-minimised; returns true
// when the event loop must end: no window, close-to-tray off, no tray icon to come back from,
// or hiding failed.
bool on_close_window(const SettingsDraft& settings, MainUi* main, bool tray_exists);
void on_toggle_maximized(MainUi* main);
void on_move_window(UiWindow* w, double dx, double dy);

// ---- settings pages ------------------------------------------------------------------
// Each page's callback changes the draft and puts its group in force at once.
void on_clipboard_settings(SettingsDraft& d, const Senders& s, bool enabled, int direction);
void on_file_settings(SettingsDraft& d, const Senders& s, bool enabled, int max_size_index, const QVariantList& types);
void on_general_settings(SettingsDraft& d, MainUi* main, bool close_to_tray, bool start_minimized);
void on_display_settings(SettingsDraft& d, const Senders& s, int resolution_index, int view_mode_index);
void on_performance_settings(SettingsDraft& d, const Senders& s, int preset_index, int fps_index);
// Also tells the page which entries of the address list are not understood (the host skips
// them), or that none is valid (the host then lets no desk in unattended).
void on_unattended_settings(SettingsDraft& d, MainUi* main, const Senders& s, int idle_lock_index, bool enabled,
                            bool require_2fa, bool notify, const std::string& ip_whitelist);
// Sends a password of 12 characters or more to the client service; the page shows it as set
// once the service has stored it (apply_unattended_password_result).
void on_set_unattended_password(MainUi* main, const Senders& s, const std::string& password,
                                const std::string& confirmation);
// Writes settings.json from the draft; the unattended group it writes is also put in force,
// so the host never runs with restrictions other than the ones shown and saved.
void on_save_settings(const SettingsDraft& d, MainUi* main, const Senders& s);
// The draft and the pages back to settings.json, its groups in force again.
void on_discard_settings(SettingsDraft& d, MainUi* main, const Senders& s);

// ---- session window input ------------------------------------------------------------
// The keys and buttons the remote reri has been told are down.
struct HeldInput {
  std::vector<std::uint8_t> buttons;  // in press order, each once
  std::set<std::uint32_t> keys;
  void record(const qk_proto::InputEvent& ev);
};

struct KeyCombo {
  const char* name;
  std::vector<std::uint32_t> codes;  // press order
};
const std::array<KeyCombo, 8>& key_combos();

// The scan code of a key without text (control characters and the private-use key codes),
// or of a letter while Ctrl is held.
std::optional<std::uint32_t> key_table_code(char32_t ch);
std::optional<std::uint32_t> ctrl_letter_code(char32_t ch);
// Pixel delta to wheel notches (53 pixels a notch, at least one, clamped to 16 bits).
std::int16_t wheel_notches(int delta);

void on_pointer_moved(const Senders& s, int x, int y);
void on_pointer_button(HeldInput& held, const Senders& s, int button, bool pressed);
void on_wheel(const Senders& s, int dx, int dy);
void on_key_event(HeldInput& held, const Senders& s, const std::u32string& text, bool pressed, bool ctrl);
void on_send_key_combo(HeldInput& held, const Senders& s, int index);
void on_input_active_changed(HeldInput& held, const Senders& s, bool active);
// Releases every key (ascending code) and button (press order) held on the remote reri.
void release_held_input(HeldInput& held, const Senders& s);
// The session window lost the keyboard (deactivated, minimised) or was hidden: the releases
// of the keys and buttons it can no longer see go out now; input stays enabled.
void on_session_window_inactive(HeldInput& held, const Senders& s);
// End session and the close request: StopSession for the marked session, then hide.
void on_session_end(const UiState& st, MainUi* main, SessionUi* session, const Senders& s);
void on_toggle_fullscreen(SessionUi* session);
// The main window's Session entry: the session window shown, restored when minimised, then
// brought above the other windows with the keyboard focus (one that is only covered is not
// minimised, so showing and restoring alone leave it behind).
void on_show_session_window(SessionUi* session);
// Resize by the grip's drag: edges 1 left, 2 right, 4 top, 8 bottom; 480 x 320 logical minimum.
void on_resize_window(UiWindow* w, int edges, double dx, double dy);

// round(v) half away from zero, saturated to 32 bits, NaN as 0.
std::int32_t round_saturate(double v);

}  // namespace qk_ui::shell
