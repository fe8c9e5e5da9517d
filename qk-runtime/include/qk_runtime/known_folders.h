// The per-user folders of the desktop platform.
//
//   roaming configuration  $XDG_CONFIG_HOME, else $HOME/.config
//   local data             $XDG_DATA_HOME,   else $HOME/.local/share
//   profile                $HOME
//   downloads              $XDG_DOWNLOAD_DIR, else $HOME/Downloads
//
// Empty or relative XDG values are ignored (as the XDG rules say). Without
// HOME (or with an empty one) there is no folder at all: every function
// returns nullopt and callers produce their own error text.
#pragma once

#include <filesystem>
#include <optional>

namespace qk_runtime {

std::optional<std::filesystem::path> roaming_config_dir();
std::optional<std::filesystem::path> local_data_dir();
std::optional<std::filesystem::path> profile_dir();
std::optional<std::filesystem::path> downloads_dir();
// The system's temporary folder ($TMPDIR, else /tmp).
std::filesystem::path temp_dir();

struct UserFolders {
  std::filesystem::path roaming;
  std::filesystem::path local;
  std::filesystem::path profile;
};
// All three resolved, or nullopt when any of them cannot be.
std::optional<UserFolders> user_folders();

}  // namespace qk_runtime
