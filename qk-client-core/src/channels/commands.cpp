/*
 * Turns the UI, host and session command variants into short text, with passwords, codes and PINs
 * cut down to their length. The three wrappers work alike: name() looks up the active alternative
 * in a table, and to_debug_string visits the same variant and appends the fields to that name.
 * Small helpers at the top fix how secrets, quoted text, paths and optional values look, so the
 * same kind of field reads the same in all three. Commands are only read here, not changed.
 */
#include "qk_client_core/channels/command_types.h"

#include <fmt/format.h>

#include <type_traits>

#include <qk_runtime/text_escape.h>

namespace qk_client_core {

namespace {

template <class T>
inline constexpr bool always_false = false;

std::string quote_text(std::string_view s) { return qk_runtime::quoted(s); }

std::string secret(const SecretText& s) { return to_debug_string(s); }

// Keeps a missing code apart from an empty one: no value gives None, an empty secret gives
// Some(<secret: 0 bytes>), and six characters of ASCII give Some(<secret: 6 bytes>).
std::string optional_secret(const std::optional<SecretText>& s) {
  return s ? fmt::format("Some({})", to_debug_string(*s)) : std::string("None");
}

std::string path_text(const std::filesystem::path& p) { return quote_text(p.string()); }

std::string clipboard_text(ClipboardDirection d) { return std::string(qk_proto::wire_name(d)); }

}  // namespace

// The single place that decides how a SecretText is printed; the helpers above come here too. Only
// size() is read, so the content never enters the string.
std::string to_debug_string(const SecretText& s) { return fmt::format("<secret: {} bytes>", s.size()); }

// Doubled braces are fmt's escape for a literal brace. With max_height 1080 and fps 30 the text
// starts "VideoPrefs { max_height: Some(1080), fps: 30"; without a height that part reads None.
std::string to_debug_string(const VideoPrefs& p) {
  return fmt::format("VideoPrefs {{ max_height: {}, fps: {}, preset: {} }}",
                     p.max_height ? fmt::format("Some({})", *p.max_height) : std::string("None"), p.fps, p.preset);
}

std::string to_debug_string(const FileTransferPolicy& p) {
  std::string exts;
  for (const auto& e : p.extensions) {
    // The separator goes in front of an entry once the string holds something, so there is none at
    // either end: two extensions give one comma, and an empty list prints as [].
    if (!exts.empty()) exts += ", ";
    exts += quote_text(e);
  }
  return fmt::format("FileTransferPolicy {{ max_bytes: {}, extensions: [{}], allow_all: {} }}",
                     p.max_bytes ? fmt::format("Some({})", *p.max_bytes) : std::string("None"), exts, p.allow_all);
}

// The table is indexed by the variant's index, so its order must be that of the alternatives in
// the value member: index 0 is Connect, index 2 StopSession, index 20 Shutdown. Inserting or
// moving an alternative means the same change here, or later commands would be logged under a
// neighbour's name. The returned view points at a string literal and stays valid after the command
// is gone.
std::string_view UiCommand::name() const {
  static constexpr std::string_view names[] = {"Connect",
                                               "AnswerConsent",
                                               "StopSession",
                                               "SetHostOption",
                                               "SetClipboardMode",
                                               "SetInputEnabled",
                                               "SendFiles",
                                               "SetFilePolicy",
                                               "SetVideoPrefs",
                                               "SetUnattendedPrefs",
                                               "SetUnattendedPassword",
                                               "UnattendedConnect",
                                               "RequestNewPin",
                                               "RegisterAccount",
                                               "ConfirmTotp",
                                               "SignIn",
                                               "SignOut",
                                               "SaveReri",
                                               "ForgetSavedReri",
                                               "RefreshSavedDesks",
                                               "Shutdown"};
  return names[value.index()];
}

// Has its own table because the alternatives are numbered differently here: SendFiles is index 4,
// against 6 in UiCommand and 2 in SessionCommand. The tables can't be shared or copied across.
std::string_view HostCommand::name() const {
  static constexpr std::string_view names[] = {"SetHostOption", "SetClipboardMode",   "RequestNewPin",
                                               "StopSession",   "SendFiles",          "SetFilePolicy",
                                               "SetVideoPrefs", "SetUnattendedPrefs", "SetUnattendedPassword"};
  return names[value.index()];
}

// The same rule of matching order holds for this shorter list, where StopSession comes first at
// index 0.
std::string_view SessionCommand::name() const {
  static constexpr std::string_view names[] = {"StopSession", "SetInputEnabled", "SendFiles", "SetFilePolicy",
                                               "UnattendedConnect"};
  return names[value.index()];
}

// The visitor is instantiated once for each alternative, and if constexpr discards the branches
// for other types. That is required, not a matter of speed: v.pin, for example, would not compile
// for an alternative that lacks it. A new alternative still compiles without a branch and then
// prints as its name alone.
std::string to_debug_string(const UiCommand& c) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        const auto n = c.name();
        if constexpr (std::is_same_v<T, UiCommand::Connect>) {
          // A PIN is a secret as well: show only its length.
          return fmt::format("{} {{ pin: <{} bytes> }}", n, v.pin.size());
        } else if constexpr (std::is_same_v<T, UiCommand::AnswerConsent>) {
          return fmt::format("{} {{ allow: {}, allow_control: {}, request_number: {} }}", n, v.allow, v.allow_control,
                             v.request_number);
        } else if constexpr (std::is_same_v<T, UiCommand::StopSession>) {
          return fmt::format("{} {{ direction: {} }}", n, v.direction);
        } else if constexpr (std::is_same_v<T, UiCommand::SetHostOption>) {
          return fmt::format("{} {{ value: {} }}", n, v.value);
        } else if constexpr (std::is_same_v<T, UiCommand::SetClipboardMode>) {
          return fmt::format("{} {{ mode: {} }}", n, clipboard_text(v.mode));
        } else if constexpr (std::is_same_v<T, UiCommand::SetInputEnabled>) {
          return fmt::format("{} {{ enabled: {} }}", n, v.enabled);
        } else if constexpr (std::is_same_v<T, UiCommand::SendFiles>) {
          return fmt::format("{} {{ path: {} }}", n, path_text(v.path));
        } else if constexpr (std::is_same_v<T, UiCommand::SetFilePolicy>) {
          return fmt::format("{} {{ policy: {} }}", n, to_debug_string(v.policy));
        } else if constexpr (std::is_same_v<T, UiCommand::SetVideoPrefs>) {
          return fmt::format("{} {{ prefs: {} }}", n, to_debug_string(v.prefs));
        } else if constexpr (std::is_same_v<T, UiCommand::SetUnattendedPrefs>) {
          // The whitelist is written out in full, quoted, unlike the passwords; idle_lock_index
          // appears as the raw index, not as a duration.
          return fmt::format("{} {{ ip_whitelist: {}, idle_lock_index: {}, enabled: {}, require_2fa: {}, notify: {} }}",
                             n, quote_text(v.ip_whitelist), v.idle_lock_index, v.enabled, v.require_2fa, v.notify);
        } else if constexpr (std::is_same_v<T, UiCommand::SetUnattendedPassword>) {
          return fmt::format("{} {{ password: {} }}", n, secret(v.password));
        } else if constexpr (std::is_same_v<T, UiCommand::UnattendedConnect>) {
          // The code may be absent here, so it goes through optional_secret. SignIn below holds a
          // plain SecretText and uses secret directly.
          return fmt::format("{} {{ password: {}, totp_code: {} }}", n, secret(v.password),
                             optional_secret(v.totp_code));
        } else if constexpr (std::is_same_v<T, UiCommand::RegisterAccount>) {
          // The username stays readable in the output, while the password shows only its size.
          return fmt::format("{} {{ username: {}, password: {} }}", n, quote_text(v.username), secret(v.password));
        } else if constexpr (std::is_same_v<T, UiCommand::ConfirmTotp>) {
          return fmt::format("{} {{ code: {} }}", n, secret(v.code));
        } else if constexpr (std::is_same_v<T, UiCommand::SignIn>) {
          return fmt::format("{} {{ username: {}, password: {}, totp_code: {} }}", n, quote_text(v.username),
                             secret(v.password), secret(v.totp_code));
        } else if constexpr (std::is_same_v<T, UiCommand::SaveReri>) {
          return fmt::format("{} {{ reri_id: {}, label: {} }}", n, quote_text(v.reri_id), quote_text(v.label));
        } else if constexpr (std::is_same_v<T, UiCommand::ForgetSavedReri>) {
          return fmt::format("{} {{ reri_id: {} }}", n, quote_text(v.reri_id));
        } else {
          // Reached by RequestNewPin, SignOut, RefreshSavedDesks and Shutdown. The view is copied
          // into a string because the visitor's return type is fixed as std::string for all
          // branches.
          return std::string(n);
        }
      },
      c.value);
}

