// Plain POSIX file access for the transfers; a failure is a Result whose root is the system's
// I/O error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qk_client_core/error.h"

namespace qk_client_core::transfer::detail {

// The I/O error of an errno value as the transfers report it: shown as the system's text
// alone ("No such file or directory"), and compared like any errno value
// (`error.code == std::errc::file_exists`).
IoError file_error(int err);
// An error whose root is file_error(err).
tl::unexpected<ErrorChain> fail_errno(int err);
// Whether the root of `error` is the I/O error `which`.
bool is_file_error(const ErrorChain& error, std::errc which);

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
  // Creates a new file for writing; fails with EEXIST (is_file_error(e, file_exists)) when
  // anything, a link included, already has that name.
  static Result<FileDescriptor> create_exclusive(const std::filesystem::path& path);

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
