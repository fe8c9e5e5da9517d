#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <tl/expected.hpp>

#include "qk_crypto/error.h"
#include "qk_crypto/secret_bytes.h"

namespace qk_crypto {

inline constexpr const char* UNATTENDED_SECRET_FILE_NAME = "unattended-totp.sealed";
inline constexpr std::size_t UNATTENDED_SECRET_LENGTH = 20;

struct UnattendedSecret {
  SecretBytes secret;
  bool created = false;  // true when this call made the secret and wrote the file
};

// Why the unattended one-time-code secret could not be loaded or created.
struct UnattendedSecretError {
  enum class Kind {
    Read,    // the file exists but cannot be read: `io`
    Unseal,  // the file does not unseal: `store`
    Seal,    // a new secret cannot be sealed: `store`
    Write,   // the sealed secret cannot be written: `io`
  };
  Kind kind = Kind::Read;
  std::error_code io;
  std::optional<SecretStoreError> store;

  // For Read and Write: the context text over the I/O error ("read unattended-totp.sealed",
  // "write unattended-totp.sealed"). For Unseal and Seal: the whole prefixed message
  // ("unseal unattended TOTP secret: " / "seal unattended TOTP secret: " and the store
  // error's display text).
  std::string context() const;
};

// The chain rendering: the context, ": " and the I/O error's text and code for Read and
// Write; the prefixed message for Unseal and Seal. In the service layer the same value is
// ErrorChain::with_context(IoError{io}, context()) for Read and Write and
// ErrorChain::msg(context()) for Unseal and Seal.
std::string to_string(const UnattendedSecretError& e);
std::string to_debug_string(const UnattendedSecretError& e);

// Reads and unseals `data_dir`/unattended-totp.sealed, or, when the file cannot be found,
// draws a new 20-byte secret, seals it and writes the file (through a temporary file and
// a rename, so a torn write never leaves a damaged secret in place). A file that exists
// but does not read or unseal is left untouched and reported every time. Runs its file
// work on the calling thread. `machine_key` overrides the default machine key location.
// Reads and unseals `data_dir`/unattended-totp.sealed without ever creating it: nothing
// when the file cannot be found (the same existence rule as below), the stored secret
// otherwise. A file that exists but does not read or unseal is reported (Read, Unseal).
tl::expected<std::optional<SecretBytes>, UnattendedSecretError> load_unattended_secret(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& machine_key = std::nullopt);

tl::expected<UnattendedSecret, UnattendedSecretError> load_or_create_unattended_secret(
    const std::filesystem::path& data_dir, const std::optional<std::filesystem::path>& machine_key = std::nullopt);

}  // namespace qk_crypto
