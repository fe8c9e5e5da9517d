// The device key of the enrolment, and what the request says about this machine.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include "qk_runtime/utf8.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <qk_crypto/seal.h>
#include <qk_runtime/log.h>

#include "identity/identity_files.h"
#include "qk_client_core/enroll/enroll.h"

namespace qk_client_core {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOG_TARGET = "qk_client_core::enroll";

// An unset variable and one that is not valid UTF-8 both give nullopt, so the caller moves on to
// its next source. A variable that is set but empty counts as present and gives an empty string.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !qk_runtime::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string host_name_for_enrolment() {
  if (auto v = env_text("COMPUTERNAME")) return *v;
  if (auto v = env_text("HOSTNAME")) return *v;
  // The buffer is zeroed and gethostname is told of one byte less, so the text stays terminated
  // even if a name of 255 bytes or more is cut without a terminator.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0' && qk_runtime::is_valid_utf8(buf))
    return std::string(buf);
  return "unknown-host";
}

std::string os_info_for_enrolment() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown unknown";
  std::string os = u.sysname;
  // The detour through unsigned char is needed because std::tolower is undefined for negative
  // values other than EOF. A sysname of "Linux" on an "x86_64" machine ends up as "linux x86_64".
  for (char& c : os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return fmt::format("{} {}", os, u.machine);
}

Result<qk_crypto::DeviceKeyPair> load_or_create_device_key(const fs::path& dir) {
  const fs::path path = dir / DEVICE_KEY_FILE;
  struct stat st {};
  // Once the file is found, every failure to read, unseal or decode it ends the call. It never
  // falls through to the generation below, which would replace the stored key with a different
  // one.
  if (::stat(path.c_str(), &st) == 0) {
    auto sealed = detail::read_whole_file(path);
    if (!sealed) return fail(sealed.error(), fmt::format("read {}", path.string()));
    auto unsealed = qk_crypto::unseal_secret_with_key(qk_crypto::machine_key_path(dir), *sealed);
    if (!unsealed) return fail(std::move(unsealed.error()), "unseal device key");
    auto key = qk_crypto::DeviceKeyPair::from_pkcs8(unsealed->span());
    if (!key) return fail(std::move(key.error()), "decode device key");
    QK_LOG_INFO(LOG_TARGET, "loaded existing device key", {{"path", path}});
    return std::move(*key);
  }

  auto key = qk_crypto::DeviceKeyPair::generate();
  if (!key) return fail(std::move(key.error()));
  // Sealed under the same machine key path that the branch above unseals with; the two must stay
  // in step, or a stored key could not be loaded on the next run.
  auto sealed = qk_crypto::seal_secret_with_key(qk_crypto::machine_key_path(dir), key->to_pkcs8().span());
  if (!sealed) return fail(std::move(sealed.error()), "seal device key");
  // The blob is sealed, but nobody else has any business reading it.
  QK_TRY(write_identity_file(dir, DEVICE_KEY_FILE, *sealed, 0600));
  // Reached only after the sealed key was written, so a caller never gets a new key that the
  // directory does not hold.
  QK_LOG_INFO(LOG_TARGET, "generated new device key", {{"path", path}});
  return std::move(*key);
}

}  // namespace qk_client_core
