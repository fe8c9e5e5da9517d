#include "transfer/partial_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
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
// over; the user's own files under a partial name never carry it.
constexpr const char* PARTIAL_MARK = "user.quelmark.partial";

// A new partial file: locked while a receive writes it, then marked.
tl::expected<FileDescriptor, int> create_new_partial(const std::filesystem::path& path) {
  auto fd = FileDescriptor::create_exclusive(path);
  if (!fd) return fd;
  (void)::flock(fd->get(), LOCK_EX | LOCK_NB);
  (void)::fsetxattr(fd->get(), PARTIAL_MARK, "1", 1, 0);
  return fd;
}

// A partial file an interrupted receive left under `path`, emptied for this
// one: a regular file of this user with one link and the partial mark, which
// no running receive holds. Anything else under the name (the user's own
// file, a link, a folder, a file another receive writes) is left alone.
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
  if (::fgetxattr(raw, PARTIAL_MARK, nullptr, 0) < 0) return std::nullopt;
  if (::flock(raw, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  if (::ftruncate(raw, 0) != 0) return std::nullopt;
  const int flags = ::fcntl(raw, F_GETFL);
  if (flags < 0 || ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return fd;
}

// Moves `from` to `to` unless something exists under `to`: EEXIST then.
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // A file system without the no-replace flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

Result<PartialFile> create_partial_file(std::filesystem::path wanted, std::filesystem::path final_path,
                                        const qk_crypto::Sha256::Digest& expected) {
  // A missing destination folder is made, as the desktop's own programs do.
  std::error_code made;
  std::filesystem::create_directories(final_path.parent_path(), made);
  if (made) return fail_msg(made.message());
  int last_error = EEXIST;
  for (unsigned n = 0; n <= MAX_NAME_NUMBER; ++n) {
    auto candidate = partial_candidate(final_path, n);
    if (candidate == final_path) continue;
    std::optional<FileDescriptor> fd;
    if (auto created = create_new_partial(candidate)) {
      fd = std::move(*created);
    } else {
      last_error = created.error();
      if (last_error != EEXIST) break;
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
  return fail_errno(last_error);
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
    ::unlink(file.partial.c_str());
    file.file.close();
    return fail_msg(MISMATCH);
  }
  // The received file is no partial file any more.
  (void)::fremovexattr(file.file.get(), PARTIAL_MARK);
  std::filesystem::path target = file.final_path;
  for (unsigned attempt = 0; attempt <= MAX_NAME_NUMBER + 1; ++attempt) {
    const int err = move_no_replace(file.partial, target);
    if (err == 0) {
      file.file.close();
      return target;
    }
    if (err != EEXIST) {
      file.file.close();
      return fail_errno(err);
    }
    // Something took the chosen name while the content arrived.
    auto fresh = unique_destination_name(file.wanted);
    if (!fresh) break;
    target = std::move(*fresh);
  }
  file.file.close();
  return fail_msg(NO_FREE_NAME);
}

const char* refuse_chunk(std::uint64_t offset, std::size_t size, std::uint64_t written, std::uint64_t total) {
  if (size > total - written) return "the peer sent more than it offered";
  if (size == 0) return "the peer sent an empty chunk";
  if (offset > total || size > total - offset) return "the peer sent a chunk past the offered size";
  return nullptr;
}

void discard_partial_file(PartialFile file) {
  ::unlink(file.partial.c_str());
  file.file.close();
}

}  // namespace qk_client_core::transfer::detail
