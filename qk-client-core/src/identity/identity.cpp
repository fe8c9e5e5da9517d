/*
 * Loads, checks and writes the device identity kept as files in one folder. load_device_identity
 * gathers the key and three certificates into a DeviceIdentity, stopping at the first part that
 * cannot be read, unsealed or parsed; check_device_identity does the same load, then verifies the
 * certificate chain and the known-desks store. Reads go through detail::read_whole_file and writes
 * through detail::write_file_atomically, so a reader finds either the old file or the new one. The
 * TLS identity, key pair and fingerprint are worked out from the loaded bytes on request.
 */
#include "qk_client_core/identity/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <qk_crypto/seal.h>
#include <qk_runtime/temporary_files.h>
#include <qk_transport/verify.h>

#include "identity/identity_files.h"
#include "session/known_desks.h"

namespace qk_client_core {

namespace fs = std::filesystem;

namespace {

std::string not_enrolled_context(const fs::path& path) {
  return fmt::format("read {} \u2014 has this reri been enrolled? (qk-cli enroll)", path.string());
}

Result<std::vector<std::uint8_t>> read_identity_part(const fs::path& path) {
  auto bytes = detail::read_whole_file(path);
  // The enrolment hint is added to whatever read failure occurs, not just a missing file; the I/O
  // error stays underneath as the cause.
  if (!bytes) return fail(bytes.error(), not_enrolled_context(path));
  return std::move(*bytes);
}

}  // namespace

namespace detail {

tl::expected<std::vector<std::uint8_t>, IoError> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(last_os_error());
  std::vector<std::uint8_t> out;
  struct stat st {};
  // Opening a folder read-only succeeds, so it is turned away here with EISDIR. If fstat itself
  // fails, the zeroed st skips both this test and the reservation, and the loop still reads the
  // file.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return tl::unexpected(os_error(EISDIR));
  }
  // The size is a hint to save reallocations; the loop reads until end of file, so a file that
  // grows or reports size 0 is still taken whole.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any byte was read, so nothing is lost by asking again.
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      IoError e = last_os_error();
      ::close(fd);
      return tl::unexpected(e);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

}  // namespace detail

qk_transport::TlsIdentity DeviceIdentity::tls_identity() const {
  // The root is left out: a TLS peer must already hold its trust anchor, so sending it would prove
  // nothing.
  return qk_transport::TlsIdentity{key_pkcs8, device_cert_der, intermediate_der};
}

Result<qk_crypto::DeviceKeyPair> DeviceIdentity::key_pair() const {
  return with_context(qk_crypto::DeviceKeyPair::from_pkcs8(key_pkcs8.span()), "decode device key");
}

Result<std::array<std::uint8_t, 32>> DeviceIdentity::fingerprint() const {
  // Taken over the certificate's public key info, so a certificate reissued for the same key keeps
  // its fingerprint.
  return with_context(qk_transport::spki_sha256(device_cert_der), "stored device cert is malformed");
}

// The key and certificates appear as lengths, which keeps the private key's bytes out of any log
// this text reaches.
std::string to_debug_string(const DeviceIdentity& identity) {
  return fmt::format(
      "DeviceIdentity {{ reri_id: {}, data_dir: \"{}\", key_pkcs8: <{} bytes>, device_cert_der: <{} bytes>, "
      "intermediate_der: <{} bytes>, root_der: <{} bytes> }}",
      identity.reri_id.value, identity.data_dir.string(), identity.key_pkcs8.size(), identity.device_cert_der.size(),
      identity.intermediate_der.size(), identity.root_der.size());
}

Result<DeviceIdentity> load_device_identity(const fs::path& dir) {
  const fs::path key_path = dir / DEVICE_KEY_FILE;
  // The key is read first, so a folder that was never enrolled fails here with the enrolment hint.
  QK_TRY_ASSIGN(sealed, read_identity_part(key_path));
  auto unsealed = qk_crypto::unseal_secret_with_key(qk_crypto::machine_key_path(dir), sealed);
  if (!unsealed) return fail(std::move(unsealed.error()), "unseal device key");

  QK_TRY_ASSIGN(device_cert, read_identity_part(dir / DEVICE_CERT_FILE));
  QK_TRY_ASSIGN(intermediate, read_identity_part(dir / CA_INTERMEDIATE_FILE));
  QK_TRY_ASSIGN(root, read_identity_part(dir / CA_ROOT_FILE));

  // The id is read out of the certificate rather than stored beside it, so the two cannot
  // disagree.
  auto reri = qk_transport::reri_id_from_cert(device_cert);
  if (!reri) return fail(std::move(reri.error()), "stored device cert is malformed");

  DeviceIdentity identity;
  // The moved-from buffer is left empty; SecretBytes wipes whatever it drops.
  identity.key_pkcs8 = std::move(*unsealed);
  identity.device_cert_der = std::move(device_cert);
  identity.intermediate_der = std::move(intermediate);
  identity.root_der = std::move(root);
  identity.reri_id = *reri;
  identity.data_dir = dir;
  return identity;
}

