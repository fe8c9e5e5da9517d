/*
 * Tests the certificate requests that build_device_csr makes for a device key, and the ASCII names
 * from csr_dns_name. The fixture makes a fresh key and a scratch folder for each test. A request
 * is parsed back with GnuTLS to check its signature, name and entries, and in some tests is also
 * written to a file for certtool and, where installed, openssl to judge. certtool is required:
 * without it those tests fail.
 */
#include "qk_crypto/csr.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "test_util.h"

namespace qk_crypto {
namespace {

namespace fs = std::filesystem;

// Parses a DER request and frees it at the end of the scope. A constructor cannot use ASSERT, so
// the outcome goes into `ok`, which a test has to check before it uses `crq`.
struct Crq {
  gnutls_x509_crq_t crq = nullptr;
  explicit Crq(const std::vector<std::uint8_t>& der) {
    gnutls_x509_crq_init(&crq);
    // The datum type has no const pointer, hence the cast; the import only reads the bytes.
    const gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned int>(der.size())};
    ok = gnutls_x509_crq_import(crq, &d, GNUTLS_X509_FMT_DER) == 0;
  }
  ~Crq() { gnutls_x509_crq_deinit(crq); }
  bool ok = false;
};

// Runs a shell command and returns its exit status and combined output.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  // The redirection folds error output into the text, so a failed expectation can print what the
  // tool complained about.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = ::pclose(p);
  return {WEXITSTATUS(status), out};
}

// `command -v` is part of the shell, so asking does not depend on another program.
bool have_openssl() { return run("command -v openssl").first == 0; }

// Common ground of the request tests: one new key and one folder per test, removed again
// afterwards.
class DeviceCsrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = DeviceKeyPair::generate();
    ASSERT_TRUE(k);
    key_.emplace(std::move(*k));
    // Process id and test name together keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("qk-csr-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write_der(const std::vector<std::uint8_t>& der, const std::string& name) {
    const fs::path p = dir_ / name;
    // The stream is a temporary that ends with this statement, so the file is flushed and closed
    // before a tool opens it.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    return p;
  }

  // Empty until SetUp fills it, since generating a key can fail.
  std::optional<DeviceKeyPair> key_;
  fs::path dir_;
};

