#include "identity/identity_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <qk_runtime/temporary_files.h>

namespace qk_client_core::detail {

namespace fs = std::filesystem;

namespace {

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string temporary_prefix(std::string_view name) { return "." + std::string(name) + ".tmp-"; }

tl::expected<void, IoError> write_file_atomically(const fs::path& path, std::span<const std::uint8_t> bytes,
                                                  unsigned mode) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Held from its creation until it is renamed or removed, so that a start's cleanup of what
  // killed writes left never takes a file still being written.
  std::string tmpl;
  int fd = -1;
  do {
    if (fd >= 0) ::close(fd);
    tmpl = (folder / (temporary_prefix(path.filename().string()) + "XXXXXX")).string();
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return tl::unexpected(last_os_error());
  } while (!qk_runtime::hold_temporary(fd));
  const fs::path tmp = tmpl;

  auto abandon = [&](IoError e) -> tl::expected<void, IoError> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return tl::unexpected(e);
  };

  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon(last_os_error());
  if (!write_all(fd, bytes)) return abandon(last_os_error());
  if (::fsync(fd) != 0) return abandon(last_os_error());
  // Still held while it is renamed; flushed already, so closing it can lose nothing.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(last_os_error());
  ::close(fd);

  // Make the rename itself durable; a folder that cannot be opened or flushed
  // (some file systems refuse) leaves the new file in place all the same.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace qk_client_core::detail