namespace {

std::string stored_file(const fs::path& dir, std::string_view name) { return (dir / name).string(); }

// The certificate-authority files beside the device certificate: each parses, and
// they sign each other in order (device certificate by the intermediate, the
// intermediate by the root), or no peer could ever check this desk's chain.
Result<void> check_stored_chain(const DeviceIdentity& id) {
  const auto& dir = id.data_dir;
  // Both authority files are parsed before any signature is checked, so a damaged file is reported
  // as malformed and not as a wrong issuer.
  if (auto parsed = qk_transport::cert_spki_der(id.intermediate_der); !parsed)
    return fail(std::move(parsed.error()),
                fmt::format("stored CA intermediate {} is malformed", stored_file(dir, CA_INTERMEDIATE_FILE)));
  if (auto parsed = qk_transport::cert_spki_der(id.root_der); !parsed)
    return fail(std::move(parsed.error()),
                fmt::format("stored CA root {} is malformed", stored_file(dir, CA_ROOT_FILE)));
  if (auto signed_by = qk_transport::verify_signed_by(id.device_cert_der, id.intermediate_der); !signed_by)
    return fail(std::move(signed_by.error()),
                fmt::format("stored device cert {} was not issued by the CA intermediate {}",
                            stored_file(dir, DEVICE_CERT_FILE), stored_file(dir, CA_INTERMEDIATE_FILE)));
  if (auto signed_by = qk_transport::verify_signed_by(id.intermediate_der, id.root_der); !signed_by)
    return fail(std::move(signed_by.error()),
                fmt::format("stored CA intermediate {} was not issued by the CA root {}",
                            stored_file(dir, CA_INTERMEDIATE_FILE), stored_file(dir, CA_ROOT_FILE)));
  return {};
}

}  // namespace

// The loaded identity is dropped at the end; the caller gets the verdict alone. Loading comes
// first because the chain check works on its bytes.
Result<void> check_device_identity(const fs::path& dir) {
  QK_TRY_ASSIGN(identity, load_device_identity(dir));
  QK_TRY(check_stored_chain(identity));
  if (auto store = check_known_desks_store(dir); !store)
    return fail(std::move(store.error()), known_desks_context(dir));
  return {};
}

// Tells whether the file can be found, not whether it is valid: its content is not opened, and any
// stat failure, a refused permission included, gives false.
bool device_cert_exists(const fs::path& dir) {
  struct stat st {};
  return ::stat((dir / DEVICE_CERT_FILE).c_str(), &st) == 0;
}

std::string hex_fingerprint(std::span<const std::uint8_t, 32> digest) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    // High half first: 0xa7 gives 'a' and then '7', so 32 bytes fill the 64 characters reserved.
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0x0f]);
  }
  return out;
}

// Covers the four files load_device_identity reads. A new identity file has to be added to this
// list too, or what its killed writes leave behind would stay in the folder.
void remove_abandoned_identity_files(const fs::path& dir) {
  for (const std::string_view name : {DEVICE_KEY_FILE, DEVICE_CERT_FILE, CA_INTERMEDIATE_FILE, CA_ROOT_FILE})
    qk_runtime::remove_abandoned_temporaries(dir, detail::temporary_prefix(name));
}

Result<void> write_identity_file(const fs::path& dir, std::string_view name, std::span<const std::uint8_t> bytes,
                                 unsigned mode) {
  const fs::path path = dir / name;
  // The mode is set on the temporary file before any content is written, so the bytes never stand
  // at `path` under other permissions.
  auto written = detail::write_file_atomically(path, bytes, mode);
  if (!written) return fail(written.error(), fmt::format("write {}", path.string()));
  return {};
}

}  // namespace qk_client_core
