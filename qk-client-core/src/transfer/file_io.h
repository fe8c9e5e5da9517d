// Plain POSIX file access for the transfers, with the system's error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qk_client_core/error.h"

namespace qk_client_core::transfer::detail {

// The system's text for an errno value, e.g. "No such file or directory".
std::string errno_text(int err);
// An error whose one element is errno_text(err).
tl::unexpected<ErrorChain> fail_errno(int err);

// An open file descriptor, closed when dropped.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  // Opens for reading.
  static Result<FileDescriptor> open_read(const std::filesystem::path& path);
  // Creates a new file for writing; fails with EEXIST (in `err`) when anything,
  // a link included, already has that name.
  static tl::expected<FileDescriptor, int> create_exclusive(const std::filesystem::path& path);

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Bytes read into `buf` (0 at the end of the file).
  Result<std::size_t> read_some(std::span<std::uint8_t> buf);
  // Bytes read into `bufs` (the first 16 of them) in turn by one system call, each filled
  // before the next (0 at the end of the file).
  Result<std::size_t> read_some(std::span<std::vector<std::uint8_t>> bufs);
  Result<void> write_all(std::span<const std::uint8_t> data);
  void close();

 private:
  int fd_ = -1;
};

}  // namespace qk_client_core::transfer::detail
