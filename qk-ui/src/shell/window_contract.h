// The contract between the shell and its two windows: every property and callback of the main
// and session windows, declared once with its contract name (kebab-case) and its type.
//
// The shell writes and reads window properties only through these declarations, so a misspelt
// name or a value of the wrong type does not compile, and a main-window property cannot be set
// on the session window. In QML each name is its lowerCamelCase form ("in-session" is
// `inSession`, callback "end-session" is the signal `endSession`); `check_window_contract`
// compares the loaded QML roots with the declarations.
//
// Value types and the QML types they stand for: bool (bool), int (int), double (real),
// QString (string), QImage (image), QVariantList, QVariantMap and QStringList (var).
#pragma once

#include <QImage>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qk_client_core/settings/settings_fields.h>

namespace qk_ui::shell {

// The two windows, as tags of their declarations.
struct MainWindowContract {};
struct SessionWindowContract {};

template <class Window, class T>
struct Property {
  using window = Window;
  using type = T;
  const char* name;  // contract name
};

template <class Window, class... Args>
struct Callback {
  using window = Window;
  const char* name;  // contract name
};

// ---- the main window ------------------------------------------------------------------
// The values of the settings pages come from the settings table (settings_fields.h): each of
// its settings is a main-window property, declared below with the rows of
// QK_MAIN_WINDOW_PROPERTIES. QK_MAIN_WINDOW_SETTINGS expands to QK_SETTING_PROPERTY(id,
// contract, type) for each; its users define QK_SETTING_PROPERTY as their row macro.
#define QK_UI_KIND_Bool bool
#define QK_UI_KIND_Int int
#define QK_UI_KIND_Text QString
#define QK_MAIN_WINDOW_SETTING_ROW(id, kind, fallback, ui_id, contract, qml) \
  QK_SETTING_PROPERTY(ui_id, contract, QK_UI_KIND_##kind)
#define QK_MAIN_WINDOW_SETTINGS QK_SETTINGS_KEYS(QK_SETTINGS_IGNORE, QK_MAIN_WINDOW_SETTING_ROW, QK_SETTINGS_IGNORE)

#define QK_MAIN_WINDOW_PROPERTIES(P)                                         \
  P(account_awaiting_approval, "account-awaiting-approval", bool)            \
  P(account_show_create, "account-show-create", bool)                        \
  P(totp_secret, "totp-secret", QString)                                     \
  P(totp_uri, "totp-uri", QString)                                           \
  P(totp_enrolling, "totp-enrolling", bool)                                  \
  P(totp_unattended, "totp-unattended", bool)                                \
  P(account_message, "account-message", QString)                             \
  P(signed_in, "signed-in", bool)                                            \
  P(account_open, "account-open", bool)                                      \
  P(account_name, "account-name", QString)                                   \
  P(clipboard_direction, "clipboard-direction", int)                         \
  P(file_allow_pdf, "file-allow-pdf", bool)                                  \
  P(file_allow_docx, "file-allow-docx", bool)                                \
  P(file_allow_xlsx, "file-allow-xlsx", bool)                                \
  P(file_allow_png, "file-allow-png", bool)                                  \
  P(file_allow_jpg, "file-allow-jpg", bool)                                  \
  P(file_allow_zip, "file-allow-zip", bool)                                  \
  P(file_allow_exe, "file-allow-exe", bool)                                  \
  P(file_allow_all, "file-allow-all", bool)                                  \
  P(unattended_enabled, "unattended-enabled", bool)                          \
  P(unattended_has_password, "unattended-has-password", bool)                \
  P(unattended_password_error, "unattended-password-error", QString)         \
  P(unattended_ip_whitelist_error, "unattended-ip-whitelist-error", QString) \
  P(settings_dirty, "settings-dirty", bool)                                  \
  P(settings_save_error, "settings-save-error", QString)                     \
  P(tray_available, "tray-available", bool)                                  \
  P(settings_section, "settings-section", int)                               \
  P(reri_name, "reri-name", QString)                                         \
  P(pin, "pin", QString)                                                     \
  P(pin_age, "pin-age", double)                                              \
  P(pin_rotates_in, "pin-rotates-in", QString)                               \
  P(homebase_online, "homebase-online", bool)                                \
  P(pin_entry, "pin-entry", QString)                                         \
  P(pin_entry_length, "pin-entry-length", int)                               \
  P(pin_entry_cells, "pin-entry-cells", QStringList)                         \
  P(connect_target_name, "connect-target-name", QString)                     \
  P(current_page, "current-page", int)                                       \
  P(machines_preview, "machines-preview", QVariantList)                      \
  P(saved_connections, "saved-connections", QVariantList)                    \
  P(in_session, "in-session", bool)                                          \
  P(live_sessions, "live-sessions", QVariantList)                            \
  P(session_flags, "session-flags", QVariantMap)                             \
  P(session_peer_id, "session-peer-id", QString)                             \
  P(session_peer_name, "session-peer-name", QString)                         \
  P(session_peer_id_decimal, "session-peer-id-decimal", QString)             \
  P(session_elapsed, "session-elapsed", QString)                             \
  P(session_stats_line, "session-stats-line", QString)                       \
  P(latency_text, "latency-text", QString)                                   \
  P(latency_peak_text, "latency-peak-text", QString)                         \
  P(latency_low_text, "latency-low-text", QString)                           \
  P(latency_chart, "latency-chart", QVariantList)                            \
  P(throughput_text, "throughput-text", QString)                             \
  P(send_queue_text, "send-queue-text", QString)                             \
  P(send_queue_stalled, "send-queue-stalled", bool)                          \
  P(send_queue_high, "send-queue-high", bool)                                \
  P(consent_request, "consent-request", QVariantMap)                         \
  P(consent_seconds_left, "consent-seconds-left", int)                       \
  P(consent_open, "consent-open", bool)                                      \
  P(unattended_prompt_open, "unattended-prompt-open", bool)                  \
  P(unattended_needs_code, "unattended-needs-code", bool)                    \
  P(key_changed_open, "key-changed-open", bool)                              \
  P(key_changed_reri_id, "key-changed-reri-id", QString)                     \
  P(setup_needed, "setup-needed", bool)                                      \
  P(setup_message, "setup-message", QString)                                 \
  P(lockout_visible, "lockout-visible", bool)                                \
  P(lockout_attempts, "lockout-attempts", int)                               \
  P(lockout_seconds, "lockout-seconds", int)                                 \
  P(banner_visible, "banner-visible", bool)                                  \
  P(banner_text, "banner-text", QString)                                     \
  P(window_maximized, "window-maximized", bool)                              \
  P(rail_pinned, "rail-pinned", bool)

#define QK_MAIN_WINDOW_CALLBACKS(C)                                                             \
  C(close_window, "close-window")                                                               \
  C(minimize_window, "minimize-window")                                                         \
  C(toggle_maximized, "toggle-maximized")                                                       \
  C(move_window, "move-window", double, double)                                                 \
  C(show_session_window, "show-session-window")                                                 \
  C(connect, "connect", QString)                                                                \
  C(pin_edited, "pin-edited", QString)                                                          \
  C(copy_pin, "copy-pin")                                                                       \
  C(request_new_pin, "request-new-pin")                                                         \
  C(end_session, "end-session", int)                                                            \
  C(open_live_session, "open-live-session")                                                     \
  C(answer_consent, "answer-consent", bool, bool)                                               \
  C(unattended_connect, "unattended-connect", QString, QString)                                 \
  C(cancel_unattended, "cancel-unattended")                                                     \
  C(save_reri, "save-reri", QString, QString)                                                   \
  C(forget_saved_reri, "forget-saved-reri", QString)                                            \
  C(sign_in, "sign-in", QString, QString, QString)                                              \
  C(sign_out, "sign-out")                                                                       \
  C(create_account, "create-account", QString, QString)                                         \
  C(verify_totp, "verify-totp", QString)                                                        \
  C(copy_text, "copy-text", QString)                                                            \
  C(clipboard_settings_changed, "clipboard-settings-changed", bool, int)                        \
  C(file_settings_changed, "file-settings-changed", bool, int, QVariant)                        \
  C(general_settings_changed, "general-settings-changed", bool, bool)                           \
  C(display_settings_changed, "display-settings-changed", int, int)                             \
  C(performance_settings_changed, "performance-settings-changed", int, int)                     \
  C(unattended_settings_changed, "unattended-settings-changed", int, bool, bool, bool, QString) \
  C(set_unattended_password, "set-unattended-password", QString, QString)                       \
  C(save_settings, "save-settings")                                                             \
  C(discard_settings, "discard-settings")                                                       \
  C(set_host_option, "set-host-option", bool)

// ---- the session window ---------------------------------------------------------------
#define QK_SESSION_WINDOW_PROPERTIES(P)                \
  P(open_panel, "open-panel", int)                     \
  P(control_enabled, "control-enabled", bool)          \
  P(control_granted, "control-granted", bool)          \
  P(keys_panel_open, "keys-panel-open", bool)          \
  P(transfer_progress, "transfer-progress", double)    \
  P(transfer_status, "transfer-status", QString)       \
  P(fullscreen, "fullscreen", bool)                    \
  P(in_session, "in-session", bool)                    \
  P(session_title, "session-title", QString)           \
  P(session_label, "session-label", QString)           \
  P(session_elapsed, "session-elapsed", QString)       \
  P(session_stats_line, "session-stats-line", QString) \
  P(stat_latency, "stat-latency", QString)             \
  P(stat_fps, "stat-fps", QString)                     \
  P(stat_throughput, "stat-throughput", QString)       \
  P(stat_loss, "stat-loss", QString)                   \
  P(stat_resolution, "stat-resolution", QString)       \
  P(stat_quality, "stat-quality", QString)             \
  P(stat_codec, "stat-codec", QString)                 \
  P(stat_encode_time, "stat-encode-time", QString)     \
  P(codec_in_software, "codec-in-software", bool)      \
  P(clipboard_history, "clipboard-history", QVariantList)

#define QK_SESSION_WINDOW_CALLBACKS(C)                   \
  C(pointer_moved, "pointer-moved", int, int)            \
  C(pointer_button, "pointer-button", int, bool)         \
  C(wheel_scrolled, "wheel-scrolled", int, int)          \
  C(key_event, "key-event", QString, bool, bool)         \
  C(input_activity, "input-activity", bool)              \
  C(send_key_combo, "send-key-combo", int)               \
  C(send_file, "send-file")                              \
  C(end_session, "end-session")                          \
  C(toggle_fullscreen, "toggle-fullscreen")              \
  C(toggle_maximized, "toggle-maximized")                \
  C(minimize_window, "minimize-window")                  \
  C(move_window, "move-window", double, double)          \
  C(resize_window, "resize-window", int, double, double) \
  C(close_requested, "close-requested")

#define QK_CONTRACT_PROPERTY(window, id, contract, type) inline constexpr Property<window, type> id{contract};
#define QK_CONTRACT_CALLBACK(window, id, contract, ...) \
  inline constexpr Callback<window __VA_OPT__(, ) __VA_ARGS__> id{contract};

namespace main_win {
#define QK_P(id, contract, type) QK_CONTRACT_PROPERTY(MainWindowContract, id, contract, type)
#define QK_C(id, contract, ...) QK_CONTRACT_CALLBACK(MainWindowContract, id, contract __VA_OPT__(, ) __VA_ARGS__)
QK_MAIN_WINDOW_PROPERTIES(QK_P)
#define QK_SETTING_PROPERTY QK_P
QK_MAIN_WINDOW_SETTINGS
#undef QK_SETTING_PROPERTY
QK_MAIN_WINDOW_CALLBACKS(QK_C)
#undef QK_P
#undef QK_C
// The file-type switches of the file-transfer page, in the order the policy lists them.
inline constexpr std::array<Property<MainWindowContract, bool>, 8> file_allow = {
    file_allow_pdf, file_allow_docx, file_allow_xlsx, file_allow_png,
    file_allow_jpg, file_allow_zip,  file_allow_exe,  file_allow_all};
}  // namespace main_win

namespace session_win {
#define QK_P(id, contract, type) QK_CONTRACT_PROPERTY(SessionWindowContract, id, contract, type)
#define QK_C(id, contract, ...) QK_CONTRACT_CALLBACK(SessionWindowContract, id, contract __VA_OPT__(, ) __VA_ARGS__)
QK_SESSION_WINDOW_PROPERTIES(QK_P)
QK_SESSION_WINDOW_CALLBACKS(QK_C)
#undef QK_P
#undef QK_C
}  // namespace session_win

#undef QK_CONTRACT_PROPERTY
#undef QK_CONTRACT_CALLBACK

// ---- the declarations as data, for the load-time check ---------------------------------
struct PropertyInfo {
  const char* name;
  QMetaType type;  // the value type in C++
};

struct CallbackInfo {
  const char* name;
  std::vector<QMetaType> parameters;
};

struct ContractTable {
  const char* window;  // "main window", "session window"
  std::vector<PropertyInfo> properties;
  std::vector<CallbackInfo> callbacks;
};

const ContractTable& main_window_contract();
const ContractTable& session_window_contract();

// The metatype the QML property of a value type has: lists and records are QML `var`.
QMetaType qml_property_type(QMetaType cpp);

// Every way `root` differs from `table`, one line each ("main window: property inSession is
// int, declared bool"); empty when they match.
std::vector<std::string> check_window_contract(const QObject& root, const ContractTable& table);

// "in-session" -> "inSession".
std::string kebab_to_camel(std::string_view kebab);

}  // namespace qk_ui::shell