TEST_F(DeviceCsrTest, HostNameGivesUtf8CommonNameAndDnsEntryThatVerify) {
  const auto csr = build_device_csr(*key_, "RERI-01");
  ASSERT_TRUE(csr) << to_string(csr.error());

  Crq crq(csr->der);
  ASSERT_TRUE(crq.ok);
  EXPECT_EQ(gnutls_x509_crq_verify(crq.crq, 0), 0);
  EXPECT_EQ(gnutls_x509_crq_get_version(crq.crq), 1);  // DER version 0
  EXPECT_EQ(gnutls_x509_crq_get_pk_algorithm(crq.crq, nullptr), GNUTLS_PK_EDDSA_ED25519);

  // The common name, raw: a UTF8String (tag 0x0C) holding the name.
  std::array<char, 256> raw{};
  size_t raw_size = raw.size();
  // The flag 1 asks for the undecoded DER value, so that the string type can be checked and not
  // just the text.
  ASSERT_EQ(gnutls_x509_crq_get_dn_by_oid(crq.crq, GNUTLS_OID_X520_COMMON_NAME, 0, 1, raw.data(), &raw_size), 0);
  // One tag byte, one length byte and the 7 characters of "RERI-01".
  ASSERT_EQ(raw_size, 9u);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x0C);
  EXPECT_EQ(raw[1], 7);
  EXPECT_EQ(std::string(raw.data() + 2, 7), "RERI-01");
  // The subject has that one attribute only.
  std::array<char, 256> dn{};
  size_t dn_size = dn.size();
  ASSERT_EQ(gnutls_x509_crq_get_dn(crq.crq, dn.data(), &dn_size), 0);
  EXPECT_STREQ(dn.data(), "CN=RERI-01");

  // Exactly one subject alternative name: the DNS name.
  std::array<char, 256> san{};
  size_t san_size = san.size();
  unsigned int critical = 0;
  EXPECT_EQ(gnutls_x509_crq_get_subject_alt_name(crq.crq, 0, san.data(), &san_size, nullptr, &critical),
            GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(san.data(), san_size), "RERI-01");
  // The size is both input and output: the call before left the length of the name in it, so it is
  // set back to the full buffer. The same holds for `oid_size` below.
  san_size = san.size();
  // Index 1 would be a second entry; this error shows that there is none.
  EXPECT_EQ(gnutls_x509_crq_get_subject_alt_name(crq.crq, 1, san.data(), &san_size, nullptr, &critical),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
  // One extension (subjectAltName) and one attribute (extensionRequest).
  std::array<char, 128> oid{};
  size_t oid_size = oid.size();
  ASSERT_EQ(gnutls_x509_crq_get_extension_info(crq.crq, 0, oid.data(), &oid_size, &critical), 0);
  EXPECT_STREQ(oid.data(), "2.5.29.17");
  oid_size = oid.size();
  EXPECT_EQ(gnutls_x509_crq_get_extension_info(crq.crq, 1, oid.data(), &oid_size, &critical),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);
  oid_size = oid.size();
  ASSERT_EQ(gnutls_x509_crq_get_attribute_info(crq.crq, 0, oid.data(), &oid_size), 0);
  EXPECT_STREQ(oid.data(), "1.2.840.113549.1.9.14");
  oid_size = oid.size();
  EXPECT_EQ(gnutls_x509_crq_get_attribute_info(crq.crq, 1, oid.data(), &oid_size),
            GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE);

  // An independent tool agrees: certtool (gnutls-bin) checks the self-signature and shows
  // the DNS entry and the SPKI digest; a request with a damaged signature fails there.
  const fs::path file = write_der(csr->der, "dns.der");
  const auto [rc, out] = run("certtool --crq-info --inder --infile '" + file.string() + "'");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Self signature: verified"), std::string::npos) << out;
  EXPECT_NE(out.find("DNSname: RERI-01"), std::string::npos) << out;
  EXPECT_NE(out.find("sha256:" + test::to_hex(csr->spki_sha256)), std::string::npos) << out;
  auto damaged = csr->der;
  // The signature is the last field of a request, so flipping a bit in the final byte leaves the
  // structure readable and spoils only the signature.
  damaged.back() ^= 0x01;
  const fs::path bad = write_der(damaged, "damaged.der");
  const auto [bad_rc, bad_out] = run("certtool --crq-info --inder --infile '" + bad.string() + "'");
  EXPECT_NE(bad_out.find("Self signature: FAILED"), std::string::npos) << bad_out;

  // OpenSSL too, where it is installed: signature and the UTF8String type of the name.
  if (!have_openssl()) GTEST_SKIP() << "openssl not installed";
  // These checks stay last, because the skip above leaves the test at once; everything before it
  // has then already been checked.
  const auto [verify_rc, verify_out] = run("openssl req -inform DER -in '" + file.string() + "' -verify -noout");
  EXPECT_EQ(verify_rc, 0) << verify_out;
  EXPECT_NE(verify_out.find("verify OK"), std::string::npos) << verify_out;
  const auto [asn1_rc, asn1_out] = run("openssl asn1parse -inform DER -in '" + file.string() + "'");
  EXPECT_EQ(asn1_rc, 0);
  // The spaces are padding that asn1parse puts between type and value, so they have to match
  // exactly.
  EXPECT_NE(asn1_out.find("UTF8STRING        :RERI-01"), std::string::npos) << asn1_out;
}

