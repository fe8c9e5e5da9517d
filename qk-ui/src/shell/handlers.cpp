/*
 * Turns what the user does in the main and session windows into commands and input events for the
 * client core, and writes the immediate results back as window properties. Main-window handlers
 * share UiState, whose session direction marks which session the dashboard's end button stops.
 * Settings handlers first change the shared draft and then send the command built from it; the
 * draft reaches the disk through the save handler, and discarding reloads it and pushes it out
 * again. Session-window handlers translate pointer, wheel and key input, and record pressed keys
 * and buttons in HeldInput so that they can be released when input stops or the window goes
 * inactive.
 */
#include "shell/handlers.h"

#include <cmath>
#include <limits>

#include <qk_client_core/settings/config.h>
#include <qk_client_core/settings/setting_groups.h>
#include <qk_client_core/settings/settings_snapshot.h>
#include <qk_runtime/log.h>
#include <qk_runtime/utf8.h>

#include "shell/apply_event.h"
#include "shell/settings_push.h"

namespace qk_ui::shell {

using qk_client_core::SecretText;
using qk_client_core::UiCommand;
using qk_proto::InputEvent;
using qk_runtime::log::Display;

namespace {

// Counts characters rather than bytes by skipping UTF-8 continuation bytes, those of the form
// 10xxxxxx. "é" is the two bytes C3 A9 and counts as 1, so a password of twelve such letters
// passes the length check at twelve, not twenty-four.
std::size_t scalar_count(const std::string& utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The two password messages below spell this number out, so they have to change together with it.
constexpr std::size_t MIN_PASSWORD_CHARS = 12;

}  // namespace

// Casting a double outside the int32 range is undefined behaviour, so NaN becomes 0 and anything
// at or beyond a limit, infinities included, becomes that limit before the cast. Halves go away
// from zero: 4.5 gives 5 and -4.5 gives -5.
std::int32_t round_saturate(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // half away from zero
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// ---- main window ---------------------------------------------------------------------

void on_connect(UiState& st, MainUi* main, const Senders& s, const std::string& pin) {
  // While a session is shown, END SESSION must keep ending that one: a connect the service
  // refuses ("a session is already active") would otherwise leave an incoming session that
  // can no longer be ended from the dashboard.
  if (main && !st.sessions[0] && !st.sessions[1]) st.session_direction = DirectionOutgoing;
  // With this reri's own link to the homebase down the attempt will most likely not get
  // through: say so at once rather than after the homebase's time limit. It is still made, as
  // the homebase may be back before this reri's link has noticed.
  if (main && !st.homebase_online) show_banner(st, *main, QString::fromUtf8(OFFLINE_CONNECT_NOTICE));
  // Sent even without a main window, and with the PIN exactly as it was passed in.
  s.send(UiCommand::Connect{pin});
}

// The direction marker moves to the incoming session only on an allow; a refusal leaves it on
// whatever session it named before. The answer is sent in both cases.
void on_answer_consent(UiState& st, MainUi* main, const Senders& s, bool allow, bool allow_control) {
  if (allow && main) st.session_direction = DirectionIncoming;
  // The answer names the request shown; the host takes it only for that request.
  s.send(UiCommand::AnswerConsent{allow, allow_control, st.consent_request_number});
}

// Stops the session the marker names. The marker itself is not changed here, and with no direction
// set nothing is sent.
void on_end_session(const UiState& st, MainUi* main, const Senders& s) {
  if (!main || st.session_direction == DirectionNone) return;
  s.send(UiCommand::StopSession{st.session_direction});
}

void on_open_live_session(UiState& /*st*/, MainUi* /*main*/) {
  // The live card shows the session the marker already names; nothing to change.
}

// The username is checked before the password, so with both wrong only the username message shows.
// When both pass, the old message is cleared and the window is put into its awaiting state before
// the command goes out.
void on_create_account(MainUi* main, const Senders& s, const std::string& username, const std::string& password) {
  if (!main) return;
  if (username.empty()) {
    main->set(main_win::account_message, QStringLiteral("enter a username"));
    return;
  }
  if (scalar_count(password) < MIN_PASSWORD_CHARS) {
    main->set(main_win::account_message, QStringLiteral("password must be at least 12 characters"));
    return;
  }
  main->set(main_win::account_message, QString());
  main->set(main_win::account_awaiting_approval, true);
  s.send(UiCommand::RegisterAccount{username, SecretText(password)});
}

void on_sign_in(const Senders& s, const std::string& username, const std::string& password, const std::string& code) {
  s.send(UiCommand::SignIn{username, SecretText(password), SecretText(code)});
}

// An empty code is sent as no code at all, not as an empty one; on_sign_in, by contrast, passes
// its code on as it is.
void on_unattended_connect(const Senders& s, const std::string& password, const std::string& code) {
  UiCommand::UnattendedConnect c{SecretText(password), std::nullopt};
  if (!code.empty()) c.totp_code = SecretText(code);
  s.send(std::move(c));
}

// Cancel in the unattended prompt gives the outgoing attempt up: the viewer stops waiting for
// credentials and the host stops waiting for a proof.
void on_cancel_unattended(const Senders& s) { s.send(UiCommand::StopSession{DirectionOutgoing}); }

void on_copy_text(const ClipboardSetter& clip, const std::string& text) {
  if (auto err = clip(text)) QK_LOG_WARN("quelmark", "clipboard copy failed", {{"error", Display{*err}}});
}

// Copies the digits alone, so a PIN shown with separators, such as "1234 5678", reaches the
// clipboard as "12345678". With no PIN the clipboard is left as it was.
void on_copy_pin(const UiState& st, const ClipboardSetter& clip) {
  const std::string& pin = st.pin;
  if (pin.empty()) return;
  std::string digits;
  for (char c : pin)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (auto err = clip(digits)) QK_LOG_WARN("quelmark", "PIN copy to clipboard failed", {{"error", Display{*err}}});
}

// Keeps the first eight digits of what was typed and drops the rest: "12a3" becomes "123". The
// text field, the eight cells and the length are all derived from that one string, so they agree
// with each other.
void on_pin_edited(UiState& st, MainUi* main, const std::string& text) {
  if (!main) return;
  std::string digits;
  for (char c : text) {
    if (digits.size() == 8) break;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // The window holds `text` now; it is rewritten only when the digits differ from it or from
  // what was written last.
  if (digits != text || digits != st.pin_entry) main->set(main_win::pin_entry, QString::fromStdString(digits));
  // Stored only after the comparison above, which needs the previous value.
  st.pin_entry = digits;
  QStringList cells;
  // The list has eight entries however short the PIN is; positions not yet typed are empty
  // strings.
  for (std::size_t i = 0; i < 8; ++i) cells << (i < digits.size() ? QString(QChar(digits[i])) : QString());
  main->set(main_win::pin_entry_cells, cells);
  main->set(main_win::pin_entry_length, static_cast<int>(digits.size()));
}

// Returns true when the close should go ahead and false when the window was hidden to the tray
// instead. The window state is saved first in either case, and a failed save is logged without
// holding up the close.
bool on_close_window(const SettingsDraft& settings, MainUi* main, bool tray_exists) {
  if (!main) return true;
  qk_client_core::SettingsUpdate u;
  bool maximized = main->maximized();
  // The size of a maximized window is not the size to restore it to, so it is put in the update
  // only when the window is not maximized. It is stored in logical units: 1500 pixels at scale 1.5
  // are saved as 1000. A scale of zero or less counts as 1, which avoids dividing by zero.
  if (!maximized) {
    QSize px = main->size();
    float scale = static_cast<float>(main->scale_factor());
    if (scale <= 0.0f) scale = 1.0f;
    u.window_size =
        std::pair<float, float>(static_cast<float>(px.width()) / scale, static_cast<float>(px.height()) / scale);
  }
  u.window_maximized = maximized;
  // The rail's pin is the window's own state, as its size is.
  u.rail_pinned = main->get(main_win::rail_pinned);
  // These two come from the draft, so closing the window writes them to disk even if the settings
  // were not saved from their page.
  u.close_to_tray = settings.close_to_tray;
  u.start_minimized = settings.start_minimized;
  if (auto saved = qk_client_core::save_settings(std::move(u)); !saved)
    QK_LOG_WARN("quelmark", "failed to save window state", {{"error", Display{saved.error().chain()}}});
  // Hiding without a tray icon would leave an invisible process nobody can bring back.
  if (!settings.close_to_tray || !tray_exists) return true;
  if (!main->hide()) {
    QK_LOG_WARN("quelmark", "could not hide to tray; quitting instead", {{"error", "the window system refused"}});
    return true;
  }
  return false;
}

// The property mirrors the window state for the interface; both are set from the same value so
// that they do not drift apart.
void on_toggle_maximized(MainUi* main) {
  if (!main) return;
  bool next = !main->maximized();
  main->set_maximized(next);
  main->set(main_win::window_maximized, next);
}

// The drag distance is in logical units and the position in pixels, so the distance is scaled
// first: 3 units at scale 1.5 are 4.5, rounded to 5 pixels. The sum is made in 64 bits and
// clamped, since adding a saturated distance to an int could overflow.
void on_move_window(UiWindow* w, double dx, double dy) {
  if (!w) return;
  double s = w->scale_factor();
  QPoint p = w->position();
  auto add = [](int a, std::int32_t b) {
    std::int64_t r = static_cast<std::int64_t>(a) + b;
    if (r > std::numeric_limits<std::int32_t>::max()) r = std::numeric_limits<std::int32_t>::max();
    if (r < std::numeric_limits<std::int32_t>::min()) r = std::numeric_limits<std::int32_t>::min();
    return static_cast<int>(r);
  };
  w->set_position(QPoint(add(p.x(), round_saturate(dx * s)), add(p.y(), round_saturate(dy * s))));
}

// ---- settings pages ------------------------------------------------------------------

void on_clipboard_settings(SettingsDraft& d, const Senders& s, bool enabled, int direction) {
  d.clipboard_enabled = enabled;
  d.clipboard_direction_index = direction;
  s.send(UiCommand::SetClipboardMode{qk_client_core::settings_clipboard_mode(d)});
}

// Switches are matched to the list by position. Entries beyond the number of switches are ignored.
void on_file_settings(SettingsDraft& d, const Senders& s, bool enabled, int max_size_index, const QVariantList& types) {
  // A short list leaves the switches it does not reach off.
  qk_client_core::FileTypeSwitches switches{};
  for (std::size_t i = 0; i < switches.size() && i < static_cast<std::size_t>(types.size()); ++i)
    switches[i] = types[static_cast<qsizetype>(i)].toBool();
  d.file_transfer_enabled = enabled;
  d.file_max_size_index = max_size_index;
  qk_client_core::set_file_type_switches(d, switches);
  s.send(UiCommand::SetFilePolicy{qk_client_core::settings_file_policy(d)});
}

// Sends no command: the draft and the window properties are the only things changed. The draft is
// updated even without a main window.
void on_general_settings(SettingsDraft& d, MainUi* main, bool close_to_tray, bool start_minimized) {
  d.close_to_tray = close_to_tray;
  d.start_minimized = start_minimized;
  if (!main) return;
  main->set(main_win::close_to_tray, close_to_tray);
  main->set(main_win::start_minimized, start_minimized);
}

// This and on_performance_settings send the same command, built from the whole draft, so the draft
// has to hold the new values before the command is made.
void on_display_settings(SettingsDraft& d, const Senders& s, int resolution_index, int view_mode_index) {
  d.resolution_index = resolution_index;
  d.view_mode_index = view_mode_index;
  s.send(UiCommand::SetVideoPrefs{qk_client_core::settings_video_prefs(d)});
}

void on_performance_settings(SettingsDraft& d, const Senders& s, int preset_index, int fps_index) {
  d.perf_preset_index = preset_index;
  d.fps_cap_index = fps_index;
  s.send(UiCommand::SetVideoPrefs{qk_client_core::settings_video_prefs(d)});
}

void on_unattended_settings(SettingsDraft& d, MainUi* main, const Senders& s, int idle_lock_index, bool enabled,
                            bool require_2fa, bool notify, const std::string& ip_whitelist) {
  d.unattended_idle_lock_index = idle_lock_index;
  d.unattended_enabled = enabled;
  d.unattended_require_2fa = require_2fa;
  d.unattended_notify_enabled = notify;
  d.unattended_ip_whitelist = ip_whitelist;
  s.send(qk_client_core::settings_unattended_prefs(d));
  // Computed again from the submitted text on each change, so the message belongs to the list now
  // in the draft.
  if (main) main->set(main_win::unattended_ip_whitelist_error, whitelist_error_text(ip_whitelist));
}

// The comparison comes first, so two different short entries report the mismatch, not the length.
// The password goes straight into the command and is not kept in the draft.
void on_set_unattended_password(MainUi* main, const Senders& s, const std::string& password,
                                const std::string& confirmation) {
  if (!main) return;
  if (password != confirmation) {
    main->set(main_win::unattended_password_error, QStringLiteral("passwords do not match"));
    return;
  }
  if (scalar_count(password) < MIN_PASSWORD_CHARS) {
    main->set(main_win::unattended_password_error, QStringLiteral("password must be at least 12 characters"));
    return;
  }
  main->set(main_win::unattended_password_error, QString());
  s.send(UiCommand::SetUnattendedPassword{SecretText(password)});
}

// Sends the unattended preferences again, then writes the draft to disk. The unsaved mark is
// cleared only after the write succeeds; a failure returns early and leaves it as it was.
void on_save_settings(const SettingsDraft& d, MainUi* main, const Senders& s) {
  if (!main) return;
  s.send(qk_client_core::settings_unattended_prefs(d));
  main->set(main_win::unattended_ip_whitelist_error, whitelist_error_text(d.unattended_ip_whitelist));
  qk_client_core::SettingsUpdate u;
// The key list macro expands this once for each entry of its middle kind, copying the field of the
// same name from draft to update; the other two kinds are ignored. Fields set by hand below are
// outside that copy.
#define QK_SAVE_SETTING(id, ...) u.id = d.id;
  QK_SETTINGS_KEYS(QK_SETTINGS_IGNORE, QK_SAVE_SETTING, QK_SETTINGS_IGNORE)
#undef QK_SAVE_SETTING
  u.clipboard_direction_index = d.clipboard_direction_index;
  u.file_types = qk_client_core::file_type_switches(d);
  u.unattended_enabled = d.unattended_enabled;
  if (auto saved = qk_client_core::save_settings(std::move(u)); !saved) {
    QK_LOG_WARN("quelmark", "failed to save settings", {{"error", Display{saved.error().chain()}}});
    // The changes stay unsaved, and the settings view says why.
    main->set(main_win::settings_save_error,
              QString::fromStdString("The settings could not be saved: " + saved.error().chain()));
    return;
  }
  main->set(main_win::settings_save_error, QString());
  main->set(main_win::settings_dirty, false);
  QK_LOG_INFO("quelmark", "settings saved");
}

// The pages send their changes as they are made, so restoring the draft and the window is not
// enough: the reloaded groups are pushed to the client core as well, after the draft has been
// replaced.
void on_discard_settings(SettingsDraft& d, MainUi* main, const Senders& s) {
  if (!main) return;
  d = qk_client_core::load_settings_snapshot();
  apply_snapshot_to_ui(*main, d);
  main->set(main_win::settings_save_error, QString());
  push_setting_groups(s, d);
  QK_LOG_INFO("quelmark", "settings discarded — reloaded from disk and re-applied");
}

// ---- session window input ------------------------------------------------------------

void HeldInput::record(const InputEvent& ev) {
  if (auto b = ev.pointer_button()) {
    auto code = static_cast<std::uint8_t>(b->button);
    auto it = std::find(buttons.begin(), buttons.end(), code);
    if (b->pressed) {
      if (it == buttons.end()) buttons.push_back(code);
    } else if (it != buttons.end()) {
      buttons.erase(it);
    }
  } else if (auto k = ev.key_stroke()) {
    if (k->pressed)
      keys.insert(k->code);
    else
      keys.erase(k->code);
  }
}

// The position in this table is the index on_send_key_combo receives, so reordering entries
// changes which combination a caller gets. Codes are listed in the order they are pressed. A new
// entry also needs the array size and the index check there raised.
const std::array<KeyCombo, 8>& key_combos() {
  static const std::array<KeyCombo, 8> COMBOS = {{
      {"Ctrl+Shift+Esc", {0x1D, 0x2A, 0x01}},
      {"Alt+Tab", {0x38, 0x0F}},
      {"Win", {0xE05B}},
      {"Win+D", {0xE05B, 0x20}},
      {"Win+E", {0xE05B, 0x12}},
      {"Win+R", {0xE05B, 0x13}},
      {"Alt+F4", {0x38, 0x3E}},
      {"PrtScn", {0xE037}},
  }};
  return COMBOS;
}

// Maps characters that stand for a key rather than for text to that key's code. A result of
// nullopt tells on_key_event to try the character as a Ctrl letter or as text.
std::optional<std::uint32_t> key_table_code(char32_t ch) {
  switch (ch) {
    case 0x08:
      return 0x0E;
    case 0x09:
      return 0x0F;
    case 0x0A:
      return 0x1C;
    case 0x10:
      return 0x2A;
    case 0x11:
      return 0x1D;
    case 0x12:
      return 0x38;
    case 0x15:
      return 0x36;
    case 0x16:
      return 0xE01D;
    case 0x1B:
      return 0x01;
    case 0x7F:
      return 0xE053;
    case 0xF700:
      return 0xE048;
    case 0xF701:
      return 0xE050;
    case 0xF702:
      return 0xE04B;
    case 0xF703:
      return 0xE04D;
    case 0xF70E:
      return 0x57;
    case 0xF70F:
      return 0x58;
    case 0xF727:
      return 0xE052;
    case 0xF729:
      return 0xE047;
    case 0xF72B:
      return 0xE04F;
    case 0xF72C:
      return 0xE049;
    case 0xF72D:
      return 0xE051;
    default:
      break;
  }
  // The ten function keys are consecutive on both sides, so the offset carries over: 0xF707 is 3
  // past the start and gives 0x3E, the code the Alt+F4 combination uses. F11 and F12 do not
  // continue the run and have their own cases above.
  if (ch >= 0xF704 && ch <= 0xF70D) return 0x3B + (ch - 0xF704);  // F1..F10
  return std::nullopt;
}

// Accepts a letter in either case or as its control character, 1 for A up to 26 for Z. "c", "C"
// and 0x03 all pick the third entry, 0x2E.
std::optional<std::uint32_t> ctrl_letter_code(char32_t ch) {
  static constexpr std::uint32_t LETTERS[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
  if (ch >= U'a' && ch <= U'z') return LETTERS[ch - U'a'];
  if (ch >= U'A' && ch <= U'Z') return LETTERS[ch - U'A'];
  if (ch >= 1 && ch <= 26) return LETTERS[ch - 1];
  return std::nullopt;
}

// Divides the delta by 53 and rounds, but any movement gives at least one notch, so slow scrolling
// is not lost: 80 gives 2, 20 gives 1 and -20 gives -1. The result is held to the int16 range
// before the cast.
std::int16_t wheel_notches(int delta) {
  if (delta == 0) return 0;
  float f = static_cast<float>(delta) / 53.0f;
  std::int32_t n = round_saturate(static_cast<double>(f));
  if (n == 0) n = delta > 0 ? 1 : -1;
  if (n > 32767) n = 32767;
  if (n < -32768) n = -32768;
  return static_cast<std::int16_t>(n);
}

// Clamps before narrowing, because a plain cast would wrap: -1 would become 65535, the opposite
// edge.
void on_pointer_moved(const Senders& s, int x, int y) {
  auto clamp = [](int v) { return static_cast<std::uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v)); };
  s.send(InputEvent(InputEvent::PointerMove{clamp(x), clamp(y)}));
}

void on_pointer_button(HeldInput& held, const Senders& s, int button, bool pressed) {
  // Checked before the cast to the enum, so other numbers are neither recorded nor sent.
  if (button < 0 || button > 4) return;
  InputEvent ev(InputEvent::PointerButton{static_cast<qk_proto::MouseButton>(button), pressed});
  held.record(ev);
  s.send(ev);
}

void on_wheel(const Senders& s, int dx, int dy) {
  // A zero on one axis is still sent, as 0 notches, along with the movement on the other.
  if (dx == 0 && dy == 0) return;
  s.send(InputEvent(InputEvent::PointerWheel{wheel_notches(dx), wheel_notches(dy)}));
}

// Looks only at the first character and picks one of four cases, in an order that matters. The key
// table comes first, so 0x08 gives its table code even with Ctrl held, while 0x03 falls through to
// the letter C. Without Ctrl a printable character is sent as text on its press, and its release
// normally sends nothing.
void on_key_event(HeldInput& held, const Senders& s, const std::u32string& text, bool pressed, bool ctrl) {
  if (text.empty()) return;
  char32_t ch = text[0];
  std::optional<InputEvent> ev;
  if (auto code = key_table_code(ch)) {
    ev = InputEvent(InputEvent::KeyStroke{*code, pressed});
  } else if (auto letter = ctrl ? ctrl_letter_code(ch) : std::nullopt) {
    // Sent as a key stroke instead of text so that the remote sees the letter together with the
    // Ctrl key already down.
    ev = InputEvent(InputEvent::KeyStroke{*letter, pressed});
  } else if (pressed && ch >= 0x20 && ch != 0x7F && !(ch >= 0xF700 && ch <= 0xF8FF)) {
    // Characters from 0xF700 to 0xF8FF are left out so that special keys the table does not know
    // are not typed as text.
    ev = InputEvent(InputEvent::TextInput{static_cast<std::uint32_t>(ch)});
  } else if (!pressed) {
    // A letter pressed with Ctrl and released after Ctrl still has its key down on the remote:
    // release it there too.
    if (auto letter = ctrl_letter_code(ch); letter && held.keys.count(*letter))
      ev = InputEvent(InputEvent::KeyStroke{*letter, false});
  }
  if (!ev) return;
  held.record(*ev);
  s.send(*ev);
}

// Presses the keys in table order and releases them in reverse, as a hand would: Alt+Tab becomes
// 0x38 down, 0x0F down, 0x0F up, 0x38 up. Each event is recorded as well, so the combination
// leaves none of its keys marked as held.
void on_send_key_combo(HeldInput& held, const Senders& s, int index) {
  if (index < 0 || index > 7) {
    QK_LOG_WARN("quelmark", "unknown key combination requested", {{"index", index}});
    return;
  }
  const KeyCombo& combo = key_combos()[static_cast<std::size_t>(index)];
  std::vector<InputEvent> events;
  for (auto code : combo.codes) events.emplace_back(InputEvent::KeyStroke{code, true});
  for (auto it = combo.codes.rbegin(); it != combo.codes.rend(); ++it)
    events.emplace_back(InputEvent::KeyStroke{*it, false});
  QK_LOG_DEBUG("quelmark", "sending key combination", {{"combination", combo.name}});
  for (const auto& ev : events) {
    held.record(ev);
    s.send(ev);
  }
}

// Sends a release for each key and button still down, as the remote would otherwise keep them
// pressed. The record is emptied before sending, so a second call, for instance when the window
// goes inactive and input is then switched off, sends nothing more.
void release_held_input(HeldInput& held, const Senders& s) {
  std::vector<InputEvent> releases;
  for (auto code : held.keys) releases.emplace_back(InputEvent::KeyStroke{code, false});
  for (auto b : held.buttons)
    releases.emplace_back(InputEvent::PointerButton{static_cast<qk_proto::MouseButton>(b), false});
  held.keys.clear();
  held.buttons.clear();
  for (const auto& ev : releases) s.send(ev);
}

// The releases go out before input is disabled; sent afterwards, they would follow the command
// that turns input off.
void on_input_active_changed(HeldInput& held, const Senders& s, bool active) {
  if (!active) release_held_input(held, s);
  s.send(UiCommand::SetInputEnabled{active});
}

// Only lets go of what is held; input stays enabled, so nothing has to be switched on again when
// the window returns.
void on_session_window_inactive(HeldInput& held, const Senders& s) { release_held_input(held, s); }

void on_session_end(const UiState& /*st*/, MainUi* /*main*/, SessionUi* session, const Senders& s) {
  // The session window only ever shows this reri's outgoing session, so its end and close
  // stop that one, never a session this reri hosts.
  s.send(UiCommand::StopSession{DirectionOutgoing});
  // A failed hide is ignored, since the stop has already been sent.
  if (session) (void)session->hide();
}

void on_toggle_fullscreen(SessionUi* session) {
  if (!session) return;
  bool next = !session->fullscreen();
  session->set_fullscreen(next);
  session->set(session_win::fullscreen, next);
}

void on_show_session_window(SessionUi* session) {
  if (!session) return;
  (void)session->show();
  session->set_minimized(false);
  session->raise();
}

// Each bit of `edges` names a dragged side: 1 left, 2 right, 4 top, 8 bottom, and a corner sets
// two. Distances and the 480 by 320 minimum are logical and are scaled to pixels first, so at
// scale 1.5 the minimum is 720 by 480. Sums are made in 64 bits and clamped at the end.
void on_resize_window(UiWindow* w, int edges, double dx, double dy) {
  if (!w) return;
  double s = w->scale_factor();
  std::int64_t dxp = round_saturate(dx * s), dyp = round_saturate(dy * s);
  std::int64_t min_w = round_saturate(480 * s), min_h = round_saturate(320 * s);
  QPoint p = w->position();
  QSize z = w->size();
  std::int64_t x = p.x(), y = p.y(), width = z.width(), height = z.height();
  // Dragging the left side moves x and shrinks the width by the same amount, so the right side
  // stays put. The step stops at the minimum: at scale 1, a width of 500 dragged by 50 moves only
  // 20 and ends at 480. Limiting the width alone would push the whole window along.
  if (edges & 1) {
    std::int64_t k = std::min(width - min_w, dxp);
    x += k;
    width -= k;
  }
  std::int64_t new_w = (edges & 2) ? std::max(width + dxp, min_w) : width;
  // The top side works like the left one, keeping the bottom where it is.
  if (edges & 4) {
    std::int64_t k = std::min(height - min_h, dyp);
    y += k;
    height -= k;
  }
  std::int64_t new_h = (edges & 8) ? std::max(height + dyp, min_h) : height;
  auto clamp32 = [](std::int64_t v) {
    return static_cast<int>(
        std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  w->set_position(QPoint(clamp32(x), clamp32(y)));
  w->set_size(QSize(clamp32(new_w), clamp32(new_h)));
}

}  // namespace qk_ui::shell
