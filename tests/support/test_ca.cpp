#include "test_ca.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace qk_test {

namespace {

void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string("test CA: ") + what + ": " + gnutls_strerror(rc));
}

struct Crt {
  gnutls_x509_crt_t p = nullptr;
  Crt() { check(gnutls_x509_crt_init(&p), "crt init"); }
  explicit Crt(std::span<const std::uint8_t> der) : Crt() {
    gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    check(gnutls_x509_crt_import(p, &d, GNUTLS_X509_FMT_DER), "crt import");
  }
  ~Crt() { gnutls_x509_crt_deinit(p); }
  Crt(const Crt&) = delete;
  Crt& operator=(const Crt&) = delete;
};

struct PrivKey {
  gnutls_x509_privkey_t p = nullptr;
  explicit PrivKey(const Ed25519Key& k) {
    check(gnutls_x509_privkey_init(&p), "privkey init");
    gnutls_datum_t x{const_cast<unsigned char*>(k.public_key.data()), 32};
    gnutls_datum_t s{const_cast<unsigned char*>(k.seed.data()), 32};
    int rc = gnutls_x509_privkey_import_ecc_raw(p, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &s);
    if (rc < 0) {
      gnutls_x509_privkey_deinit(p);
      check(rc, "privkey import");
    }
  }
  ~PrivKey() { gnutls_x509_privkey_deinit(p); }
  PrivKey(const PrivKey&) = delete;
  PrivKey& operator=(const PrivKey&) = delete;
};

struct PubKey {
  gnutls_pubkey_t p = nullptr;
  PubKey() { check(gnutls_pubkey_init(&p), "pubkey init"); }
  ~PubKey() { gnutls_pubkey_deinit(p); }
  PubKey(const PubKey&) = delete;
  PubKey& operator=(const PubKey&) = delete;
};

struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  Bytes bytes() const { return Bytes(d.data, d.data + d.size); }
};

void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("test CA: sodium_init failed");
}

void append_len(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  }
}

// UTF-8 to UTF-16 big-endian, for a BMPString (code points above U+FFFF are not needed).
Bytes utf16be(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else {
      cp = c & 0x0F;
      n = 3;
    }
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    out.push_back(static_cast<std::uint8_t>(cp >> 8));
    out.push_back(static_cast<std::uint8_t>(cp));
  }
  return out;
}

Bytes encode_cn_value(const std::string& cn, CnType type) {
  std::uint8_t tag = 0x0C;
  Bytes content(cn.begin(), cn.end());
  switch (type) {
    case CnType::Utf8:
      tag = 0x0C;
      break;
    case CnType::Printable:
      tag = 0x13;
      break;
    case CnType::Numeric:
      tag = 0x12;
      break;
    case CnType::Ia5:
      tag = 0x16;
      break;
    case CnType::Bmp:
      tag = 0x1E;
      content = utf16be(cn);
      break;
  }
  Bytes out{tag};
  append_len(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::time_t to_time_t(TimePoint t) {
  return static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Fills in everything of a certificate but its key and signature.
void fill(Crt& crt, const CertSpec& spec) {
  check(gnutls_x509_crt_set_version(crt.p, 3), "set version");
  std::array<std::uint8_t, 16> serial{};
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()), "serial");
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7F) | 0x01);
  check(gnutls_x509_crt_set_serial(crt.p, serial.data(), serial.size()), "set serial");

  TimePoint ref = spec.reference.value_or(std::chrono::system_clock::now());
  check(gnutls_x509_crt_set_activation_time(crt.p, to_time_t(ref + spec.not_before)), "not before");
  check(gnutls_x509_crt_set_expiration_time(crt.p, to_time_t(ref + spec.not_after)), "not after");

  std::string org = spec.organization;
  if (org.empty() && !spec.common_name) org = "Quelmark Test";
  if (!org.empty())
    check(gnutls_x509_crt_set_dn_by_oid(crt.p, GNUTLS_OID_X520_ORGANIZATION_NAME, 0, org.data(),
                                        static_cast<unsigned>(org.size())),
          "set O");
  if (spec.common_name) {
    Bytes v = encode_cn_value(*spec.common_name, spec.cn_type);
    check(
        gnutls_x509_crt_set_dn_by_oid(crt.p, GNUTLS_OID_X520_COMMON_NAME, 1, v.data(), static_cast<unsigned>(v.size())),
        "set CN");
  }
  if (spec.is_ca) check(gnutls_x509_crt_set_basic_constraints(crt.p, *spec.is_ca ? 1 : 0, -1), "basic constraints");
  if (spec.key_usage != 0) check(gnutls_x509_crt_set_key_usage(crt.p, spec.key_usage), "key usage");
  if (spec.tls_purposes) {
    check(gnutls_x509_crt_set_key_purpose_oid(crt.p, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
    check(gnutls_x509_crt_set_key_purpose_oid(crt.p, GNUTLS_KP_TLS_WWW_CLIENT, 0), "purpose");
  }
  for (const auto& name : spec.dns_names)
    check(gnutls_x509_crt_set_subject_alt_name(crt.p, GNUTLS_SAN_DNSNAME, name.data(),
                                               static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND),
          "dns name");
}

void set_subject_key_id(Crt& crt) {
  std::array<std::uint8_t, 20> id{};
  std::size_t size = id.size();
  check(gnutls_x509_crt_get_key_id(crt.p, 0, id.data(), &size), "key id");
  check(gnutls_x509_crt_set_subject_key_id(crt.p, id.data(), size), "subject key id");
}

Bytes export_der(Crt& crt) {
  Datum d;
  check(gnutls_x509_crt_export2(crt.p, GNUTLS_X509_FMT_DER, &d.d), "export");
  return d.bytes();
}

// Signs `crt` with `issuer` (certificate and key) and returns the DER.
Bytes sign_with(Crt& crt, const TestCert& issuer) {
  if (!issuer.key) throw std::runtime_error("test CA: issuer has no key");
  Crt issuer_crt(issuer.der);
  PrivKey issuer_key(*issuer.key);
  check(gnutls_x509_crt_sign2(crt.p, issuer_crt.p, issuer_key.p, GNUTLS_DIG_UNKNOWN, 0), "sign");
  return export_der(crt);
}

TestCert issue_for_pubkey(PubKey& pub, const CertSpec& spec, const TestCert& issuer) {
  Crt crt;
  fill(crt, spec);
  check(gnutls_x509_crt_set_pubkey(crt.p, pub.p), "set pubkey");
  set_subject_key_id(crt);
  return TestCert{sign_with(crt, issuer), std::nullopt};
}

}  // namespace