// Separate from the UiCommand printer since alternatives of the same name are distinct types and
// may carry other fields: SetUnattendedPassword holds a password there but a phc here, and
// StopSession prints a direction there but only its name here.
std::string to_debug_string(const HostCommand& c) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        const auto n = c.name();
        if constexpr (std::is_same_v<T, HostCommand::SetHostOption>) {
          return fmt::format("{} {{ value: {} }}", n, v.value);
        } else if constexpr (std::is_same_v<T, HostCommand::SetClipboardMode>) {
          return fmt::format("{} {{ mode: {} }}", n, clipboard_text(v.mode));
        } else if constexpr (std::is_same_v<T, HostCommand::SendFiles>) {
          return fmt::format("{} {{ path: {} }}", n, path_text(v.path));
        } else if constexpr (std::is_same_v<T, HostCommand::SetFilePolicy>) {
          return fmt::format("{} {{ policy: {} }}", n, to_debug_string(v.policy));
        } else if constexpr (std::is_same_v<T, HostCommand::SetVideoPrefs>) {
          return fmt::format("{} {{ prefs: {} }}", n, to_debug_string(v.prefs));
        } else if constexpr (std::is_same_v<T, HostCommand::SetUnattendedPrefs>) {
          return fmt::format("{} {{ ip_whitelist: {}, idle_lock_index: {}, enabled: {}, require_2fa: {}, notify: {} }}",
                             n, quote_text(v.ip_whitelist), v.idle_lock_index, v.enabled, v.require_2fa, v.notify);
        } else if constexpr (std::is_same_v<T, HostCommand::SetUnattendedPassword>) {
          // The hash is not the password, but it still stays out of logs.
          return fmt::format("{} {{ phc: <{} bytes> }}", n, v.phc.size());
        } else {
          // RequestNewPin and StopSession end up here.
          return std::string(n);
        }
      },
      c.value);
}

// Prints the session's alternatives in the same format as the other two, so a command such as
// SendFiles can be followed through the log by the same text.
std::string to_debug_string(const SessionCommand& c) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        const auto n = c.name();
        if constexpr (std::is_same_v<T, SessionCommand::SetInputEnabled>) {
          return fmt::format("{} {{ enabled: {} }}", n, v.enabled);
        } else if constexpr (std::is_same_v<T, SessionCommand::SendFiles>) {
          return fmt::format("{} {{ path: {} }}", n, path_text(v.path));
        } else if constexpr (std::is_same_v<T, SessionCommand::SetFilePolicy>) {
          return fmt::format("{} {{ policy: {} }}", n, to_debug_string(v.policy));
        } else if constexpr (std::is_same_v<T, SessionCommand::UnattendedConnect>) {
          // Both values are masked, so this matches the UiCommand form: a password of 8 bytes
          // without a code gives "UnattendedConnect { password: <secret: 8 bytes>, totp_code: None
          // }".
          return fmt::format("{} {{ password: {}, totp_code: {} }}", n, secret(v.password),
                             optional_secret(v.totp_code));
        } else {
          // Only StopSession has no branch of its own.
          return std::string(n);
        }
      },
      c.value);
}

}  // namespace qk_client_core
