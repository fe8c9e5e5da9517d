/*
 * Works out the user's folders from environment variables, read afresh on each call. The lookups
 * only build paths: they neither create a folder nor check that it exists.
 */
#include "qk_runtime/known_folders.h"

#include <cstdlib>
#include <string>

namespace qk_runtime {

namespace {

// An empty variable counts as unset, so it cannot produce an empty path.
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::filesystem::path> home() { return env_path("HOME"); }

// An XDG override counts only when it is absolute.
std::optional<std::filesystem::path> xdg_or(const char* var, const std::filesystem::path& fallback_rel) {
  // HOME is needed even when the override is absolute. With HOME=/home/u, a relative
  // XDG_CONFIG_HOME is passed over and the result is /home/u/.config.
  auto h = home();
  if (!h) return std::nullopt;
  if (auto v = env_path(var); v && v->is_absolute()) return v;
  return *h / fallback_rel;
}

}  // namespace

std::optional<std::filesystem::path> roaming_config_dir() { return xdg_or("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> local_data_dir() {
  return xdg_or("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

std::optional<std::filesystem::path> profile_dir() { return home(); }

std::optional<std::filesystem::path> downloads_dir() { return xdg_or("XDG_DOWNLOAD_DIR", "Downloads"); }

std::filesystem::path temp_dir() {
  if (auto t = env_path("TMPDIR")) return *t;
  return "/tmp";
}

// All or nothing: one folder that cannot be determined leaves the whole result empty.
std::optional<UserFolders> user_folders() {
  auto r = roaming_config_dir();
  auto l = local_data_dir();
  auto p = profile_dir();
  if (!r || !l || !p) return std::nullopt;
  return UserFolders{*r, *l, *p};
}

}  // namespace qk_runtime