// ---------------------------------------------------------------------------------------

Ed25519Key Ed25519Key::generate() {
  ensure_sodium();
  Ed25519Key k;
  randombytes_buf(k.seed.data(), k.seed.size());
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(k.public_key.data(), sk.data(), k.seed.data());
  sodium_memzero(sk.data(), sk.size());
  return k;
}

qk_crypto::DeviceKeyPair Ed25519Key::device_key() const { return qk_crypto::DeviceKeyPair::from_seed(seed); }

Ed25519Key Ed25519Key::from_device_key(const qk_crypto::DeviceKeyPair& key) {
  Ed25519Key k;
  std::copy(key.seed().begin(), key.seed().end(), k.seed.begin());
  k.public_key = key.public_key();
  return k;
}

Bytes Ed25519Key::pkcs8_v1_der() const {
  Bytes out{0x30, 0x2E, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  out.insert(out.end(), seed.begin(), seed.end());
  return out;
}

Bytes Ed25519Key::pkcs8_v2_der() const {
  Bytes out{0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  out.insert(out.end(), seed.begin(), seed.end());
  out.insert(out.end(), {0x81, 0x21, 0x00});
  out.insert(out.end(), public_key.begin(), public_key.end());
  return out;
}

std::string Ed25519Key::pkcs8_pem() const {
  Bytes der = pkcs8_v1_der();
  gnutls_datum_t in{der.data(), static_cast<unsigned>(der.size())};
  Datum out;
  check(gnutls_pem_base64_encode2("PRIVATE KEY", &in, &out.d), "pem");
  return std::string(reinterpret_cast<const char*>(out.d.data), out.d.size);
}

Bytes Ed25519Key::spki_der() const {
  Bytes out{0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
  out.insert(out.end(), public_key.begin(), public_key.end());
  return out;
}

Bytes TestCert::subject_der() const {
  Crt crt(der);
  gnutls_datum_t d{};
  check(gnutls_x509_crt_get_raw_dn(crt.p, &d), "subject");
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  return out;
}

std::array<std::uint8_t, 32> TestCert::spki_sha256() const {
  Crt crt(der);
  PubKey pub;
  check(gnutls_pubkey_import_x509(pub.p, crt.p, 0), "pubkey");
  Datum spki;
  check(gnutls_pubkey_export2(pub.p, GNUTLS_X509_FMT_DER, &spki.d), "spki");
  std::array<std::uint8_t, 32> out{};
  check(gnutls_hash_fast(GNUTLS_DIG_SHA256, spki.d.data, spki.d.size, out.data()), "sha256");
  return out;
}

TimePoint whole_seconds(TimePoint t) { return std::chrono::time_point_cast<std::chrono::seconds>(t); }

TestCert issue_cert(const Ed25519Key& key, const CertSpec& spec, const TestCert& issuer) {
  Crt crt;
  fill(crt, spec);
  PrivKey priv(key);
  check(gnutls_x509_crt_set_key(crt.p, priv.p), "set key");
  set_subject_key_id(crt);
  return TestCert{sign_with(crt, issuer), key};
}

TestCert make_self_signed(const CertSpec& spec) {
  Ed25519Key key = Ed25519Key::generate();
  Crt crt;
  fill(crt, spec);
  PrivKey priv(key);
  check(gnutls_x509_crt_set_key(crt.p, priv.p), "set key");
  set_subject_key_id(crt);
  check(gnutls_x509_crt_sign2(crt.p, crt.p, priv.p, GNUTLS_DIG_UNKNOWN, 0), "self-sign");
  return TestCert{export_der(crt), key};
}

// ---------------------------------------------------------------------------------------

CertSpec TestCa::root_defaults() {
  CertSpec s;
  s.common_name = "Quelmark Test Root";
  s.organization = "Quelmark Test";
  s.not_before = -24h;
  s.not_after = std::chrono::hours(24 * 3650);
  s.is_ca = true;
  s.key_usage = GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN;
  s.tls_purposes = false;
  return s;
}

CertSpec TestCa::intermediate_defaults() {
  CertSpec s = root_defaults();
  s.common_name = "Quelmark Test Intermediate";
  return s;
}

CertSpec TestCa::device_defaults(std::uint64_t reri_id) {
  CertSpec s;
  s.common_name = "reri:" + std::to_string(reri_id);
  s.not_before = -1h;
  s.not_after = 24h;
  s.is_ca = false;
  s.key_usage = GNUTLS_KEY_DIGITAL_SIGNATURE;
  s.tls_purposes = true;
  return s;
}

CertSpec TestCa::homebase_defaults() {
  CertSpec s;
  s.common_name = "localhost";
  s.dns_names = {"localhost"};
  s.not_before = -1h;
  s.not_after = 24h;
  s.is_ca = false;
  s.key_usage = GNUTLS_KEY_DIGITAL_SIGNATURE;
  s.tls_purposes = true;
  return s;
}

TestCa TestCa::create(CertSpec root_spec, CertSpec intermediate_spec) {
  TestCa ca;
  ca.root_ = make_self_signed(root_spec);
  ca.intermediate_ = issue_cert(Ed25519Key::generate(), intermediate_spec, ca.root_);
  return ca;
}

const TestCa& TestCa::shared() {
  static const TestCa ca = create();
  return ca;
}

TestCert TestCa::make_intermediate(CertSpec spec, const TestCert* issuer) const {
  return issue_cert(Ed25519Key::generate(), spec, issuer ? *issuer : root_);
}

TestCert TestCa::make_device(std::uint64_t reri_id) const { return make_device(device_defaults(reri_id)); }

TestCert TestCa::make_device(const CertSpec& spec, const TestCert* issuer) const {
  return issue_cert(Ed25519Key::generate(), spec, issuer ? *issuer : intermediate_);
}

TestCert TestCa::sign_public_key(std::span<const std::uint8_t, 32> public_key, const CertSpec& spec,
                                 const TestCert* issuer) const {
  PubKey pub;
  gnutls_datum_t x{const_cast<unsigned char*>(public_key.data()), 32};
  check(gnutls_pubkey_import_ecc_raw(pub.p, GNUTLS_ECC_CURVE_ED25519, &x, nullptr), "import public key");
  return issue_for_pubkey(pub, spec, issuer ? *issuer : intermediate_);
}

TestCert TestCa::sign_csr(std::span<const std::uint8_t> csr_der, const CertSpec& spec, const TestCert* issuer) const {
  gnutls_x509_crq_t crq = nullptr;
  check(gnutls_x509_crq_init(&crq), "crq init");
  std::unique_ptr<gnutls_x509_crq_int, void (*)(gnutls_x509_crq_t)> guard(crq, gnutls_x509_crq_deinit);
  gnutls_datum_t d{const_cast<unsigned char*>(csr_der.data()), static_cast<unsigned>(csr_der.size())};
  check(gnutls_x509_crq_import(crq, &d, GNUTLS_X509_FMT_DER), "import request");
  check(gnutls_x509_crq_verify(crq, 0), "request signature");
  PubKey pub;
  check(gnutls_pubkey_import_x509_crq(pub.p, crq, 0), "request key");
  return issue_for_pubkey(pub, spec, issuer ? *issuer : intermediate_);
}

TestCert TestCa::make_homebase_server(CertSpec spec) const {
  return issue_cert(Ed25519Key::generate(), spec, intermediate_);
}

}  // namespace qk_test
