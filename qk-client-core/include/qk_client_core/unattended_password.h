// The unattended-access password: hashed with Argon2id into a PHC string on the
// blocking pool, saved in settings.json and handed to the host thread. The
// password itself is never stored, logged or shown.
#pragma once

#include <functional>
#include <string>

#include <qk_crypto/error.h>
#include <qk_runtime/thread.h>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "qk_client_core/channels/commands.h"
#include "qk_client_core/channels/events.h"
#include "qk_client_core/channels/secret_text.h"
#include "qk_client_core/error.h"
#include "qk_client_core/settings/config.h"

namespace qk_client_core {

// "$argon2id$v=19$m=65536,t=3,p=1$" + salt (22) + "$" + hash (43): 97 characters.
inline constexpr std::string_view UNATTENDED_PHC_PREFIX = "$argon2id$v=19$m=65536,t=3,p=1$";
inline constexpr std::size_t UNATTENDED_PHC_LENGTH = 97;

using PasswordHasher = std::function<tl::expected<std::string, qk_crypto::CryptoError>(std::string password)>;
using SettingsSaver = std::function<Result<void>(SettingsUpdate update)>;

// Hashes the password with a fresh salt; the password is wiped in every outcome.
tl::expected<std::string, qk_crypto::CryptoError> hash_unattended_password(SecretText password);

struct UnattendedPasswordContext {
  qk_runtime::BlockingPool* pool = nullptr;
  PasswordHasher hash;  // runs on the pool
  SettingsSaver save;   // runs on the calling thread
  HostCommandSender* host_commands = nullptr;
  ClientEventSender* events = nullptr;
};

// The hashing step alone, on the pool: the PHC string, or the error whose
// chain the service shows after "failed to set unattended password: ".
asio::awaitable<Result<std::string>> hash_on_pool(qk_runtime::BlockingPool& pool, const PasswordHasher& hash,
                                                  SecretText password);

// The whole procedure of SetUnattendedPassword: hash, save (a failure is
// logged only), then HostCommand SetUnattendedPassword; a hashing failure sends
// a non-fatal ServiceError and changes nothing.
asio::awaitable<void> set_unattended_password(UnattendedPasswordContext ctx, SecretText password);

}  // namespace qk_client_core
