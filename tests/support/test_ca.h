#pragma once

// A certificate authority for tests, built with GnuTLS at run time: an Ed25519 root,
// intermediates, device certificates naming "reri:<id>" (and deliberately broken ones),
// homebase server certificates, and signing of a given certificate request or public key.
// The shared root and intermediate are made once per process.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <qk_crypto/device_key.h>

namespace qk_test {

using Bytes = std::vector<std::uint8_t>;
using TimePoint = std::chrono::system_clock::time_point;
using namespace std::chrono_literals;

// An Ed25519 key pair.
struct Ed25519Key {
  std::array<std::uint8_t, 32> seed{};        // the private key (RFC 8032 seed)
  std::array<std::uint8_t, 32> public_key{};  // the public key

  static Ed25519Key generate();
  // The same key as the device key type of the crypto package, and back.
  qk_crypto::DeviceKeyPair device_key() const;
  static Ed25519Key from_device_key(const qk_crypto::DeviceKeyPair& key);

  // PKCS#8 v1 (RFC 8410, 48 bytes) DER; GnuTLS imports it with
  // gnutls_x509_privkey_import(..., GNUTLS_X509_FMT_DER).
  Bytes pkcs8_v1_der() const;
  // PKCS#8 v2 (OneAsymmetricKey with the public key, 83 bytes) DER, the form the
  // device key is stored in.
  Bytes pkcs8_v2_der() const;
  // PEM ("-----BEGIN PRIVATE KEY-----") of the v1 form.
  std::string pkcs8_pem() const;
  // DER SubjectPublicKeyInfo of the public key.
  Bytes spki_der() const;
};

// ASN.1 string type of a common name.
enum class CnType { Utf8, Printable, Numeric, Ia5, Bmp };

// What a certificate should look like. Validity is `reference + not_before` to
// `reference + not_after` (seconds; X.509 has no finer unit); `reference` defaults to
// the current time when the certificate is made.
struct CertSpec {
  // Common name; nullopt makes a subject without one (only an organisation name).
  std::optional<std::string> common_name = "reri:1";
  CnType cn_type = CnType::Utf8;
  // Extra attributes before the common name in the subject (as O=...). Empty = none.
  std::string organization;
  std::optional<TimePoint> reference;
  std::chrono::seconds not_before = -1h;
  std::chrono::seconds not_after = 24h;
  // basicConstraints CA flag; nullopt leaves the extension out.
  std::optional<bool> is_ca = false;
  // keyUsage bits (GNUTLS_KEY_*); 0 leaves the extension out.
  unsigned key_usage = 0;
  // TLS client and server key purposes (extended key usage).
  bool tls_purposes = true;
  // DNS subject alternative names.
  std::vector<std::string> dns_names;
};

// A certificate and, when the fixture made the key, its key.
struct TestCert {
  Bytes der;
  std::optional<Ed25519Key> key;
  // DER of the subject name.
  Bytes subject_der() const;
  // SHA-256 of the SubjectPublicKeyInfo.
  std::array<std::uint8_t, 32> spki_sha256() const;
};

// A certificate authority: a root and one intermediate signed by it.
class TestCa {
 public:
  // The process-wide CA (root valid from a day ago for ten years; intermediate likewise).
  static const TestCa& shared();

  // A fresh CA; `root_spec` and `intermediate_spec` adjust both (their CN, validity...).
  static TestCa create(CertSpec root_spec = root_defaults(), CertSpec intermediate_spec = intermediate_defaults());

  static CertSpec root_defaults();                         // CN "Quelmark Test Root", CA, 10 years
  static CertSpec intermediate_defaults();                 // CN "Quelmark Test Intermediate", CA
  static CertSpec device_defaults(std::uint64_t reri_id);  // CN "reri:<id>", end entity

  const TestCert& root() const { return root_; }
  const TestCert& intermediate() const { return intermediate_; }

  // A new intermediate signed by `issuer` (default: the root).
  TestCert make_intermediate(CertSpec spec = intermediate_defaults(), const TestCert* issuer = nullptr) const;

  // A device certificate "reri:<id>" signed by the intermediate, valid for a day around now.
  TestCert make_device(std::uint64_t reri_id) const;
  // A device certificate as `spec` says, signed by `issuer` (default: the intermediate).
  TestCert make_device(const CertSpec& spec, const TestCert* issuer = nullptr) const;

  // A certificate for `public_key` (raw Ed25519) as `spec` says, signed by `issuer`
  // (default: the intermediate). The result has no key.
  TestCert sign_public_key(std::span<const std::uint8_t, 32> public_key, const CertSpec& spec,
                           const TestCert* issuer = nullptr) const;
  // Approves a certificate request (DER PKCS#10): checks its self-signature and issues a
  // certificate for its key with `spec`'s subject (not the request's), signed by `issuer`
  // (default: the intermediate). Throws std::runtime_error on a bad request.
  TestCert sign_csr(std::span<const std::uint8_t> csr_der, const CertSpec& spec,
                    const TestCert* issuer = nullptr) const;

  // A homebase server certificate (CN and DNS name "localhost"), signed by the
  // intermediate; `spec` may override validity and names.
  TestCert make_homebase_server(CertSpec spec = homebase_defaults()) const;
  static CertSpec homebase_defaults();

  // The DER chain a device presents: {device, intermediate}.
  std::vector<Bytes> chain_for(const TestCert& device) const { return {device.der, intermediate_.der}; }

 private:
  TestCa() = default;
  TestCert root_;
  TestCert intermediate_;
};

// A self-signed certificate with a fresh key (a homebase without a CA, a stray root...).
TestCert make_self_signed(const CertSpec& spec);

// Issues a certificate for `key` with `spec`, signed by `issuer` (which must carry its key).
TestCert issue_cert(const Ed25519Key& key, const CertSpec& spec, const TestCert& issuer);

// A UTC time point truncated to whole seconds, for deterministic validity tests.
TimePoint whole_seconds(TimePoint t);

}  // namespace qk_test
