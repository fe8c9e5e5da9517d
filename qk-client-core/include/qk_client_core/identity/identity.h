// DeviceIdentity: this reri's device key and the certificate chain the
// homebase CA issued for it, as stored in the data directory.
//
// Files of the data directory:
//   device-key.sealed    the device key's PKCS#8 document, sealed to this machine
//   device-cert.der      the device certificate (DER); its presence marks the
//                        reri as enrolled, so it is always written last
//   ca-intermediate.der  the CA intermediate that signed the device certificate
//   ca-root.der          the CA root that signed the intermediate
//
// Every holder (client service, host thread, each viewer session) loads its own
// copy with load_device_identity (a runtime's thread on its blocking pool, with
// load_device_identity_on); the files are only read there, from any thread,
// without locks. The private key bytes are wiped when the identity (or
// any copy of it) is dropped.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qk_crypto/device_key.h>
#include <qk_crypto/secret_bytes.h>
#include <qk_proto/ids.h>
#include <qk_transport/tls.h>

#include "qk_client_core/error.h"

namespace qk_client_core {

inline constexpr std::string_view DEVICE_KEY_FILE = "device-key.sealed";
inline constexpr std::string_view DEVICE_CERT_FILE = "device-cert.der";
inline constexpr std::string_view CA_INTERMEDIATE_FILE = "ca-intermediate.der";
inline constexpr std::string_view CA_ROOT_FILE = "ca-root.der";

struct DeviceIdentity {
  qk_crypto::SecretBytes key_pkcs8;  // unsealed PKCS#8 of the device key (secret)
  std::vector<std::uint8_t> device_cert_der;
  std::vector<std::uint8_t> intermediate_der;
  std::vector<std::uint8_t> root_der;
  qk_proto::ReriId reri_id;  // from the device certificate's common name
  std::filesystem::path data_dir;

  // What the TLS configurations present: key, device certificate, intermediate.
  qk_transport::TlsIdentity tls_identity() const;
  // The device key pair decoded from key_pkcs8.
  Result<qk_crypto::DeviceKeyPair> key_pair() const;
  // SHA-256 of the device certificate's SubjectPublicKeyInfo.
  Result<std::array<std::uint8_t, 32>> fingerprint() const;
};

// Debug form without any key material: the reri id, the data directory and the
// certificate sizes.
std::string to_debug_string(const DeviceIdentity& identity);

// Loads the identity stored in `dir`. No chain or validity check is made (the
// chain was checked before it was stored; peers check it on every connection).
// Failures, each with the path concerned:
//   "read <path> — has this reri been enrolled? (qk-cli enroll)" over the I/O error
//   "unseal device key" over the secret store's error
//   "stored device cert is malformed" over the certificate's TransportError
Result<DeviceIdentity> load_device_identity(const std::filesystem::path& dir);

// Loads the identity to check it and drops it at once (key wiped); what the
// client service runs at start-up when the reri is already enrolled. Beyond
// loading, the CA files must parse and sign in order (device certificate by
// the intermediate, intermediate by the root), and the pinned desk keys
// (known_desks.json) must be readable; each failure names its file:
//   "stored CA intermediate <path> is malformed" (or "stored CA root <path> ...")
//   over the parser's TransportError;
//   "stored device cert <path> was not issued by the CA intermediate <path>",
//   "stored CA intermediate <path> was not issued by the CA root <path>";
//   "pinned desk keys in <path>" over the store's failure (an I/O error under
//   its step, or "known_desks.json is malformed: ...").
// No file is changed.
Result<void> check_device_identity(const std::filesystem::path& dir);

// True when `dir` holds device-cert.der (any failure to stat counts as false).
bool device_cert_exists(const std::filesystem::path& dir);

// 64 lower-case hexadecimal digits, first byte first.
std::string hex_fingerprint(std::span<const std::uint8_t, 32> digest);

// Writes `bytes` to dir/name so that readers see either the old content or all
// of the new one: a temporary file in `dir`, flushed to disk, renamed over the
// name, then the directory flushed. `mode` is the new file's permission bits.
// Failure: "write <path>" over the I/O error; no temporary file is left behind,
// unless the process is killed, which remove_abandoned_identity_files mends.
Result<void> write_identity_file(const std::filesystem::path& dir, std::string_view name,
                                 std::span<const std::uint8_t> bytes, unsigned mode = 0644);

// Removes the temporary files of the four identity files that writes killed in
// the middle left in `dir`; those a running write holds stay.
void remove_abandoned_identity_files(const std::filesystem::path& dir);

}  // namespace qk_client_core
