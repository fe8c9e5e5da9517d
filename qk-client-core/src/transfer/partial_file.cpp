#include "transfer/partial_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "qk_client_core/transfer/file_receive.h"

namespace qk_client_core::transfer::detail {

namespace {

constexpr const char* MISMATCH = "file transfer SHA-256 mismatch (corrupted or tampered)";

// The partial names tried for one final path, in order: its own partial name,
// then the stem with " (n)" (never the final path itself).
std::filesystem::path partial_candidate(const std::filesystem::path& final_path, unsigned n) {
  std::filesystem::path first = partial_path(final_path);
  if (first == final_path) first.replace_filename(fitted_name(final_path.filename().string(), "", PARTIAL_EXTENSION));
  if (n == 0) return first;
  std::filesystem::path numbered = first;
  numbered.replace_filename(fitted_name(first.stem().string(), " (" + std::to_string(n) + ")", PARTIAL_EXTENSION));
  return numbered;
}

// Marks a partial file as this program's own, so a later receive may take it
// over; the user's own files under a partial name never carry it. Its value is
// the partial file's own name: a received file keeps the mark for a moment
// after its move to the final name (and for good when the process is killed
// then), and must not pass for a partial file even when its final name is a
// partial name itself.
constexpr const char* PARTIAL_MARK = "user.quelmark.partial";

// Locks the file for its receive (a receive that finds it locked leaves it
// alone) and marks it as the partial file called `path`. Neither can fail in a
// way that matters: a file system without marks only keeps a killed receive's
// partial file from being taken over.
void hold_and_mark(const FileDescriptor& fd, const std::filesystem::path& path) {
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  const std::string name = path.filename().string();
  (void)::fsetxattr(fd.get(), PARTIAL_MARK, name.data(), name.size(), 0);
}

// A new partial file under `path`: made without a name, locked and marked, then
// linked under it, so a kill at any point leaves nothing or a marked partial
// file. Where the file system has no unnamed files (or /proc is missing), it is
// created under its name and marked at once. Fails with EEXIST when anything has
// that name.
Result<FileDescriptor> create_new_partial(const std::filesystem::path& path) {
  int raw;
  do {
    raw = ::open(path.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  } while (raw < 0 && errno == EINTR);
  if (raw >= 0) {
    FileDescriptor fd(raw);
    hold_and_mark(fd, path);
    const std::string unnamed = "/proc/self/fd/" + std::to_string(raw);
    if (::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
    if (errno != ENOENT) return fail_errno(errno);
  } else if (errno != EOPNOTSUPP && errno != EISDIR) {
    return fail_errno(errno);
  }
  auto fd = FileDescriptor::create_exclusive(path);
  if (fd) hold_and_mark(*fd, path);
  return fd;
}

// A partial file a killed receive left under `path`, emptied for this one: a
// regular file of this user with one link and the mark of that name, which no
// running receive holds. Anything else under the name (the user's own file, a
// link, a folder, a received file, a file another receive writes) is left alone.
std::optional<FileDescriptor> take_over_left_partial(const std::filesystem::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::nullopt;
  FileDescriptor fd(raw);
  struct stat st {};
  if (::fstat(raw, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid())
    return std::nullopt;
  const std::string name = path.filename().string();
  std::string mark(name.size() + 1, '\0');
  const ssize_t marked = ::fgetxattr(raw, PARTIAL_MARK, mark.data(), mark.size());
  if (marked < 0 || std::string_view(mark.data(), static_cast<std::size_t>(marked)) != name) return std::nullopt;
  if (::flock(raw, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  if (::ftruncate(raw, 0) != 0) return std::nullopt;
  const int flags = ::fcntl(raw, F_GETFL);
  if (flags < 0 || ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return fd;
}

// Moves `from` to `to` unless something exists under `to` (EEXIST then).
Result<void> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return fail_errno(err);
  // A file system without the no-replace flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
  ::unlink(from.c_str());
  return {};
}

// Makes the names in `folder` durable; a folder that cannot be opened or flushed
// (some file systems refuse) leaves the names as they are all the same.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Removes the partial file's name while its descriptor still holds the lock, so
// no other receive has taken the name over, and only when the name still is
// that file; then closes it.
void remove_partial(PartialFile& file) {
  if (!file.file.valid()) return;
  struct stat open_file {};
  struct stat named {};
  if (::fstat(file.file.get(), &open_file) == 0 && ::lstat(file.partial.c_str(), &named) == 0 &&
      open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino) {
    ::unlink(file.partial.c_str());
  }
  file.file.close();
}

}  // namespace

Result<PartialFile> create_partial_file(std::filesystem::path wanted, std::filesystem::path final_path,
                                        const qk_crypto::Sha256::Digest& expected) {
  // A missing destination folder is made, as the desktop's own programs do.
  std::error_code made;
  std::filesystem::create_directories(final_path.parent_path(), made);
  if (made) return fail_msg(made.message());
  std::optional<ErrorChain> last_error;
  for (unsigned n = 0; n <= MAX_NAME_NUMBER; ++n) {
    auto candidate = partial_candidate(final_path, n);
    if (candidate == final_path) continue;
    std::optional<FileDescriptor> fd;
    if (auto created = create_new_partial(candidate)) {
      fd = std::move(*created);
    } else {
      const bool taken = is_file_error(created.error(), std::errc::file_exists);
      last_error = std::move(created.error());
      if (!taken) break;
      fd = take_over_left_partial(candidate);
    }
    if (fd) {
      PartialFile file;
      file.wanted = std::move(wanted);
      file.final_path = std::move(final_path);
      file.partial = std::move(candidate);
      file.file = std::move(*fd);
      file.expected = expected;
      return file;
    }
  }
  if (!last_error) return fail_errno(EEXIST);
  return fail(std::move(*last_error));
}

Result<void> write_chunk(PartialFile& file, std::span<const std::uint8_t> data) {
  auto wrote = file.file.write_all(data);
  if (!wrote) return wrote;
  file.sha.update(data);
  file.written += data.size();
  return {};
}

Result<std::filesystem::path> finish_received_file(PartialFile file) {
  if (file.sha.finish() != file.expected) {
    remove_partial(file);
    return fail_msg(MISMATCH);
  }
  // The content is on the disk before any name shows the file as received: a
  // power cut must not leave a finished name over missing data.
  if (::fsync(file.file.get()) != 0) {
    const int err = errno;
    remove_partial(file);
    return fail_errno(err);
  }
  std::filesystem::path target = file.final_path;
  for (unsigned attempt = 0; attempt <= MAX_NAME_NUMBER + 1; ++attempt) {
    auto moved = move_no_replace(file.partial, target);
    if (moved) {
      sync_folder(target.parent_path());
      // The received file is no partial file any more.
      (void)::fremovexattr(file.file.get(), PARTIAL_MARK);
      file.file.close();
      return target;
    }
    if (!is_file_error(moved.error(), std::errc::file_exists)) {
      remove_partial(file);
      return fail(std::move(moved.error()));
    }
    // Something took the chosen name while the content arrived.
    auto fresh = unique_destination_name(file.wanted);
    if (!fresh) break;
    target = std::move(*fresh);
  }
  remove_partial(file);
  return fail_msg(NO_FREE_NAME);
}

const char* refuse_chunk(std::uint64_t offset, std::size_t size, std::uint64_t written, std::uint64_t total) {
  if (size > total - written) return "the peer sent more than it offered";
  if (size == 0) return "the peer sent an empty chunk";
  if (offset > total || size > total - offset) return "the peer sent a chunk past the offered size";
  return nullptr;
}

void discard_partial_file(PartialFile file) { remove_partial(file); }

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    remove_partial(*this);
    wanted = std::move(other.wanted);
    final_path = std::move(other.final_path);
    partial = std::move(other.partial);
    file = std::move(other.file);
    sha = std::move(other.sha);
    expected = other.expected;
    written = other.written;
  }
  return *this;
}

PartialFile::~PartialFile() { remove_partial(*this); }

}  // namespace qk_client_core::transfer::detail