// A name that is an IP address must become an address entry holding raw bytes, 4 for IPv4 and 16
// for IPv6, while the common name keeps the text as given.
TEST_F(DeviceCsrTest, AddressesGiveIpEntries) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> ip;
    const char* openssl_text;
  };
  // OpenSSL writes IPv6 groups in full and in capitals where certtool shortens them, so its text
  // is listed separately. In "fe80::1:2" the last four bytes 0, 1, 0, 2 are the groups 1 and 2.
  const std::vector<Case> cases = {
      {"10.1.2.3", {10, 1, 2, 3}, "IP Address:10.1.2.3"},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "IP Address:0:0:0:0:0:0:0:1"},
      {"fe80::1:2", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}, "IP Address:FE80:0:0:0:0:0:1:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto csr = build_device_csr(*key_, c.name);
    ASSERT_TRUE(csr) << to_string(csr.error());
    Crq crq(csr->der);
    ASSERT_TRUE(crq.ok);
    EXPECT_EQ(gnutls_x509_crq_verify(crq.crq, 0), 0);
    std::array<char, 64> san{};
    size_t san_size = san.size();
    EXPECT_EQ(gnutls_x509_crq_get_subject_alt_name(crq.crq, 0, san.data(), &san_size, nullptr, nullptr),
              GNUTLS_SAN_IPADDRESS);
    // Comparing whole vectors checks the length as well, so an IPv4 address stored in 16 bytes
    // would fail.
    EXPECT_EQ(std::vector<std::uint8_t>(san.begin(), san.begin() + static_cast<long>(san_size)), c.ip);
    std::array<char, 256> dn{};
    size_t dn_size = dn.size();
    // Here the flag is 0, which gives the decoded text without tag and length.
    ASSERT_EQ(gnutls_x509_crq_get_dn_by_oid(crq.crq, GNUTLS_OID_X520_COMMON_NAME, 0, 0, dn.data(), &dn_size), 0);
    EXPECT_EQ(std::string(dn.data(), dn_size), c.name);

    const fs::path file = write_der(csr->der, "ip.der");
    const auto [rc, out] = run("certtool --crq-info --inder --infile '" + file.string() + "'");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Self signature: verified"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("IPAddress: ") + c.name), std::string::npos) << out;
    // A condition and not a skip, so that the remaining addresses are still tested where openssl
    // is missing.
    if (have_openssl()) {
      const auto [orc, oout] = run("openssl req -inform DER -in '" + file.string() + "' -verify -noout -text");
      EXPECT_EQ(orc, 0) << oout;
      EXPECT_NE(oout.find(c.openssl_text), std::string::npos) << oout;
    }
  }
}

// A machine name that is not ASCII keeps its own text as the common name; the DNS-name entry,
// an IA5String, carries its ASCII form.
TEST_F(DeviceCsrTest, ANameThatIsNotAsciiGivesItsAsciiFormAsTheDnsEntry) {
  const std::string name = "B\xC3\xBCro-PC";  // "Büro-PC"
  const auto csr = build_device_csr(*key_, name);
  ASSERT_TRUE(csr) << to_string(csr.error());
  Crq crq(csr->der);
  ASSERT_TRUE(crq.ok);
  EXPECT_EQ(gnutls_x509_crq_verify(crq.crq, 0), 0);
  std::array<char, 256> raw{};
  size_t raw_size = raw.size();
  ASSERT_EQ(gnutls_x509_crq_get_dn_by_oid(crq.crq, GNUTLS_OID_X520_COMMON_NAME, 0, 1, raw.data(), &raw_size), 0);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x0C);
  // Two bytes are skipped for tag and length; the name takes 8 bytes in UTF-8, so its length fits
  // in one byte.
  EXPECT_EQ(std::string(raw.data() + 2, raw_size - 2), name);
  std::array<char, 256> san{};
  size_t san_size = san.size();
  EXPECT_EQ(gnutls_x509_crq_get_subject_alt_name(crq.crq, 0, san.data(), &san_size, nullptr, nullptr),
            GNUTLS_SAN_DNSNAME);
  // The ASCII letters come first, in lower case, and the part after the last hyphen encodes the
  // "ü" and its place.
  EXPECT_EQ(std::string(san.data(), san_size), "xn--bro-pc-3ya");
  const fs::path file = write_der(csr->der, "idna.der");
  const auto [rc, out] = run("certtool --crq-info --inder --infile '" + file.string() + "'");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("Self signature: verified"), std::string::npos) << out;
  EXPECT_NE(out.find("DNSname: xn--bro-pc-3ya"), std::string::npos) << out;
}

