// The host settings that the host loop and every host session share: nine
// reference-counted cells, created once per host run. Host commands write
// them between sessions, the session's waits and its streaming read and
// write them while it runs.
//
//   HostShared shared = HostShared::create(initial);
//   shared.control_allowed->store(1);
//   auto prefs = shared.video_prefs->get();
//   shared.unattended->with([&](UnattendedSettings& u) { u.enabled = false; });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qk_crypto/secret_bytes.h>
#include <qk_proto/ids.h>

#include "qk_client_core/channels/command_types.h"
#include "qk_client_core/channels/file_transfer_policy.h"
#include "qk_client_core/session/locked_cell.h"
#include "qk_client_core/settings/settings_whitelist.h"

namespace qk_client_core::host {

// How unattended access is set up on this host.
struct UnattendedSettings {
  // The parsed allow-list; empty means every address when the text was blank.
  std::vector<IpWhitelistEntry> allowed_addresses;
  // Whether the allow-list text was blank. A text that was not blank but held no
  // valid entry restricts to nothing rather than opening to everyone.
  bool allow_list_blank = true;
  std::optional<std::string> password_phc;            // argon2id PHC string
  std::optional<qk_crypto::SecretBytes> totp_secret;  // wiped when replaced or released
  std::optional<std::uint64_t> last_totp_step;        // written only by the code check
  std::optional<std::chrono::seconds> idle_lock;
  bool enabled = false;
  bool require_2fa = false;
  bool notify = false;
};

// A viewer that announced itself again (IncomingConnect) while the session it
// had lost was still streaming on this side; the host loop takes it over as an
// announced session once that session is over.
struct ReturningViewer {
  qk_proto::SessionId session_id{};
  qk_proto::ReriId peer_reri_id{};
  std::string peer_name;  // as announced; not yet checked for UTF-8
};

struct HostShared {
  // Non-zero: the session being set up or streamed has remote control. Each admission sets
  // it for its own session (on for a viewer that proved the unattended credentials, the
  // operator's choice for an answered request), so nothing carries over from an earlier one.
  std::shared_ptr<std::atomic<std::uint8_t>> control_allowed;
  std::shared_ptr<LockedCell<ClipboardDirection>> clipboard_direction;
  std::shared_ptr<LockedCell<FileTransferPolicy>> file_policy;
  std::shared_ptr<LockedCell<VideoPrefs>> video_prefs;
  std::shared_ptr<LockedCell<UnattendedSettings>> unattended;
  std::shared_ptr<std::atomic<bool>> pin_refresh_requested;
  // The number of the last admission decision a session waited on (consent
  // or unattended); each wait takes the next one, so numbers never repeat
  // within a run and an answer given for an earlier request is told apart.
  std::shared_ptr<std::atomic<std::uint64_t>> last_request_number;
  // Set by a streaming session whose connection to the viewer was lost
  // without either side ending the session; the host loop takes and clears it
  // after the session and then keeps the PIN for the viewer's reconnect.
  std::shared_ptr<std::atomic<bool>> session_lost;
  std::shared_ptr<LockedCell<std::optional<ReturningViewer>>> returning_viewer;

  struct Initial {
    std::uint8_t control_allowed = 0;
    ClipboardDirection clipboard_direction = ClipboardDirection::Off;
    FileTransferPolicy file_policy = default_file_policy();
    VideoPrefs video_prefs{};
    UnattendedSettings unattended{};
  };
  static HostShared create(Initial initial) {
    return HostShared{
        .control_allowed = std::make_shared<std::atomic<std::uint8_t>>(initial.control_allowed),
        .clipboard_direction = std::make_shared<LockedCell<ClipboardDirection>>(initial.clipboard_direction),
        .file_policy = std::make_shared<LockedCell<FileTransferPolicy>>(std::move(initial.file_policy)),
        .video_prefs = std::make_shared<LockedCell<VideoPrefs>>(initial.video_prefs),
        .unattended = std::make_shared<LockedCell<UnattendedSettings>>(std::move(initial.unattended)),
        .pin_refresh_requested = std::make_shared<std::atomic<bool>>(false),
        .last_request_number = std::make_shared<std::atomic<std::uint64_t>>(0),
        .session_lost = std::make_shared<std::atomic<bool>>(false),
        .returning_viewer = std::make_shared<LockedCell<std::optional<ReturningViewer>>>(std::nullopt),
    };
  }
};

}  // namespace qk_client_core::host
