/*
 * Applies a host command that arrives while a session streams by writing the shared cells named in
 * the session's arguments. Commands that are not settings are reported back as unhandled, for the
 * caller to deal with. A cell that is absent is skipped, and its command still counts as handled.
 */
#include "host/host_video_commands.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "host/host_loop_unattended.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qk_client_core::host::detail {

asio::awaitable<bool> apply_streaming_settings(const HostVideoArgs& args, HostCommand& command) {
  // Taken before the visit because announcing an enrollment needs co_await, which the plain lambda
  // below cannot use.
  if (auto* prefs = command.get_if<HostCommand::SetUnattendedPrefs>()) {
    if (args.unattended) {
      auto shown = apply_unattended_prefs(*args.unattended, *prefs, args.data_dir);
      // Sent only after the settings update has returned, so a slow event receiver does not
      // prolong that update.
      if (shown && args.events != nullptr) {
        ClientEvent enrolment = std::move(*shown);
        co_await send_event(*args.events, std::move(enrolment));
      }
    }
    co_return true;
  }
  bool handled = true;
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, HostCommand::SetHostOption>) {
          if (args.control_allowed) args.control_allowed->store(c.value);
          if (args.session_control) args.session_control->store(c.value);
        } else if constexpr (std::is_same_v<C, HostCommand::SetClipboardMode>) {
          if (args.clipboard_direction) args.clipboard_direction->set(c.mode);
        } else if constexpr (std::is_same_v<C, HostCommand::SetFilePolicy>) {
          // Moves the policy out, so a handled command must not be read again; the password branch
          // does the same.
          if (args.file_policy) args.file_policy->set(std::move(c.policy));
        } else if constexpr (std::is_same_v<C, HostCommand::SetVideoPrefs>) {
          if (args.video_prefs) args.video_prefs->set(c.prefs);
        } else if constexpr (std::is_same_v<C, HostCommand::SetUnattendedPassword>) {
          if (args.unattended) args.unattended->with([&](UnattendedSettings& u) { u.password_phc = std::move(c.phc); });
        } else if constexpr (std::is_same_v<C, HostCommand::RequestNewPin>) {
          if (args.pin_refresh_requested) args.pin_refresh_requested->store(true);
        } else {
          // Nothing was moved from the command on this path, so the caller still has it whole.
          handled = false;
        }
      },
      command.value);
  co_return handled;
}

}  // namespace qk_client_core::host::detail