TEST(CsrDnsName, EveryNameGetsAnAsciiForm) {
  struct Row {
    std::string name;
    std::string dns;
  };
  // The rows go from names kept as they are, through IDNA, to the fallback. There "ü" and 70 times
  // "x" loses its first character and is cut to the 63 that a DNS label may have, and a name with
  // nothing usable becomes "reri". One literal is split because the "b" after \xB8 would be read
  // as another hex digit.
  const Row rows[] = {
      {"RERI-01", "RERI-01"},  // ASCII names as they are, whatever their characters
      {"my desk_2", "my desk_2"},
      {"10.1.2.3", "10.1.2.3"},
      {"B\xC3\xBCrodesk", "xn--brodesk-n2a"},  // IDNA
      {"B\xC3\x9CRO-PC", "xn--bro-pc-3ya"},    // mapped to lower case first
      {"r\xC3\xA9ri-01", "xn--rri-01-bva"},
      {"\xE4\xBC\x9A\xE8\xAD\xB0\xE5\xAE\xA4", "xn--6oqp91a1m1b"},  // CJK
      {"\xC3\xBC.local", "xn--tda.local"},
      {"B\xC3\xBCro PC", "xn--bro-pc-3ya"},  // the space a hyphen
      {"B\xC3\xBCro-", "xn--bro-hoa"},       // no hyphen at a label's end
      {"\xC3\xBC-long-", "xn---long-jva"},
      // Nothing IDNA takes (an unassigned or private character, bad UTF-8, a label too
      // long): the letters, digits and hyphens of each label.
      {"a\xCD\xB8"
       "b.desk",
       "a-b.desk"},
      {"\xEE\x80\x80.\xEE\x80\x80pc", "pc"},
      {"\xC3\xBC" + std::string(70, 'x'), std::string(63, 'x')},
      {"\xFF\xFE", "reri"},
      {"pc-\xFF", "pc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dns = csr_dns_name(row.name);
    EXPECT_EQ(dns, row.dns);
    // `char` may be signed, and then bytes from 0x80 up would be negative and pass the comparison;
    // the cast prevents that.
    EXPECT_TRUE(std::all_of(dns.begin(), dns.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  }
}

TEST_F(DeviceCsrTest, AnEmptyNameFailsWithCsrParams) {
  const auto csr = build_device_csr(*key_, "");
  ASSERT_FALSE(csr);
  ASSERT_TRUE(csr.error().is<CryptoError::Key>());
  // rfind with position 0 looks only at the start, so this tests the prefix and leaves the rest of
  // the message open.
  EXPECT_EQ(to_string(csr.error()).rfind("key/cert error: csr params: ", 0), 0u) << to_string(csr.error());
}

TEST_F(DeviceCsrTest, LongNamesUseTheLongDerLengthForm) {
  // DER stores lengths up to 127 in a single byte; 200 needs two, 0x81 and 0xC8. A wrong length
  // here or in an enclosing sequence would show as a failed import, signature or name.
  const std::string name(200, 'a');
  const auto csr = build_device_csr(*key_, name);
  ASSERT_TRUE(csr) << to_string(csr.error());
  Crq crq(csr->der);
  ASSERT_TRUE(crq.ok);
  EXPECT_EQ(gnutls_x509_crq_verify(crq.crq, 0), 0);
  std::array<char, 512> dn{};
  size_t dn_size = dn.size();
  ASSERT_EQ(gnutls_x509_crq_get_dn_by_oid(crq.crq, GNUTLS_OID_X520_COMMON_NAME, 0, 0, dn.data(), &dn_size), 0);
  EXPECT_EQ(std::string(dn.data(), dn_size), name);
}

TEST_F(DeviceCsrTest, DigestIsTheSpkiHashAndDoesNotDependOnTheName) {
  const auto a = build_device_csr(*key_, "RERI-01");
  // An address instead of a host name, so the two requests differ in the kind of entry as well as
  // in the text.
  const auto b = build_device_csr(*key_, "192.168.7.9");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->spki_sha256, b->spki_sha256);

  // Equal to the SHA-256 of the SubjectPublicKeyInfo GnuTLS reads from the request.
  Crq crq(a->der);
  ASSERT_TRUE(crq.ok);
  gnutls_pubkey_t pub = nullptr;
  ASSERT_EQ(gnutls_pubkey_init(&pub), 0);
  ASSERT_EQ(gnutls_pubkey_import_x509_crq(pub, crq.crq, 0), 0);
  gnutls_datum_t spki{};
  ASSERT_EQ(gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki), 0);
  // Copied out first, because GnuTLS allocated the buffer and it is freed on the next line.
  std::vector<std::uint8_t> spki_bytes(spki.data, spki.data + spki.size);
  gnutls_free(spki.data);
  gnutls_pubkey_deinit(pub);
  // Ties the key inside the request to the fixture's key, before the digest is computed over the
  // same bytes.
  EXPECT_EQ(spki_bytes, key_->spki_der());
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), spki_bytes.data(), spki_bytes.size());
  EXPECT_EQ(digest, a->spki_sha256);

  // The same name with another key must change the digest; a constant value would pass the checks
  // above that compare two requests.
  auto other = DeviceKeyPair::generate();
  ASSERT_TRUE(other);
  const auto c = build_device_csr(*other, "RERI-01");
  ASSERT_TRUE(c);
  EXPECT_NE(c->spki_sha256, a->spki_sha256);
}

}  // namespace
}  // namespace qk_crypto
