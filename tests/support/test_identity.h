#pragma once
// TLS identities made from the test certificate authority's certificates.

#include <cstdint>
#include <stdexcept>

#include <qk_crypto/secret_bytes.h>
#include <qk_transport/tls.h>
#include <test_ca.h>

namespace qk_test {

// A device identity for reri `reri_id`, issued by the shared test certificate authority.
inline qk_transport::TlsIdentity device_identity(std::uint64_t reri_id) {
  const auto& ca = TestCa::shared();
  auto cert = ca.make_device(reri_id);
  qk_transport::TlsIdentity id;
  id.private_key_pkcs8 = qk_crypto::SecretBytes(cert.key->pkcs8_v2_der());
  id.device_cert_der = cert.der;
  id.intermediate_der = ca.intermediate().der;
  return id;
}

// A certificate with its own key as a server identity (a homebase, say).
inline qk_transport::TlsIdentity server_identity(const TestCert& cert) {
  if (!cert.key) throw std::invalid_argument("test identity: the server certificate needs its key");
  qk_transport::TlsIdentity id;
  id.private_key_pkcs8 = qk_crypto::SecretBytes(cert.key->pkcs8_v1_der());
  id.device_cert_der = cert.der;
  return id;
}

}  // namespace qk_test
