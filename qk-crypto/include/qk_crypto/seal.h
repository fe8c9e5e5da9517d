#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "qk_crypto/error.h"
#include "qk_crypto/secret_bytes.h"

namespace qk_crypto {

// Sealing of secrets at rest, bound to this machine: a sealed blob unseals on the machine
// that sealed it, for any process and account that can read the machine key, and nowhere
// else. The blobs are authenticated-encrypted (XChaCha20-Poly1305) under a 32-byte machine
// key file that the first seal creates (mode 0600, created atomically so that concurrent
// first uses agree on one key).
//
// Failures are SecretStoreError::Backend with "CryptProtectData: " (sealing) or
// "CryptUnprotectData: " (unsealing) followed by the reason.
tl::expected<std::vector<std::uint8_t>, SecretStoreError> seal_secret(std::span<const std::uint8_t> plain);
tl::expected<SecretBytes, SecretStoreError> unseal_secret(std::span<const std::uint8_t> blob);

// The same with an explicit machine key file instead of the default location.
tl::expected<std::vector<std::uint8_t>, SecretStoreError> seal_secret_with_key(const std::filesystem::path& machine_key,
                                                                               std::span<const std::uint8_t> plain);
tl::expected<SecretBytes, SecretStoreError> unseal_secret_with_key(const std::filesystem::path& machine_key,
                                                                   std::span<const std::uint8_t> blob);

// The default machine key file: $QK_MACHINE_KEY (a full file path) when set and not
// empty; otherwise "machine.key" in the data folder: $QK_DATA_DIR when set and not empty,
// else the per-machine local data folder followed by "Quelmark". Nothing when neither can
// be found.
std::optional<std::filesystem::path> default_machine_key_path();

// The machine key file that goes with the data folder `data_dir`, however that folder was
// chosen: $QK_MACHINE_KEY when set and not empty, otherwise "machine.key" in `data_dir`.
// When the data folder holds no key yet but default_machine_key_path() names another
// existing key file (where keys were kept while the folder was chosen by the settings
// alone), that key is copied into the folder first (mode 0600, never replacing a key), so
// what it sealed still unseals. A failed copy leaves the folder as it was; sealing then
// creates a key there and unsealing reports the missing one.
std::filesystem::path machine_key_path(const std::filesystem::path& data_dir);

// Removes what processes killed while they created or copied the key file `machine_key`
// left beside it: its temporary files, one of which may be a second link to the key. Files
// that a running process still writes stay. Failures are ignored.
void remove_abandoned_key_files(const std::filesystem::path& machine_key);

// Names of the environment variables read by default_machine_key_path.
inline constexpr const char* MACHINE_KEY_ENV = "QK_MACHINE_KEY";
inline constexpr const char* DATA_DIR_ENV = "QK_DATA_DIR";
inline constexpr const char* MACHINE_KEY_FILE_NAME = "machine.key";

}  // namespace qk_crypto
