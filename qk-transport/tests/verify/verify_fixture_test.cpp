// The test certificate authority itself: what other suites rely on it to produce.
#include <qk_transport/verify.h>

#include "test_ca.h"
#include "verify/verify_der.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

namespace qk_transport {
namespace {

using qk_test::Ed25519Key;
using qk_test::TestCa;
using qk_test::TestCert;
using namespace std::chrono_literals;

std::vector<std::uint8_t> pubkey_of(gnutls_x509_privkey_t key) {
  gnutls_pubkey_t pub = nullptr;
  EXPECT_EQ(gnutls_pubkey_init(&pub), 0);
  gnutls_privkey_t priv = nullptr;
  EXPECT_EQ(gnutls_privkey_init(&priv), 0);
  EXPECT_EQ(gnutls_privkey_import_x509(priv, key, 0), 0);
  EXPECT_EQ(gnutls_pubkey_import_privkey(pub, priv, 0, 0), 0);
  gnutls_datum_t d{};
  EXPECT_EQ(gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &d), 0);
  std::vector<std::uint8_t> out(d.data, d.data + d.size);
  gnutls_free(d.data);
  gnutls_privkey_deinit(priv);
  gnutls_pubkey_deinit(pub);
  return out;
}

TEST(TestCaFixtureTest, KeysImportIntoGnutls) {
  const Ed25519Key key = Ed25519Key::generate();
  EXPECT_EQ(key.pkcs8_v1_der().size(), 48u);
  EXPECT_EQ(key.pkcs8_v2_der().size(), 83u);

  gnutls_x509_privkey_t k = nullptr;
  ASSERT_EQ(gnutls_x509_privkey_init(&k), 0);
  const auto der = key.pkcs8_v1_der();
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  ASSERT_EQ(gnutls_x509_privkey_import(k, &d, GNUTLS_X509_FMT_DER), 0);
  EXPECT_EQ(pubkey_of(k), key.spki_der());
  gnutls_x509_privkey_deinit(k);

  // The stored-key form agrees with the crypto package's device key.
  const auto device = key.device_key();
  const auto stored = device.to_pkcs8();
  EXPECT_EQ(std::vector<std::uint8_t>(stored.begin(), stored.end()), key.pkcs8_v2_der());
  EXPECT_EQ(device.spki_der(), key.spki_der());
  EXPECT_EQ(Ed25519Key::from_device_key(device).seed, key.seed);

  const std::string pem = key.pkcs8_pem();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----")) << pem;
  ASSERT_EQ(gnutls_x509_privkey_init(&k), 0);
  gnutls_datum_t p{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())), static_cast<unsigned>(pem.size())};
  ASSERT_EQ(gnutls_x509_privkey_import(k, &p, GNUTLS_X509_FMT_PEM), 0);
  EXPECT_EQ(pubkey_of(k), key.spki_der());
  gnutls_x509_privkey_deinit(k);
}

TEST(TestCaFixtureTest, SharedCaIsCachedAndChains) {
  const TestCa& a = TestCa::shared();
  const TestCa& b = TestCa::shared();
  EXPECT_EQ(&a, &b);
  EXPECT_TRUE(verify_signed_by(a.intermediate().der, a.root().der).has_value());
  EXPECT_TRUE(verify_signed_by(a.root().der, a.root().der).has_value());
  const TestCert dev = a.make_device(1234);
  const auto chain = a.chain_for(dev);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], dev.der);
  auto id = verify_peer_chain(chain[0], std::vector<DerView>{chain[1]}, a.root().der);
  ASSERT_TRUE(id.has_value()) << to_string(id.error());
  EXPECT_EQ(id->value, 1234u);
}

