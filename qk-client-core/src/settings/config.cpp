// settings.json on disk: locating, reading and rewriting it.
#include "qk_client_core/settings/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "qk_runtime/known_folders.h"
#include "qk_runtime/log.h"
#include "settings/config_internal.h"

namespace qk_client_core {
namespace fs = std::filesystem;

namespace {

constexpr const char* LOG_TARGET = "qk_client_core::config";
constexpr float MIN_WINDOW_SIDE = 200.0f;

// Held from the read of the current file to the rename of the new one, so that saves
// from the UI thread and the client-core thread never interleave.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

enum class FileState { Missing, Loaded, Unreadable, Malformed };

struct ReadOutcome {
  FileState state = FileState::Missing;
  SettingsFile file;
  std::string parse_error;
  std::error_code io_error;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  // Closes now and reports a failure of close() (which can carry a delayed write error).
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::error_code errno_code() { return std::error_code(errno, std::system_category()); }

ReadOutcome read_settings_file(const fs::path& path) {
  ReadOutcome out;
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      out.state = FileState::Missing;
    } else {
      out.state = FileState::Unreadable;
      out.io_error = errno_code();
    }
    return out;
  }
  Fd fd(raw);
  std::string bytes;
  char buf[8192];
  // One byte past the cap is enough to tell an overlong file; the rest is never read.
  while (bytes.size() <= config_detail::MAX_SETTINGS_BYTES) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.state = FileState::Unreadable;
      out.io_error = errno_code();
      return out;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  auto parsed = config_detail::parse_settings_json(bytes);
  if (!parsed) {
    out.state = FileState::Malformed;
    out.parse_error = parsed.error().chain();
    return out;
  }
  out.state = FileState::Loaded;
  out.file = std::move(*parsed);
  return out;
}

void warn_malformed(const fs::path& path, const std::string& error) {
  QK_LOG_WARN(LOG_TARGET, "malformed settings.json, falling back to defaults",
              {{"path", path}, {"error", qk_runtime::log::Display{error}}});
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The temporary files of replace_file are "." + the file name + "." + six characters
// from mkstemp's alphabet.
bool is_own_temporary(const std::string& name, const std::string& target) {
  const std::string prefix = "." + target + ".";
  if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Removes the temporary files that saves interrupted by a crash or a kill left in the folder
// of `path` (each a full copy of the settings, password hash included). Runs under the save
// mutex, so no save of this process has one open.
void remove_stale_temporaries(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path.parent_path(), ec);
  if (ec) return;
  const std::string target = path.filename().string();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!is_own_temporary(name, target)) continue;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    ::unlink(entry.path().c_str());
  }
}

// Writes `bytes` to a new file in the folder of `path`, flushes it to disk and renames it
// over `path`; on any failure the temporary file is removed and `path` is untouched.
std::error_code replace_file(const fs::path& path, std::string_view bytes,
                             const config_detail::BeforeRenameHook& before_rename) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int raw = ::mkostemp(temp.data(), O_CLOEXEC);
  if (raw < 0) return errno_code();
  Fd fd(raw);
  auto discard = [&](std::error_code ec) {
    fd.close();
    ::unlink(temp.c_str());
    return ec;
  };

  // Keep the permissions of the file being replaced; a new file is private to the user.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0) ::fchmod(fd.get(), existing.st_mode & 07777);

  if (auto ec = write_all(fd.get(), bytes)) return discard(ec);
  if (::fsync(fd.get()) != 0) return discard(errno_code());
  if (fd.close() != 0) return discard(errno_code());

  if (before_rename && !before_rename(fs::path(temp))) {
    ::unlink(temp.c_str());
    return std::make_error_code(std::errc::interrupted);
  }

  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto ec = errno_code();
    ::unlink(temp.c_str());
    return ec;
  }
  // Make the rename itself durable; a failure here leaves a complete file either way.
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

std::optional<fs::path> settings_path() {
  auto folders = qk_runtime::user_folders();
  if (!folders) return std::nullopt;
  return folders->roaming / "Quelmark" / "settings.json";
}

SettingsFile load_settings() {
  auto path = settings_path();
  if (!path) return {};
  {
    std::lock_guard lock(save_mutex());
    remove_stale_temporaries(*path);
  }
  auto outcome = read_settings_file(*path);
  switch (outcome.state) {
    case FileState::Loaded:
      return std::move(outcome.file);
    case FileState::Malformed:
      warn_malformed(*path, outcome.parse_error);
      return {};
    case FileState::Missing:
    case FileState::Unreadable:
      break;
  }
  return {};
}

const char* clipboard_direction_text(std::int32_t index) {
  switch (index) {
    case 1:
      return "host_to_viewer";
    case 2:
      return "viewer_to_host";
    default:
      return "bidirectional";
  }
}

void apply_settings_update(SettingsFile& f, SettingsUpdate&& u) {
  auto set = [](auto& key, auto& field) {
    if (field) key = std::move(*field);
  };
#define QK_SETTINGS_APPLY(id, ...) set(f.id, u.id);
  QK_SETTINGS_KEYS(QK_SETTINGS_IGNORE, QK_SETTINGS_APPLY, QK_SETTINGS_APPLY)
#undef QK_SETTINGS_APPLY
  set(f.unattended_password_phc, u.unattended_password_phc);
  if (u.clipboard_direction_index) f.clipboard_direction = clipboard_direction_text(*u.clipboard_direction_index);
  if (u.file_types) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < KNOWN_FILE_EXTENSIONS.size(); ++i) {
      if ((*u.file_types)[i]) list.emplace_back(KNOWN_FILE_EXTENSIONS[i]);
    }
    f.file_allowed_extensions = std::move(list);
    f.file_allow_all = (*u.file_types)[7];
  }
  if (u.window_size) {
    auto [w, h] = *u.window_size;
    // NaN fails both comparisons.
    if (w >= MIN_WINDOW_SIDE && h >= MIN_WINDOW_SIDE) {
      f.window_w = w;
      f.window_h = h;
    }
  }
  set(f.unattended_enabled, u.unattended_enabled);
}

Result<void> save_settings(SettingsUpdate update) {
  return config_detail::save_settings_with_hook(std::move(update), {});
}

Result<void> config_detail::save_settings_with_hook(SettingsUpdate update, const BeforeRenameHook& before_rename) {
  auto path = settings_path();
  if (!path) return fail_msg("no config directory available on this platform");

  std::lock_guard lock(save_mutex());
  remove_stale_temporaries(*path);

  auto current = read_settings_file(*path);
  switch (current.state) {
    case FileState::Missing:
    case FileState::Loaded:
      break;
    case FileState::Malformed:
      // Rewriting would replace every key, the hand-written deployment settings among
      // them, with null; leave the file for the user to mend.
      return fail(ErrorChain::with_context(JsonError{current.parse_error},
                                           fmt::format("refusing to overwrite malformed {}", path->string())));
    case FileState::Unreadable:
      return fail(ErrorChain::with_context(IoError{current.io_error}, fmt::format("reading {}", path->string())));
  }

  SettingsFile file = std::move(current.file);
  apply_settings_update(file, std::move(update));

  const fs::path dir = path->parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return fail(ErrorChain::with_context(IoError{ec}, fmt::format("creating settings directory {}", dir.string())));

  auto text = config_detail::serialize_settings(file);
  if (!text) return fail(std::move(text.error()), "serializing settings.json");

  if (auto wec = replace_file(*path, *text, before_rename)) {
    return fail(ErrorChain::with_context(IoError{wec}, fmt::format("writing {}", path->string())));
  }
  return {};
}

}  // namespace qk_client_core
