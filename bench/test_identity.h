#pragma once
// A device identity for reri `reri`, issued by the test certificate authority.

#include <cstdint>

#include <qk_crypto/secret_bytes.h>
#include <qk_transport/tls.h>
#include <test_ca.h>

namespace qk_bench {

inline qk_transport::TlsIdentity test_identity(std::uint64_t reri) {
  const auto& ca = qk_test::TestCa::shared();
  auto cert = ca.make_device(reri);
  qk_transport::TlsIdentity id;
  id.private_key_pkcs8 = qk_crypto::SecretBytes(cert.key->pkcs8_v2_der());
  id.device_cert_der = cert.der;
  id.intermediate_der = ca.intermediate().der;
  return id;
}

}  // namespace qk_bench
