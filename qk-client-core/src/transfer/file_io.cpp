/*
 * Wraps the POSIX file calls of a transfer so that one interrupted by a signal is repeated and
 * other failures come back as errors built from errno. Those errors carry a category of their own,
 * which borrows the system's texts and comparisons. A read may return fewer bytes than asked for,
 * so callers loop until 0, whereas write_all returns only once all is written or a write has
 * failed.
 */
#include "transfer/file_io.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace qk_client_core::transfer::detail {

namespace {

// errno values under the system's texts, without the "(os error N)" that IoError adds to the
// system's own category; they compare equal to the std::errc conditions as those do.
class FileErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file"; }
  std::string message(int err) const override { return std::system_category().message(err); }
  // Without this override the default condition would stay in this category, and comparing EEXIST
  // with std::errc::file_exists would give false.
  std::error_condition default_error_condition(int err) const noexcept override {
    return std::system_category().default_error_condition(err);
  }
};

const FileErrorCategory& file_category() {
  // Categories are compared by address, so all codes must share this one instance to equal each
  // other.
  static const FileErrorCategory category;
  return category;
}

}  // namespace

IoError file_error(int err) { return IoError{std::error_code(err, file_category())}; }

tl::unexpected<ErrorChain> fail_errno(int err) { return fail(file_error(err)); }

bool is_file_error(const ErrorChain& error, std::errc which) {
  const IoError* io = error.root_as<IoError>();
  return io != nullptr && io->code == which;
}

Result<FileDescriptor> FileDescriptor::open_read(const std::filesystem::path& path) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from leaking into programs the process starts.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno(errno);
  return FileDescriptor(fd);
}

Result<FileDescriptor> FileDescriptor::create_exclusive(const std::filesystem::path& path) {
  int fd;
  do {
    // O_EXCL makes the existence check and the creation one step, so two writers cannot both get
    // the same name. The umask narrows the mode 0666.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno(errno);
  return FileDescriptor(fd);
}

Result<std::size_t> FileDescriptor::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_errno(errno);
  }
}

Result<std::size_t> FileDescriptor::read_some(std::span<std::vector<std::uint8_t>> bufs) {
  std::array<iovec, 16> iov{};
  const std::size_t count = std::min(bufs.size(), iov.size());
  // The room offered is each vector's size, not its capacity, so callers size them beforehand;
  // they are not shrunk to what was read.
  for (std::size_t i = 0; i < count; ++i) iov[i] = iovec{bufs[i].data(), bufs[i].size()};
  for (;;) {
    const ssize_t n = ::readv(fd_, iov.data(), static_cast<int>(count));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_errno(errno);
  }
}

Result<void> FileDescriptor::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  // One write may take only part of the data: if 4 of 10 bytes go out, the next call starts at
  // offset 4 with 6 left. After a failure the earlier bytes stay in the file.
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void FileDescriptor::close() {
  if (fd_ >= 0) ::close(fd_);
  // The reset makes a second close, such as the destructor's, do nothing instead of closing a
  // number the system may have reused.
  fd_ = -1;
}

}  // namespace qk_client_core::transfer::detail
