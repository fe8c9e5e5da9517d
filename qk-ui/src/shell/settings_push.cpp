/*
 * Carries a settings snapshot two ways: as property writes on the main window and as commands to
 * the client core. The window side goes through a macro table plus a few properties set by hand.
 * The same code words what the user reads about those settings: the address list's error, the
 * outcome of storing a password and the first-run prompt. The functions keep no state of their
 * own, so what they show comes from their arguments or from the settings they read again.
 */
#include "shell/settings_push.h"

#include <fmt/format.h>

#include <qk_client_core/settings/config.h>
#include <qk_client_core/settings/setting_groups.h>
#include <qk_client_core/settings/settings_whitelist.h>
#include <qk_runtime/log.h>

namespace qk_ui::shell {

using qk_client_core::SettingsSnapshot;
using qk_client_core::UiCommand;

// apply_snapshot_to_ui walks both arrays with one index. The check covers their length, not their
// order.
static_assert(main_win::file_allow.size() == std::tuple_size_v<qk_client_core::FileTypeSwitches>);

namespace {
// Overloads let the macro below pick the conversion from the type of the snapshot's field.
bool to_ui(bool v) { return v; }
int to_ui(std::int32_t v) { return v; }
QString to_ui(const std::string& v) { return QString::fromStdString(v); }
}  // namespace

void apply_snapshot_to_ui(MainUi& w, const SettingsSnapshot& s) {
// `id` must name a field of the snapshot and `ui_id` a property in main_win; a mismatch does not
// compile.
#define QK_PUSH_SETTING(id, kind, fallback, ui_id, ...) w.set(main_win::ui_id, to_ui(s.id));
  QK_SETTINGS_KEYS(QK_SETTINGS_IGNORE, QK_PUSH_SETTING, QK_SETTINGS_IGNORE)
#undef QK_PUSH_SETTING
  w.set(main_win::clipboard_direction, s.clipboard_direction_index);
  const qk_client_core::FileTypeSwitches types = qk_client_core::file_type_switches(s);
  // Switch i goes to property i, so the two arrays must list the file types in the same order.
  for (std::size_t i = 0; i < types.size(); ++i) w.set(main_win::file_allow[i], types[i]);
  w.set(main_win::unattended_enabled, s.unattended_enabled);
  w.set(main_win::unattended_has_password, s.unattended_password_set);
  // Worked out from the snapshot's own list, so the message fits the text written with it.
  w.set(main_win::unattended_ip_whitelist_error, whitelist_error_text(s.unattended_ip_whitelist));
  // Last, so the flag ends false whatever the writes above did to it.
  w.set(main_win::settings_dirty, false);
}

QString whitelist_error_text(const std::string& ip_whitelist) {
  // Asked first, so that a blank list is not reported as one without a valid entry.
  if (qk_client_core::ip_whitelist_blank(ip_whitelist)) return {};
  if (qk_client_core::parse_ip_whitelist(ip_whitelist).empty())
    return QStringLiteral("No address or network here is valid, so no desk can connect this way.");
  const auto skipped = qk_client_core::unparsed_whitelist_items(ip_whitelist);
  if (skipped.empty()) return {};
  // The items as written, the first few of them, each cut short when long.
  constexpr std::size_t NAMED = 5, ITEM_CHARS = 40;
  std::string named;
  for (std::size_t i = 0; i < skipped.size() && i < NAMED; ++i) {
    // Cut as a QString, not as bytes, so a multi-byte UTF-8 sequence is not split. An item of 50
    // characters becomes 39 and the ellipsis, 40 in all.
    QString item = QString::fromUtf8(skipped[i].data(), static_cast<qsizetype>(skipped[i].size()));
    if (item.size() > static_cast<qsizetype>(ITEM_CHARS))
      item = item.left(static_cast<qsizetype>(ITEM_CHARS) - 1) + QStringLiteral("…");
    if (!named.empty()) named += ", ";
    named += "“" + item.toStdString() + "”";
  }
  // With 7 items skipped, five are quoted and " and 2 more" follows.
  if (skipped.size() > NAMED) named += fmt::format(" and {} more", skipped.size() - NAMED);
  const bool one = skipped.size() == 1;
  return QString::fromStdString(
      fmt::format("Not understood: {}. Until {} fixed or removed, only the other entries apply.", named,
                  one ? "it is" : "they are"));
}

void apply_unattended_password_result(MainUi& main, const std::string& error) {
  if (error.empty()) {
    main.set(main_win::unattended_has_password, true);
    // Clears the message an earlier failed attempt may have left.
    main.set(main_win::unattended_password_error, QString());
    QK_LOG_INFO("quelmark", "unattended password stored");
    return;
  }
  // What is stored is unchanged; the page says so and why.
  main.set(main_win::unattended_has_password, qk_client_core::load_settings_snapshot().unattended_password_set);
  main.set(main_win::unattended_password_error, QString::fromStdString("the password could not be stored: " + error));
  QK_LOG_WARN("quelmark", "unattended password not stored", {{"error", qk_runtime::log::Display{error}}});
}

void apply_window_state(MainUi& w, const SettingsSnapshot& s) {
  w.set(main_win::rail_pinned, s.rail_pinned);
  if (s.window_size_valid) w.set_logical_size(QSize(static_cast<int>(s.window_w), static_cast<int>(s.window_h)));
  // A false value changes nothing here: the window stays in the state it was created in.
  if (s.window_maximized) {
    w.set_maximized(true);
    w.set(main_win::window_maximized, true);
  }
}

void push_setting_groups(const Senders& senders, const SettingsSnapshot& s) {
  senders.send(UiCommand::SetClipboardMode{qk_client_core::settings_clipboard_mode(s)});
  senders.send(UiCommand::SetFilePolicy{qk_client_core::settings_file_policy(s)});
  senders.send(UiCommand::SetVideoPrefs{qk_client_core::settings_video_prefs(s)});
  // Not wrapped like the three above, since the helper already returns something that can be sent.
  senders.send(qk_client_core::settings_unattended_prefs(s));
}

std::string first_run_message(const std::string& path_text) {
  return "Quelmark needs a homebase address before it can connect.\n"
         "Set the QK_HOMEBASE and QK_HOMEBASE_SPKI environment variables, or create/edit:\n" +
         path_text;
}

void show_first_run_prompt(MainUi& main, const std::string& error_chain_text) {
  auto path = qk_client_core::settings_path();
  // Without a path the prompt still names the file to look for.
  std::string path_text = path ? path->string() : std::string("settings.json");
  QK_LOG_ERROR("quelmark", "no settings configured — showing first-run prompt",
               {{"error", qk_runtime::log::Display{error_chain_text}}});
  main.set(main_win::setup_needed, true);
  main.set(main_win::setup_message, QString::fromStdString(first_run_message(path_text)));
}

}  // namespace qk_ui::shell
