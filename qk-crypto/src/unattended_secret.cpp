/*
 * Keeps the secret for unattended access in a sealed file in the data folder. Loading reads the
 * file and unseals it; load_or_create_unattended_secret does that first and, only when there is no
 * file, draws a random secret, seals it and writes it out. Each failure is returned with the stage
 * it happened in.
 */
#include "qk_crypto/unattended_secret.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "qk_crypto/seal.h"
#include "sodium_init.h"

namespace qk_crypto {
namespace {

namespace fs = std::filesystem;

// Must be called before any close or unlink, which may change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

tl::expected<std::vector<std::uint8_t>, std::error_code> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(last_error());
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto ec = last_error();
      ::close(fd);
      return tl::unexpected(ec);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// Writes `bytes` to a temporary file beside `path`, flushes it and renames it into place.
std::error_code replace_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // Appended to the full name, so the file lies in the same folder and the rename stays within one
  // file system.
  const fs::path tmp = fs::path(path).concat(".tmp");
  // O_TRUNC drops what an interrupted earlier write may have left under this name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so a general I/O error stands in for it; retrying could
    // loop for ever.
    if (n <= 0) {
      const auto ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      ::close(fd);
      ::unlink(tmp.c_str());
      return ec;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash does not leave the final name on contents that were
  // never stored.
  if (::fsync(fd) != 0) {
    const auto ec = last_error();
    ::close(fd);
    ::unlink(tmp.c_str());
    return ec;
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) {
    const auto ec = last_error();
    ::unlink(tmp.c_str());
    return ec;
  }
  // Replaces the old file in one step: a reader finds either the old contents or the new, never a
  // part.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto ec = last_error();
    ::unlink(tmp.c_str());
    return ec;
  }
  return {};
}

}  // namespace

// Read and Write errors carry `io`, Seal and Unseal errors carry `store`; the missing `store` of a
// badly filled error gives an empty text.
std::string UnattendedSecretError::context() const {
  switch (kind) {
    case Kind::Read:
      return "read unattended-totp.sealed";
    case Kind::Write:
      return "write unattended-totp.sealed";
    case Kind::Unseal:
      return "unseal unattended TOTP secret: " + (store ? to_string(*store) : std::string());
    case Kind::Seal:
      return "seal unattended TOTP secret: " + (store ? to_string(*store) : std::string());
  }
  return {};
}

std::string to_string(const UnattendedSecretError& e) {
  if (e.kind == UnattendedSecretError::Kind::Read || e.kind == UnattendedSecretError::Kind::Write) {
    // A refused read gives "read unattended-totp.sealed: Permission denied (os error 13)".
    return e.context() + ": " + e.io.message() + " (os error " + std::to_string(e.io.value()) + ")";
  }
  return e.context();
}

std::string to_debug_string(const UnattendedSecretError& e) {
  switch (e.kind) {
    case UnattendedSecretError::Kind::Read:
      return "Read(" + e.io.message() + ")";
    case UnattendedSecretError::Kind::Write:
      return "Write(" + e.io.message() + ")";
    case UnattendedSecretError::Kind::Unseal:
      return "Unseal(" + (e.store ? to_debug_string(*e.store) : std::string()) + ")";
    case UnattendedSecretError::Kind::Seal:
      return "Seal(" + (e.store ? to_debug_string(*e.store) : std::string()) + ")";
  }
  return {};
}

tl::expected<std::optional<SecretBytes>, UnattendedSecretError> load_unattended_secret(
    const fs::path& data_dir, const std::optional<fs::path>& machine_key) {
  using Kind = UnattendedSecretError::Kind;
  const fs::path path = data_dir / UNATTENDED_SECRET_FILE_NAME;

  std::error_code status_ec;
  const fs::file_status status = fs::status(path, status_ec);
  if (status_ec || !fs::exists(status)) return std::optional<SecretBytes>();
  auto sealed = read_whole_file(path);
  if (!sealed) return tl::unexpected(UnattendedSecretError{Kind::Read, sealed.error(), {}});
  // With no explicit key path the default one applies. Loading and creating choose in the same
  // way, so a file is opened with the key it was sealed under.
  auto plain = machine_key ? unseal_secret_with_key(*machine_key, *sealed) : unseal_secret(*sealed);
  if (!plain) return tl::unexpected(UnattendedSecretError{Kind::Unseal, {}, plain.error()});
  return std::optional<SecretBytes>(std::move(*plain));
}

tl::expected<UnattendedSecret, UnattendedSecretError> load_or_create_unattended_secret(
    const fs::path& data_dir, const std::optional<fs::path>& machine_key) {
  using Kind = UnattendedSecretError::Kind;
  const fs::path path = data_dir / UNATTENDED_SECRET_FILE_NAME;

  auto stored = load_unattended_secret(data_dir, machine_key);
  // A file that cannot be read or unsealed ends the call here, so an existing secret is not
  // overwritten by a new one.
  if (!stored) return tl::unexpected(std::move(stored.error()));
  if (*stored) return UnattendedSecret{std::move(**stored), false};

  detail::ensure_sodium();
  SecretBytes secret(UNATTENDED_SECRET_LENGTH);
  randombytes_buf(secret.data(), secret.size());
  // Sealed before anything is written, so a failure here leaves no file behind.
  auto blob = machine_key ? seal_secret_with_key(*machine_key, secret.span()) : seal_secret(secret.span());
  if (!blob) return tl::unexpected(UnattendedSecretError{Kind::Seal, {}, blob.error()});
  if (const std::error_code ec = replace_file(path, *blob)) {
    return tl::unexpected(UnattendedSecretError{Kind::Write, ec, {}});
  }
  // `true` marks a secret made by this call, `false` above one that was already stored.
  return UnattendedSecret{std::move(secret), true};
}

}  // namespace qk_crypto