TEST(TestCaFixtureTest, SignsACertificateRequestsKey) {
  // A request as a device would build it: its own subject, signed with its key.
  const Ed25519Key key = Ed25519Key::generate();
  gnutls_x509_privkey_t k = nullptr;
  ASSERT_EQ(gnutls_x509_privkey_init(&k), 0);
  const auto der = key.pkcs8_v1_der();
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  ASSERT_EQ(gnutls_x509_privkey_import(k, &d, GNUTLS_X509_FMT_DER), 0);
  gnutls_x509_crq_t crq = nullptr;
  ASSERT_EQ(gnutls_x509_crq_init(&crq), 0);
  ASSERT_EQ(gnutls_x509_crq_set_dn(crq, "CN=RERI-01", nullptr), 0);
  ASSERT_EQ(gnutls_x509_crq_set_version(crq, 1), 0);
  ASSERT_EQ(gnutls_x509_crq_set_key(crq, k), 0);
  ASSERT_EQ(gnutls_x509_crq_sign2(crq, k, GNUTLS_DIG_UNKNOWN, 0), 0);
  gnutls_datum_t out{};
  ASSERT_EQ(gnutls_x509_crq_export2(crq, GNUTLS_X509_FMT_DER, &out), 0);
  std::vector<std::uint8_t> csr(out.data, out.data + out.size);
  gnutls_free(out.data);
  gnutls_x509_crq_deinit(crq);
  gnutls_x509_privkey_deinit(k);

  const auto& ca = TestCa::shared();
  const TestCert cert = ca.sign_csr(csr, TestCa::device_defaults(77));
  EXPECT_FALSE(cert.key.has_value());
  auto spki = cert_spki_der(cert.der);
  ASSERT_TRUE(spki.has_value());
  EXPECT_EQ(*spki, key.spki_der());
  auto id = verify_peer_chain(cert.der, std::vector<DerView>{ca.intermediate().der}, ca.root().der);
  ASSERT_TRUE(id.has_value()) << to_string(id.error());
  EXPECT_EQ(id->value, 77u);

  const TestCert by_key = ca.sign_public_key(key.public_key, TestCa::device_defaults(78));
  EXPECT_EQ(*cert_spki_der(by_key.der), key.spki_der());

  csr[csr.size() - 3] ^= 0x40;  // break the request's signature
  EXPECT_THROW(ca.sign_csr(csr, TestCa::device_defaults(1)), std::runtime_error);
}

TEST(TestCaFixtureTest, CommonNamesCarryTheAskedStringType) {
  const std::vector<std::pair<qk_test::CnType, std::uint8_t>> types = {{qk_test::CnType::Utf8, 0x0C},
                                                                       {qk_test::CnType::Printable, 0x13},
                                                                       {qk_test::CnType::Numeric, 0x12},
                                                                       {qk_test::CnType::Ia5, 0x16},
                                                                       {qk_test::CnType::Bmp, 0x1E}};
  for (auto [type, tag] : types) {
    auto spec = TestCa::device_defaults(5);
    spec.cn_type = type;
    const auto subject = TestCa::shared().make_device(spec).subject_der();
    auto cn = der::first_common_name(subject);
    ASSERT_TRUE(cn.has_value());
    EXPECT_EQ(cn->tag, tag);
    if (type == qk_test::CnType::Bmp) {
      EXPECT_EQ(cn->content.size(), 12u);  // "reri:5" in UTF-16
    } else {
      EXPECT_EQ(std::string(cn->content.begin(), cn->content.end()), "reri:5");
    }
  }
  auto none = TestCa::device_defaults(5);
  none.common_name.reset();
  EXPECT_FALSE(der::first_common_name(TestCa::shared().make_device(none).subject_der()).has_value());
}

TEST(TestCaFixtureTest, HomebaseServerCertificates) {
  const auto& ca = TestCa::shared();
  const TestCert server = ca.make_homebase_server();
  ASSERT_TRUE(server.key.has_value());
  EXPECT_TRUE(verify_signed_by(server.der, ca.intermediate().der).has_value());
  EXPECT_EQ(cert_common_name(server.der)->value_or(""), "localhost");

  auto spec = TestCa::homebase_defaults();
  spec.not_before = -48h;
  spec.not_after = -24h;
  const TestCert expired = qk_test::make_self_signed(spec);
  EXPECT_FALSE(*cert_valid_at(expired.der, std::chrono::system_clock::now()));
  EXPECT_TRUE(verify_signed_by(expired.der, expired.der).has_value());
}

}  // namespace
}  // namespace qk_transport
