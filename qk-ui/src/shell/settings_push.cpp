#include "shell/settings_push.h"

#include <fmt/format.h>

#include <qk_client_core/settings/config.h>
#include <qk_client_core/settings/settings_whitelist.h>
#include <qk_runtime/log.h>

namespace qk_ui::shell {

using qk_client_core::FileTransferPolicy;
using qk_client_core::SettingsSnapshot;
using qk_client_core::UiCommand;

FileTransferPolicy file_policy_from_ui(bool enabled, std::int32_t size_index, const std::array<bool, 8>& flags) {
  FileTransferPolicy p;
  if (!enabled) {
    p.max_bytes = 0;
    return p;
  }
  switch (size_index) {
    case 0:
      p.max_bytes = 52'428'800ull;
      break;
    case 2:
      p.max_bytes = 262'144'000ull;
      break;
    case 3:
      p.max_bytes = std::nullopt;
      break;
    default:
      p.max_bytes = 104'857'600ull;
      break;
  }
  static constexpr const char* NAMES[7] = {"pdf", "docx", "xlsx", "png", "jpg", "zip", "exe"};
  for (std::size_t i = 0; i < 7; ++i)
    if (flags[i]) p.extensions.emplace_back(NAMES[i]);
  p.allow_all = flags[7];
  return p;
}

qk_proto::ClipboardDirection clipboard_mode_from_ui(bool enabled, std::int32_t direction_index) {
  using qk_proto::ClipboardDirection;
  if (!enabled) return ClipboardDirection::Off;
  if (direction_index == 1) return ClipboardDirection::HostToViewer;
  if (direction_index == 2) return ClipboardDirection::ViewerToHost;
  return ClipboardDirection::Bidirectional;
}

qk_client_core::VideoPrefs video_prefs_from_ui(std::int32_t resolution_index, std::int32_t fps_index,
                                               std::int32_t preset_index) {
  qk_client_core::VideoPrefs v;
  v.max_height = qk_client_core::resolution_max_height(resolution_index);
  v.fps = qk_client_core::fps_cap(fps_index);
  v.preset = (preset_index >= 0 && preset_index <= 3) ? static_cast<std::uint8_t>(preset_index) : 0;
  return v;
}

namespace {
bool to_ui(bool v) { return v; }
int to_ui(std::int32_t v) { return v; }
QString to_ui(const std::string& v) { return QString::fromStdString(v); }
void from_ui(bool& out, bool v) { out = v; }
void from_ui(std::int32_t& out, int v) { out = v; }
void from_ui(std::string& out, const QString& v) { out = v.toStdString(); }
}  // namespace

void read_page_settings(const MainUi& w, SettingsSnapshot& d) {
#define QK_READ_SETTING(id, kind, fallback, ui_id, ...) from_ui(d.id, w.get(main_win::ui_id));
  QK_SETTINGS_KEYS(QK_SETTINGS_IGNORE, QK_READ_SETTING, QK_SETTINGS_IGNORE)
#undef QK_READ_SETTING
}

void apply_snapshot_to_ui(MainUi& w, const SettingsSnapshot& s) {
#define QK_PUSH_SETTING(id, kind, fallback, ui_id, ...) w.set(main_win::ui_id, to_ui(s.id));
  QK_SETTINGS_KEYS(QK_SETTINGS_IGNORE, QK_PUSH_SETTING, QK_SETTINGS_IGNORE)
#undef QK_PUSH_SETTING
  w.set(main_win::clipboard_direction, s.clipboard_direction_index);
  for (std::size_t i = 0; i < 7; ++i) w.set(main_win::file_allow[i], s.file_type_flags[i]);
  w.set(main_win::file_allow[7], s.file_allow_all);
  w.set(main_win::unattended_enabled, s.unattended_enabled);
  w.set(main_win::unattended_has_password, s.unattended_password_set);
  w.set(main_win::unattended_ip_whitelist_error, whitelist_error_text(s.unattended_ip_whitelist));
  w.set(main_win::settings_dirty, false);
}

QString whitelist_error_text(const std::string& ip_whitelist) {
  if (qk_client_core::ip_whitelist_blank(ip_whitelist)) return {};
  if (qk_client_core::parse_ip_whitelist(ip_whitelist).empty())
    return QStringLiteral("No address or network here is valid, so no desk can connect this way.");
  const auto skipped = qk_client_core::unparsed_whitelist_items(ip_whitelist);
  if (skipped.empty()) return {};
  // The items as written, the first few of them, each cut short when long.
  constexpr std::size_t NAMED = 5, ITEM_CHARS = 40;
  std::string named;
  for (std::size_t i = 0; i < skipped.size() && i < NAMED; ++i) {
    QString item = QString::fromUtf8(skipped[i].data(), static_cast<qsizetype>(skipped[i].size()));
    if (item.size() > static_cast<qsizetype>(ITEM_CHARS))
      item = item.left(static_cast<qsizetype>(ITEM_CHARS) - 1) + QStringLiteral("…");
    if (!named.empty()) named += ", ";
    named += "“" + item.toStdString() + "”";
  }
  if (skipped.size() > NAMED) named += fmt::format(" and {} more", skipped.size() - NAMED);
  const bool one = skipped.size() == 1;
  return QString::fromStdString(
      fmt::format("Not understood: {}. Until {} fixed or removed, only the other entries apply.", named,
                  one ? "it is" : "they are"));
}

void apply_unattended_password_result(MainUi& main, const std::string& error) {
  if (error.empty()) {
    main.set(main_win::unattended_has_password, true);
    main.set(main_win::unattended_password_error, QString());
    QK_LOG_INFO("quelmark", "unattended password stored");
    return;
  }
  // What is stored is unchanged; the page says so and why.
  main.set(main_win::unattended_has_password, qk_client_core::load_settings_snapshot().unattended_password_set);
  main.set(main_win::unattended_password_error, QString::fromStdString("the password could not be stored: " + error));
  QK_LOG_WARN("quelmark", "unattended password not stored", {{"error", qk_runtime::log::Display{error}}});
}

UiCommand::SetUnattendedPrefs unattended_prefs(const qk_client_core::SettingsSnapshot& d) {
  UiCommand::SetUnattendedPrefs u;
  u.ip_whitelist = d.unattended_ip_whitelist;
  u.idle_lock_index = static_cast<std::uint32_t>(d.unattended_idle_lock_index);
  u.enabled = d.unattended_enabled;
  u.require_2fa = d.unattended_require_2fa;
  u.notify = d.unattended_notify_enabled;
  return u;
}

void apply_settings_to_ui(MainUi& main) { apply_snapshot_to_ui(main, qk_client_core::load_settings_snapshot()); }

void apply_window_state(MainUi& w, const SettingsSnapshot& s) {
  w.set(main_win::rail_pinned, s.rail_pinned);
  if (s.window_size_valid) w.set_logical_size(QSize(static_cast<int>(s.window_w), static_cast<int>(s.window_h)));
  if (s.window_maximized) {
    w.set_maximized(true);
    w.set(main_win::window_maximized, true);
  }
}

void push_setting_groups(const Senders& senders, const SettingsSnapshot& s) {
  senders.send(UiCommand::SetClipboardMode{clipboard_mode_from_ui(s.clipboard_enabled, s.clipboard_direction_index)});
  std::array<bool, 8> flags{};
  for (std::size_t i = 0; i < 7; ++i) flags[i] = s.file_type_flags[i];
  flags[7] = s.file_allow_all;
  senders.send(UiCommand::SetFilePolicy{file_policy_from_ui(s.file_transfer_enabled, s.file_max_size_index, flags)});
  senders.send(UiCommand::SetVideoPrefs{video_prefs_from_ui(s.resolution_index, s.fps_cap_index, s.perf_preset_index)});
  UiCommand::SetUnattendedPrefs u;
  u.ip_whitelist = s.unattended_ip_whitelist;
  u.idle_lock_index = static_cast<std::uint32_t>(s.unattended_idle_lock_index);
  u.enabled = s.unattended_enabled;
  u.require_2fa = s.unattended_require_2fa;
  u.notify = s.unattended_notify_enabled;
  senders.send(std::move(u));
}

std::string first_run_message(const std::string& path_text) {
  return "Quelmark needs a homebase address before it can connect.\n"
         "Set the QK_HOMEBASE and QK_HOMEBASE_SPKI environment variables, or create/edit:\n" +
         path_text;
}

void show_first_run_prompt(MainUi& main, const std::string& error_chain_text) {
  auto path = qk_client_core::settings_path();
  std::string path_text = path ? path->string() : std::string("settings.json");
  QK_LOG_ERROR("quelmark", "no settings configured — showing first-run prompt",
               {{"error", qk_runtime::log::Display{error_chain_text}}});
  main.set(main_win::setup_needed, true);
  main.set(main_win::setup_message, QString::fromStdString(first_run_message(path_text)));
}

}  // namespace qk_ui::shell
