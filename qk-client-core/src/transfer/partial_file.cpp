#include "transfer/partial_file.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "qk_client_core/transfer/file_receive.h"

namespace qk_client_core::transfer::detail {

namespace {

constexpr const char* MISMATCH = "file transfer SHA-256 mismatch (corrupted or tampered)";

// The partial names tried for one final path, in order: its own partial name,
// then the stem with " (n)" (never the final path itself).
std::filesystem::path partial_candidate(const std::filesystem::path& final_path, unsigned n) {
  std::filesystem::path first = partial_path(final_path);
  if (first == final_path) first += std::string(".") + PARTIAL_EXTENSION;
  if (n == 0) return first;
  std::filesystem::path numbered = first;
  numbered.replace_filename(first.stem().string() + " (" + std::to_string(n) + ")." + PARTIAL_EXTENSION);
  return numbered;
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

tl::expected<PartialFile, std::string> create_partial_file(std::filesystem::path wanted,
                                                           std::filesystem::path final_path,
                                                           const qk_crypto::Sha256::Digest& expected) {
  int last_error = EEXIST;
  for (unsigned n = 0; n <= MAX_NAME_NUMBER; ++n) {
    auto candidate = partial_candidate(final_path, n);
    auto fd = FileDescriptor::create_exclusive(candidate);
    if (fd) {
      PartialFile file;
      file.wanted = std::move(wanted);
      file.final_path = std::move(final_path);
      file.partial = std::move(candidate);
      file.file = std::move(*fd);
      file.expected = expected;
      return file;
    }
    last_error = fd.error();
    if (last_error != EEXIST) break;
  }
  return tl::unexpected(errno_text(last_error));
}

tl::expected<void, std::string> write_chunk(PartialFile& file, std::span<const std::uint8_t> data) {
  auto wrote = file.file.write_all(data);
  if (!wrote) return wrote;
  file.sha.update(data);
  file.written += data.size();
  return {};
}

tl::expected<std::filesystem::path, std::string> finish_received_file(PartialFile file) {
  if (file.sha.finish() != file.expected) {
    ::unlink(file.partial.c_str());
    file.file.close();
    return tl::unexpected(std::string(MISMATCH));
  }
  std::filesystem::path target = file.final_path;
  for (unsigned attempt = 0; attempt <= MAX_NAME_NUMBER + 1; ++attempt) {
    const int err = move_no_replace(file.partial, target);
    if (err == 0) {
      file.file.close();
      return target;
    }
    if (err != EEXIST) {
      file.file.close();
      return tl::unexpected(errno_text(err));
    }
    // Something took the chosen name while the content arrived.
    auto fresh = unique_destination_name(file.wanted);
    if (!fresh) break;
    target = std::move(*fresh);
  }
  file.file.close();
  return tl::unexpected(std::string(NO_FREE_NAME));
}

void discard_partial_file(PartialFile file) {
  ::unlink(file.partial.c_str());
  file.file.close();
}

}  // namespace qk_client_core::transfer::detail
