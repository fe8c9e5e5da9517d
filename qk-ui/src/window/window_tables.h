// The names and types of the two windows' properties and callbacks, as rows of X-macro
// tables: the one declaration that the shell's window contract (shell/window_contract.h) and
// the main window's QML base (MainWindowBase) both follow.
//
//   P(id, "contract-name", qmlName, Type)    a property
//   C(id, "contract-name", qmlName, Args...)  a callback: a signal of the window
//
// `id` is the shell's name (`main_win::id`, `session_win::id`), the contract name is
// kebab-case and `qmlName` is its lowerCamelCase form, the name in QML ("in-session" is
// `inSession`); `check_window_contract` reads the loaded windows by the contract name, so a
// QML name that is not the contract name's form fails it.
//
// Value types and the QML types they stand for: bool (bool), int (int), double (real),
// QString (string), QImage (image), QVariantList, QVariantMap and QStringList (var).
#pragma once

#include <qk_client_core/settings/settings_fields.h>

// ---- the main window ------------------------------------------------------------------
// The values of the settings pages come from the settings table (settings_fields.h): each of
// its settings is a main-window property, declared with the rows of QK_MAIN_WINDOW_PROPERTIES.
// QK_MAIN_WINDOW_SETTINGS expands to QK_SETTING_PROPERTY(id, contract, qml, type) for each;
// its users define QK_SETTING_PROPERTY as their row macro.
#define QK_UI_KIND_Bool bool
// Each QK_UI_KIND_ macro turns a setting's kind into its C++ type. QK_MAIN_WINDOW_SETTING_ROW
// makes the macro's name by pasting, so the suffix must match the kind token of the settings row
// letter for letter: Int pastes to QK_UI_KIND_Int, which then expands to int. A kind with no macro
// here leaves the pasted name standing where a type belongs, and the compiler stops at the first
// declaration that uses it. A new kind in the settings table therefore needs a new line here, with
// a type from the list at the top of this header.
#define QK_UI_KIND_Int int
// QString is a bare token here, so it need not be declared yet; it must be declared where a table
// is expanded into code. A Text setting gets the same type as a plain row such as account_name,
// and a row macro can declare both alike. The two differ if the row macro applies # or ## to its
// type parameter: those operands are not expanded first, so a setting would give QK_UI_KIND_Text
// where a plain row gives QString. Passing the type through one more macro before using # or ##
// removes the difference.
#define QK_UI_KIND_Text QString
// Adapts a six-field settings row to the four fields of a window property. It drops `id` and
// `fallback`, so the property's shell name is `ui_id`, not the setting's own id, and the window
// tables carry no default value. For example, a row (a, Int, 3, b_c, "b-c", bC) becomes
// QK_SETTING_PROPERTY(b_c, "b-c", bC, int). The number and order of the parameters must follow the
// settings table: a field added there fails to compile here until it is added to this list, while
// two swapped fields may be passed on unnoticed.
#define QK_MAIN_WINDOW_SETTING_ROW(id, kind, fallback, ui_id, contract, qml) \
  QK_SETTING_PROPERTY(ui_id, contract, qml, QK_UI_KIND_##kind)
// Takes no row macro as a parameter, unlike the P and C tables: the name QK_SETTING_PROPERTY is
// looked up where this macro is used, so each use takes the definition in force at that point.
// Define it before the use, and #undef it before giving it another meaning. QK_SETTINGS_KEYS takes
// three row macros by position, and the setting row has to stay in the second place. Code that
// needs the full set of main-window properties expands this as well as QK_MAIN_WINDOW_PROPERTIES,
// and a name must not occur in both, since they describe the same window.
#define QK_MAIN_WINDOW_SETTINGS QK_SETTINGS_KEYS(QK_SETTINGS_IGNORE, QK_MAIN_WINDOW_SETTING_ROW, QK_SETTINGS_IGNORE)

// The rows stand side by side with no separator, so P must supply its own semicolon or comma: with
// `type qml;` as its body, the pin_age row yields `double pinAge;`. Keep the three spellings of a
// row in step, with a capital for the first letter of each later word, even in abbreviations:
// unattended_ip_whitelist_error gives unattendedIpWhitelistError. A type must not contain a bare
// comma, which would split it into two arguments. Do not put a // comment between rows, because
// the lines are joined before comments are removed and the rest of the table would vanish.
#define QK_MAIN_WINDOW_PROPERTIES(P)                                                                     \
  P(account_awaiting_approval, "account-awaiting-approval", accountAwaitingApproval, bool)               \
  P(account_show_create, "account-show-create", accountShowCreate, bool)                                 \
  P(totp_secret, "totp-secret", totpSecret, QString)                                                     \
  P(totp_uri, "totp-uri", totpUri, QString)                                                              \
  P(totp_enrolling, "totp-enrolling", totpEnrolling, bool)                                               \
  P(totp_unattended, "totp-unattended", totpUnattended, bool)                                            \
  P(account_message, "account-message", accountMessage, QString)                                         \
  P(signed_in, "signed-in", signedIn, bool)                                                              \
  P(account_open, "account-open", accountOpen, bool)                                                     \
  P(account_name, "account-name", accountName, QString)                                                  \
  P(clipboard_direction, "clipboard-direction", clipboardDirection, int)                                 \
  P(file_allow_pdf, "file-allow-pdf", fileAllowPdf, bool)                                                \
  P(file_allow_docx, "file-allow-docx", fileAllowDocx, bool)                                             \
  P(file_allow_xlsx, "file-allow-xlsx", fileAllowXlsx, bool)                                             \
  P(file_allow_png, "file-allow-png", fileAllowPng, bool)                                                \
  P(file_allow_jpg, "file-allow-jpg", fileAllowJpg, bool)                                                \
  P(file_allow_zip, "file-allow-zip", fileAllowZip, bool)                                                \
  P(file_allow_exe, "file-allow-exe", fileAllowExe, bool)                                                \
  P(file_allow_all, "file-allow-all", fileAllowAll, bool)                                                \
  P(unattended_enabled, "unattended-enabled", unattendedEnabled, bool)                                   \
  P(unattended_has_password, "unattended-has-password", unattendedHasPassword, bool)                     \
  P(unattended_password_error, "unattended-password-error", unattendedPasswordError, QString)            \
  P(unattended_ip_whitelist_error, "unattended-ip-whitelist-error", unattendedIpWhitelistError, QString) \
  P(settings_dirty, "settings-dirty", settingsDirty, bool)                                               \
  P(settings_save_error, "settings-save-error", settingsSaveError, QString)                              \
  P(tray_available, "tray-available", trayAvailable, bool)                                               \
  P(settings_section, "settings-section", settingsSection, int)                                          \
  P(reri_name, "reri-name", reriName, QString)                                                           \
  P(pin, "pin", pin, QString)                                                                            \
  P(pin_age, "pin-age", pinAge, double)                                                                  \
  P(pin_rotates_in, "pin-rotates-in", pinRotatesIn, QString)                                             \
  P(homebase_online, "homebase-online", homebaseOnline, bool)                                            \
  P(pin_entry, "pin-entry", pinEntry, QString)                                                           \
  P(pin_entry_length, "pin-entry-length", pinEntryLength, int)                                           \
  P(pin_entry_cells, "pin-entry-cells", pinEntryCells, QStringList)                                      \
  P(connect_target_name, "connect-target-name", connectTargetName, QString)                              \
  P(connect_attempts_ended, "connect-attempts-ended", connectAttemptsEnded, int)                         \
  P(current_page, "current-page", currentPage, int)                                                      \
  P(machines_preview, "machines-preview", machinesPreview, QVariantList)                                 \
  P(saved_connections, "saved-connections", savedConnections, QVariantList)                              \
  P(in_session, "in-session", inSession, bool)                                                           \
  P(live_sessions, "live-sessions", liveSessions, QVariantList)                                          \
  P(session_flags, "session-flags", sessionFlags, QVariantMap)                                           \
  P(session_peer_id, "session-peer-id", sessionPeerId, QString)                                          \
  P(session_peer_name, "session-peer-name", sessionPeerName, QString)                                    \
  P(session_peer_id_decimal, "session-peer-id-decimal", sessionPeerIdDecimal, QString)                   \
  P(session_elapsed, "session-elapsed", sessionElapsed, QString)                                         \
  P(session_stats_line, "session-stats-line", sessionStatsLine, QString)                                 \
  P(latency_text, "latency-text", latencyText, QString)                                                  \
  P(latency_peak_text, "latency-peak-text", latencyPeakText, QString)                                    \
  P(latency_low_text, "latency-low-text", latencyLowText, QString)                                       \
  P(latency_chart, "latency-chart", latencyChart, QVariantList)                                          \
  P(throughput_text, "throughput-text", throughputText, QString)                                         \
  P(send_queue_text, "send-queue-text", sendQueueText, QString)                                          \
  P(send_queue_stalled, "send-queue-stalled", sendQueueStalled, bool)                                    \
  P(send_queue_high, "send-queue-high", sendQueueHigh, bool)                                             \
  P(consent_request, "consent-request", consentRequest, QVariantMap)                                     \
  P(consent_seconds_left, "consent-seconds-left", consentSecondsLeft, int)                               \
  P(consent_open, "consent-open", consentOpen, bool)                                                     \
  P(unattended_prompt_open, "unattended-prompt-open", unattendedPromptOpen, bool)                        \
  P(unattended_needs_code, "unattended-needs-code", unattendedNeedsCode, bool)                           \
  P(key_changed_open, "key-changed-open", keyChangedOpen, bool)                                          \
  P(key_changed_reri_id, "key-changed-reri-id", keyChangedReriId, QString)                               \
  P(setup_needed, "setup-needed", setupNeeded, bool)                                                     \
  P(setup_message, "setup-message", setupMessage, QString)                                               \
  P(lockout_visible, "lockout-visible", lockoutVisible, bool)                                            \
  P(lockout_attempts, "lockout-attempts", lockoutAttempts, int)                                          \
  P(lockout_seconds, "lockout-seconds", lockoutSeconds, int)                                             \
  P(banner_visible, "banner-visible", bannerVisible, bool)                                               \
  P(banner_text, "banner-text", bannerText, QString)                                                     \
  P(unattended_notice_visible, "unattended-notice-visible", unattendedNoticeVisible, bool)               \
  P(unattended_notice_text, "unattended-notice-text", unattendedNoticeText, QString)                     \
  P(window_maximized, "window-maximized", windowMaximized, bool)                                         \
  P(rail_pinned, "rail-pinned", railPinned, bool)

// C must be variadic, because the rows carry from no argument types (close_window) to five
// (unattended_settings_changed). With none, a body that writes a comma before __VA_ARGS__ leaves
// it dangling unless it uses __VA_OPT__. Arguments have types but no names, so swapping two of the
// same type, such as the three bools of unattended_settings_changed, still compiles; change the
// emitting QML and the handler together. A QML property x brings its own signal xChanged, so a
// property called generalSettings would clash with the generalSettingsChanged callback. The
// QVariant of file_settings_changed leaves the value's type open, so its handler has to convert
// it.
#define QK_MAIN_WINDOW_CALLBACKS(C)                                                                               \
  C(close_window, "close-window", closeWindow)                                                                    \
  C(minimize_window, "minimize-window", minimizeWindow)                                                           \
  C(toggle_maximized, "toggle-maximized", toggleMaximized)                                                        \
  C(move_window, "move-window", moveWindow, double, double)                                                       \
  C(show_session_window, "show-session-window", showSessionWindow)                                                \
  C(connect, "connect", connect, QString)                                                                         \
  C(pin_edited, "pin-edited", pinEdited, QString)                                                                 \
  C(copy_pin, "copy-pin", copyPin)                                                                                \
  C(request_new_pin, "request-new-pin", requestNewPin)                                                            \
  C(end_session, "end-session", endSession, int)                                                                  \
  C(open_live_session, "open-live-session", openLiveSession)                                                      \
  C(answer_consent, "answer-consent", answerConsent, bool, bool)                                                  \
  C(unattended_connect, "unattended-connect", unattendedConnect, QString, QString)                                \
  C(cancel_unattended, "cancel-unattended", cancelUnattended)                                                     \
  C(save_reri, "save-reri", saveReri, QString, QString)                                                           \
  C(forget_saved_reri, "forget-saved-reri", forgetSavedReri, QString)                                             \
  C(sign_in, "sign-in", signIn, QString, QString, QString)                                                        \
  C(sign_out, "sign-out", signOut)                                                                                \
  C(create_account, "create-account", createAccount, QString, QString)                                            \
  C(verify_totp, "verify-totp", verifyTotp, QString)                                                              \
  C(copy_text, "copy-text", copyText, QString)                                                                    \
  C(clipboard_settings_changed, "clipboard-settings-changed", clipboardSettingsChanged, bool, int)                \
  C(file_settings_changed, "file-settings-changed", fileSettingsChanged, bool, int, QVariant)                     \
  C(general_settings_changed, "general-settings-changed", generalSettingsChanged, bool, bool)                     \
  C(display_settings_changed, "display-settings-changed", displaySettingsChanged, int, int)                       \
  C(performance_settings_changed, "performance-settings-changed", performanceSettingsChanged, int, int)           \
  C(unattended_settings_changed, "unattended-settings-changed", unattendedSettingsChanged, int, bool, bool, bool, \
    QString)                                                                                                      \
  C(set_unattended_password, "set-unattended-password", setUnattendedPassword, QString, QString)                  \
  C(save_settings, "save-settings", saveSettings)                                                                 \
  C(discard_settings, "discard-settings", discardSettings)                                                        \
  C(set_host_option, "set-host-option", setHostOption, bool)

// ---- the session window ---------------------------------------------------------------
#define QK_SESSION_WINDOW_PROPERTIES(P)                                  \
  P(open_panel, "open-panel", openPanel, int)                            \
  P(control_enabled, "control-enabled", controlEnabled, bool)            \
  P(control_granted, "control-granted", controlGranted, bool)            \
  P(keys_panel_open, "keys-panel-open", keysPanelOpen, bool)             \
  P(transfer_progress, "transfer-progress", transferProgress, double)    \
  P(transfer_status, "transfer-status", transferStatus, QString)         \
  P(fullscreen, "fullscreen", fullscreen, bool)                          \
  P(in_session, "in-session", inSession, bool)                           \
  P(reconnecting, "reconnecting", reconnecting, bool)                    \
  P(session_title, "session-title", sessionTitle, QString)               \
  P(session_label, "session-label", sessionLabel, QString)               \
  P(session_elapsed, "session-elapsed", sessionElapsed, QString)         \
  P(session_stats_line, "session-stats-line", sessionStatsLine, QString) \
  P(stat_latency, "stat-latency", statLatency, QString)                  \
  P(stat_fps, "stat-fps", statFps, QString)                              \
  P(stat_throughput, "stat-throughput", statThroughput, QString)         \
  P(stat_loss, "stat-loss", statLoss, QString)                           \
  P(stat_resolution, "stat-resolution", statResolution, QString)         \
  P(stat_quality, "stat-quality", statQuality, QString)                  \
  P(stat_codec, "stat-codec", statCodec, QString)                        \
  P(stat_encode_time, "stat-encode-time", statEncodeTime, QString)       \
  P(codec_in_software, "codec-in-software", codecInSoftware, bool)       \
  P(clipboard_history, "clipboard-history", clipboardHistory, QVariantList)

// Some ids also occur in the main window's table, which works because the shell keeps them apart
// as main_win:: and session_win::; expanding both tables into one scope would declare them twice.
// The same id need not mean the same signature: end_session takes no argument here but an int in
// the main window, so one handler cannot be bound to both unchanged. minimize_window,
// toggle_maximized and move_window do agree in both. In resize_window the int comes before the two
// doubles, and since int and double convert to each other silently, a handler with them in another
// order may not be noticed by the compiler.
#define QK_SESSION_WINDOW_CALLBACKS(C)                                 \
  C(pointer_moved, "pointer-moved", pointerMoved, int, int)            \
  C(pointer_button, "pointer-button", pointerButton, int, bool)        \
  C(wheel_scrolled, "wheel-scrolled", wheelScrolled, int, int)         \
  C(key_event, "key-event", keyEvent, QString, bool, bool)             \
  C(input_activity, "input-activity", inputActivity, bool)             \
  C(send_key_combo, "send-key-combo", sendKeyCombo, int)               \
  C(send_file, "send-file", sendFile)                                  \
  C(end_session, "end-session", endSession)                            \
  C(toggle_fullscreen, "toggle-fullscreen", toggleFullscreen)          \
  C(toggle_maximized, "toggle-maximized", toggleMaximized)             \
  C(minimize_window, "minimize-window", minimizeWindow)                \
  C(move_window, "move-window", moveWindow, double, double)            \
  C(resize_window, "resize-window", resizeWindow, int, double, double) \
  C(close_requested, "close-requested", closeRequested)
