// The commands that travel inside the process: from the user interface to the
// client service (UiCommand), from the service to the host thread (HostCommand)
// and to the running viewer session (SessionCommand), and the operator's answer
// to a consent request (ConsentDecision). None of them is ever serialised; the
// order of the alternatives is fixed and used as their number.
//
// The values alone; the channels that carry them are in commands.h.
//
// Debug forms (`to_debug_string`) name the variant and its fields but never
// show a password or a one-time code: those fields print as their length.
#pragma once

#include "qk_runtime/variant_wrapper.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <qk_proto/control.h>
#include <qk_proto/input_event.h>

#include "qk_client_core/channels/file_transfer_policy.h"
#include "qk_client_core/channels/secret_text.h"

namespace qk_client_core {

using qk_proto::ClipboardDirection;

// Video preferences of the host: largest picture height (none = no cap),
// frame-rate cap (at least 1 where used) and quality preset.
struct VideoPrefs {
  std::optional<std::uint32_t> max_height;
  std::uint32_t fps = 60;
  std::uint8_t preset = 0;
  bool operator==(const VideoPrefs&) const = default;
};

// Unattended-access preferences of the host: the address allow-list as typed, the idle-lock
// index (0..3: 300, 900, 1,800, 3,600 s; else none), whether unattended access is on, whether
// a one-time code is required as well, and whether a start is told.
struct UnattendedPrefs {
  std::string ip_whitelist;
  std::uint32_t idle_lock_index = 0;
  bool enabled = false;
  bool require_2fa = false;
  bool notify = false;
  bool operator==(const UnattendedPrefs&) const = default;
};

// The operator's answer to an incoming-session request.
struct ConsentDecision {
  bool allow = false;
  bool allow_control = false;
  // The request_number of the ConsentRequest answered; the host takes an
  // answer only for the request it is waiting on.
  std::uint64_t request_number = 0;
  bool operator==(const ConsentDecision&) const = default;
};

// ---- UiCommand -------------------------------------------------------------------

struct UiCommand {
  struct Connect {    // 0
    std::string pin;  // as typed
  };
  struct AnswerConsent {  // 1
    bool allow = false;
    bool allow_control = false;
    std::uint64_t request_number = 0;  // of the ConsentRequest shown
  };
  struct StopSession {           // 2
    std::uint8_t direction = 0;  // 0: the session this reri views; else the hosted one
  };
  struct SetHostOption {  // 3
    std::uint8_t value = 0;
  };
  struct SetClipboardMode {  // 4
    ClipboardDirection mode = ClipboardDirection::Off;
  };
  struct SetInputEnabled {  // 5
    bool enabled = false;
  };
  struct SendFiles {  // 6
    std::filesystem::path path;
  };
  struct SetFilePolicy {  // 7
    FileTransferPolicy policy;
  };
  struct SetVideoPrefs {  // 8
    VideoPrefs prefs;
  };
  using SetUnattendedPrefs = UnattendedPrefs;  // 9
  struct SetUnattendedPassword {               // 10
    SecretText password;
  };
  struct UnattendedConnect {  // 11
    SecretText password;
    std::optional<SecretText> totp_code;
  };
  struct RequestNewPin {};  // 12
  struct RegisterAccount {  // 13
    std::string username;
    SecretText password;
  };
  struct ConfirmTotp {  // 14
    SecretText code;
  };
  struct SignIn {  // 15
    std::string username;
    SecretText password;
    SecretText totp_code;  // may be empty
  };
  struct SignOut {};      // 16
  struct SaveReri {       // 17
    std::string reri_id;  // a reri id text: display form or full decimal
    std::string label;
  };
  struct ForgetSavedReri {  // 18
    std::string reri_id;
  };
  struct RefreshSavedDesks {};  // 19
  struct Shutdown {};           // 20

  using Value = std::variant<Connect, AnswerConsent, StopSession, SetHostOption, SetClipboardMode, SetInputEnabled,
                             SendFiles, SetFilePolicy, SetVideoPrefs, SetUnattendedPrefs, SetUnattendedPassword,
                             UnattendedConnect, RequestNewPin, RegisterAccount, ConfirmTotp, SignIn, SignOut, SaveReri,
                             ForgetSavedReri, RefreshSavedDesks, Shutdown>;
  Value value;

  UiCommand() = default;
  template <class T>
  requires std::is_constructible_v<Value, T&&> &&(!std::is_same_v<std::remove_cvref_t<T>, UiCommand>)UiCommand(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  std::size_t index() const { return value.index(); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  std::string_view name() const;
};
static_assert(std::variant_size_v<UiCommand::Value> == 21);

// ---- HostCommand -----------------------------------------------------------------

struct HostCommand {
  struct SetHostOption {  // 0
    std::uint8_t value = 0;
    bool operator==(const SetHostOption&) const = default;
  };
  struct SetClipboardMode {  // 1
    ClipboardDirection mode = ClipboardDirection::Off;
    bool operator==(const SetClipboardMode&) const = default;
  };
  struct RequestNewPin {  // 2
    bool operator==(const RequestNewPin&) const = default;
  };
  struct StopSession {  // 3
    bool operator==(const StopSession&) const = default;
  };
  struct SendFiles {  // 4
    std::filesystem::path path;
    bool operator==(const SendFiles&) const = default;
  };
  struct SetFilePolicy {  // 5
    FileTransferPolicy policy;
    bool operator==(const SetFilePolicy&) const = default;
  };
  struct SetVideoPrefs {  // 6
    VideoPrefs prefs;
    bool operator==(const SetVideoPrefs&) const = default;
  };
  using SetUnattendedPrefs = UnattendedPrefs;  // 7
  struct SetUnattendedPassword {               // 8
    std::string phc;                           // the Argon2id PHC string, never the password
    bool operator==(const SetUnattendedPassword&) const = default;
  };

  using Value = std::variant<SetHostOption, SetClipboardMode, RequestNewPin, StopSession, SendFiles, SetFilePolicy,
                             SetVideoPrefs, SetUnattendedPrefs, SetUnattendedPassword>;
  Value value;

  QK_VARIANT_WRAPPER(HostCommand);
  bool operator==(const HostCommand&) const = default;
};
static_assert(std::variant_size_v<HostCommand::Value> == 9);

// ---- SessionCommand --------------------------------------------------------------

struct SessionCommand {
  struct StopSession {};    // 0
  struct SetInputEnabled {  // 1
    bool enabled = false;
  };
  struct SendFiles {  // 2
    std::filesystem::path path;
  };
  struct SetFilePolicy {  // 3
    FileTransferPolicy policy;
  };
  struct UnattendedConnect {  // 4
    SecretText password;
    std::optional<SecretText> totp_code;
  };

  using Value = std::variant<StopSession, SetInputEnabled, SendFiles, SetFilePolicy, UnattendedConnect>;
  Value value;

  QK_VARIANT_WRAPPER(SessionCommand);
};
static_assert(std::variant_size_v<SessionCommand::Value> == 5);

// Debug forms, e.g. `SignIn { username: "ada", password: <secret: 12 bytes>, totp_code: <secret: 0 bytes> }`.
std::string to_debug_string(const UiCommand& c);
std::string to_debug_string(const HostCommand& c);
std::string to_debug_string(const SessionCommand& c);
std::string to_debug_string(const VideoPrefs& p);
std::string to_debug_string(const FileTransferPolicy& p);

}  // namespace qk_client_core
