/*
 * Exercises peer certificate verification with certificates minted on the spot by a test CA. The
 * first tests cover reading a numeric reri id from a subject's common name, through a full chain,
 * from a certificate directly and from hand-built DER names. The PeerChainTest fixture then fixes
 * one instant and checks which device, intermediate and root combinations link. The remaining
 * tests cover key fingerprints, the pinned and CA-based verifier objects that turn results into a
 * CertCheck, the log records for refusals, the crypto provider's lists and the debug strings.
 */
#include <qk_transport/verify.h>

#include "test_ca.h"

#include <qk_runtime/log.h>

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qk_transport {
namespace {

using namespace std::chrono_literals;
using qk_test::CertSpec;
using qk_test::CnType;
using qk_test::TestCa;
using qk_test::TestCert;

// Gives the bare message, without the prefix that to_string adds: "peer cert outside validity
// window" rather than "certificate verification: peer cert outside validity window". An error that
// carries no text falls back to the full string, so a failed expectation still prints something
// useful.
std::string error_text(const TransportError& e) { return e.text() ? *e.text() : to_string(e); }

// The reri id of a device certificate made from `spec`, through the shared CA's chain.
tl::expected<qk_proto::ReriId, TransportError> chain_id(const CertSpec& spec) {
  // The CA is shared, but a new device certificate is issued on each call. No instant is passed to
  // verify_peer_chain, so these tests depend on the default validity windows covering the moment
  // they run.
  const auto& ca = TestCa::shared();
  const TestCert ee = ca.make_device(spec);
  const std::vector<DerView> ints{ca.intermediate().der};
  return verify_peer_chain(ee.der, ints, ca.root().der);
}

CertSpec device(std::string cn, CnType type = CnType::Utf8) {
  // The 0 only supplies starting values. The common name that would carry it is replaced on the
  // next line, so the caller's string is the one that gets parsed.
  CertSpec s = TestCa::device_defaults(0);
  s.common_name = std::move(cn);
  s.cn_type = type;
  return s;
}

TEST(ReriIdFromCertTest, CommonNameTable) {
  struct Case {
    std::string cn;
    CnType type;
    std::optional<std::uint64_t> id;  // nullopt: expect the malformed text
  };
  // The accepted form is a lower-case "reri:" followed by decimal digits, with one optional plus
  // sign and any leading zeros. The largest 64-bit value passes and the next one up is refused
  // instead of wrapping to 0. Blanks, a minus sign, hex and full-width digits are refused, as is a
  // prefix with nothing after it.
  const std::vector<Case> cases = {
      {"reri:42", CnType::Utf8, 42},
      {"reri:+42", CnType::Utf8, 42},
      {"reri:0", CnType::Utf8, 0},
      {"reri:007", CnType::Utf8, 7},
      {"reri:18446744073709551615", CnType::Utf8, UINT64_MAX},
      {"reri:42", CnType::Printable, 42},
      {"reri:42", CnType::Ia5, 42},
      {"reri:42", CnType::Numeric, 42},
      {"reri:", CnType::Utf8, std::nullopt},
      {"reri:-1", CnType::Utf8, std::nullopt},
      {"reri:D", CnType::Utf8, std::nullopt},
      {"Reri:42", CnType::Utf8, std::nullopt},
      {"REri:42", CnType::Utf8, std::nullopt},
      {"reri:18446744073709551616", CnType::Utf8, std::nullopt},
      {"reri:+", CnType::Utf8, std::nullopt},
      {"reri:++1", CnType::Utf8, std::nullopt},
      {"reri: 42", CnType::Utf8, std::nullopt},
      {"reri:42 ", CnType::Utf8, std::nullopt},
      {"reri:0x2a", CnType::Utf8, std::nullopt},
      {"42", CnType::Utf8, std::nullopt},
      {"reri:４２", CnType::Utf8, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn);
    auto id = chain_id(device(c.cn, c.type));
    if (c.id) {
      ASSERT_TRUE(id.has_value()) << to_string(id.error());
      EXPECT_EQ(id->value, *c.id);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().kind(), TransportError::Kind::CertVerify);
      // The message quotes the whole common name unchanged, so the trailing blank of "reri:42 "
      // and the full-width digits must both come back intact.
      EXPECT_EQ(error_text(id.error()), "malformed reri id in CN: " + c.cn);
      EXPECT_EQ(to_string(id.error()), "certificate verification: malformed reri id in CN: " + c.cn);
    }
  }
}

TEST(ReriIdFromCertTest, MissingOrUnacceptableCommonName) {
  // A BMPString is not among the accepted string types, even though its text is fine.
  auto bmp = chain_id(device("reri:42", CnType::Bmp));
  // An unaccepted string type is reported exactly like an absent name, not as a malformed id.
  // Callers therefore cannot tell the two cases apart from the text.
  ASSERT_FALSE(bmp.has_value());
  EXPECT_EQ(error_text(bmp.error()), "device cert has no common name");

  CertSpec none = TestCa::device_defaults(0);
  none.common_name.reset();
  auto absent = chain_id(none);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(error_text(absent.error()), "device cert has no common name");
}

TEST(ReriIdFromCertTest, DirectCallsOnACertificate) {
  const auto& ca = TestCa::shared();
  const TestCert ee = ca.make_device(8);
  // Reads the id from the certificate alone. No issuer or root is passed, so a value from this
  // call says nothing about who signed the certificate.
  auto id = reri_id_from_cert(ee.der);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->value, 8u);
  auto via_subject = reri_id_from_subject(ee.subject_der());
  ASSERT_TRUE(via_subject.has_value());
  EXPECT_EQ(via_subject->value, 8u);

  auto cn = cert_common_name(ee.der);
  // There are two layers here: the outer result tells whether the certificate could be parsed, the
  // inner value whether it had a usable common name. That is why value_or is applied after the
  // arrow.
  ASSERT_TRUE(cn.has_value());
  EXPECT_EQ(cn->value_or(""), "reri:8");

  // Well-formed DER, a SEQUENCE holding the INTEGER 0, but not a certificate. The failure
  // therefore comes from the structure and not from a broken length.
  const std::vector<std::uint8_t> junk{0x30, 0x03, 0x02, 0x01, 0x00};
  auto bad = reri_id_from_cert(junk);
  ASSERT_FALSE(bad.has_value());
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text begins with the prefix. What follows the prefix is left open.
  EXPECT_EQ(error_text(bad.error()).rfind("parse certificate: ", 0), 0u) << error_text(bad.error());
}

// Builds DER Names by hand, for subjects the certificate tools will not write.
std::vector<std::uint8_t> tlv(std::uint8_t tag, std::vector<std::uint8_t> content) {
  // Lengths below 0x80 take a single byte. From there on 0x81 announces one further length byte,
  // so 200 bytes of content are written as 81 C8. One length byte covers at most 255 bytes, so
  // content must stay within that.
  std::vector<std::uint8_t> out{tag};
  if (content.size() >= 0x80) {
    out.push_back(0x81);
  }
  out.push_back(static_cast<std::uint8_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

std::vector<std::uint8_t> atv(std::vector<std::uint8_t> oid, std::uint8_t tag, std::string value) {
  // Builds one attribute as a SEQUENCE of OID and string. For CN with tag 0x0C and "reri:5", the
  // OID takes 5 bytes (06 03 55 04 03) and the value 8 (0C 06 and six characters), so the result
  // starts with 30 0D. The tag is written as given and the bytes are not checked against it, which
  // lets the cases below carry invalid text.
  auto o = tlv(0x06, std::move(oid));
  auto v = tlv(tag, std::vector<std::uint8_t>(value.begin(), value.end()));
  o.insert(o.end(), v.begin(), v.end());
  return tlv(0x30, o);
}

std::vector<std::uint8_t> cat(std::vector<std::vector<std::uint8_t>> parts) {
  // Joins already encoded elements so that one tlv call can wrap several of them. The order is
  // kept, and the scanning test depends on that.
  std::vector<std::uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<std::uint8_t> CN{0x55, 0x04, 0x03};
const std::vector<std::uint8_t> ORG{0x55, 0x04, 0x0A};

TEST(ReriIdFromCertTest, ScansRdnsAndAttributesInOrder) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> name;
    std::string expect;  // "id:<n>" or an error text
  };
  // Tag 0x30 wraps the whole name and 0x31 one RDN. The first common name decides even when it is
  // unusable: a BMPString (0x1E) followed by a good UTF8String (0x0C) still yields no common name.
  // Text that is not valid UTF-8 also counts as no name, while valid non-ASCII text gets as far as
  // the id parser and is called malformed. The BMP value needs its explicit length because it
  // begins with a NUL.
  const std::vector<Case> cases = {
      {"organisation then cn",
       tlv(0x30, cat({tlv(0x31, atv(ORG, 0x0C, "reri:1")), tlv(0x31, atv(CN, 0x0C, "reri:5"))})), "id:5"},
      {"first of two cns wins",
       tlv(0x30, cat({tlv(0x31, atv(CN, 0x0C, "reri:6")), tlv(0x31, atv(CN, 0x0C, "reri:7"))})), "id:6"},
      {"cn second inside one rdn", tlv(0x30, tlv(0x31, cat({atv(ORG, 0x0C, "x"), atv(CN, 0x13, "reri:9")}))), "id:9"},
      {"first cn bmp, second utf8",
       tlv(0x30, cat({tlv(0x31, atv(CN, 0x1E, std::string("\0r", 2))), tlv(0x31, atv(CN, 0x0C, "reri:7"))})),
       "device cert has no common name"},
      {"invalid utf-8", tlv(0x30, tlv(0x31, atv(CN, 0x0C, "reri:\xC0\xAF"))), "device cert has no common name"},
      {"surrogate in utf-8", tlv(0x30, tlv(0x31, atv(CN, 0x0C, "reri:\xED\xA0\x80"))),
       "device cert has no common name"},
      {"teletex string", tlv(0x30, tlv(0x31, atv(CN, 0x14, "reri:3"))), "device cert has no common name"},
      {"empty name", tlv(0x30, {}), "device cert has no common name"},
      {"valid non-ascii utf-8", tlv(0x30, tlv(0x31, atv(CN, 0x0C, "reri:\xC3\xA9"))),
       "malformed reri id in CN: reri:\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = reri_id_from_subject(c.name);
    if (c.expect.starts_with("id:")) {
      ASSERT_TRUE(id.has_value()) << to_string(id.error());
      // Dropping the three characters of "id:" leaves the expected number, so "id:5" is compared
      // as "5".
      EXPECT_EQ(std::to_string(id->value), c.expect.substr(3));
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(error_text(id.error()), c.expect);
    }
  }
}

// ---------------------------------------------------------------------------------------

class PeerChainTest : public ::testing::Test {
 protected:
  const TestCa& ca = TestCa::shared();
  // Certificate times have no fractions of a second. Rounding this instant lets a bound at offset
  // 0s equal it exactly, which the inclusive-window cases need.
  const qk_test::TimePoint now = qk_test::whole_seconds(std::chrono::system_clock::now());

  CertSpec device_at(std::chrono::seconds not_before, std::chrono::seconds not_after, std::uint64_t id = 42) {
    CertSpec s = TestCa::device_defaults(id);
    // The offsets are counted from the fixture's instant, the same one that check() passes on.
    // With any other reference the one-second cases would depend on how long the test had been
    // running.
    s.reference = now;
    s.not_before = not_before;
    s.not_after = not_after;
    return s;
  }

  tl::expected<qk_proto::ReriId, TransportError> check(const TestCert& ee, std::vector<DerView> ints) {
    // Verifies against the shared root at the fixed instant. Tests that need another root or
    // another time call verify_peer_chain themselves.
    return verify_peer_chain(ee.der, ints, ca.root().der, now);
  }
};

TEST_F(PeerChainTest, SkipsUnusableIntermediatesUntilOneLinks) {
  const TestCert ee = ca.make_device(42);
  CertSpec expired_spec = TestCa::intermediate_defaults();
  expired_spec.not_before = -48h;
  expired_spec.not_after = -24h;
  const TestCert expired = ca.make_intermediate(expired_spec);
  // Held by value, because the CA that made it is a temporary and is gone at the end of this
  // statement.
  const TestCert stranger = TestCa::create().intermediate();  // another CA's intermediate
  // Not parseable as a certificate. Among the intermediates such an entry is passed over, whereas
  // an unparseable root or device certificate ends verification with a parse error, as
  // RootIsCheckedFirst shows.
  const std::vector<std::uint8_t> junk{0x01, 0x02, 0x03};

  // The expired intermediate shares nothing with the valid one but its root; the device
  // was signed by the valid one, so only that one links.
  auto id = check(ee, {junk, expired.der, stranger.der, ca.intermediate().der});
  ASSERT_TRUE(id.has_value()) << to_string(id.error());
  EXPECT_EQ(id->value, 42u);

  // An expired intermediate is skipped even when it is the one that signed the device.
  const TestCert ee_of_expired = ca.make_device(TestCa::device_defaults(43), &expired);
  auto skipped = check(ee_of_expired, {expired.der});
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(error_text(skipped.error()), "peer chain does not reach the homebase CA root");
  // ... while [ee, expired intermediate, valid intermediate] is accepted through the second.
  auto second = check(ee, {expired.der, ca.intermediate().der});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->value, 42u);
}

TEST_F(PeerChainTest, EndEntityAloneOrOtherCaDoesNotReachTheRoot) {
  const TestCert ee = ca.make_device(42);
  const TestCert stranger = TestCa::create().intermediate();
  // The four lists are nothing at all, the device itself, the root, and an unrelated CA's
  // intermediate. None holds the certificate that signed the device, and all four give the same
  // error.
  for (const auto& ints : std::vector<std::vector<DerView>>{{}, {ee.der}, {ca.root().der}, {stranger.der}}) {
    auto id = check(ee, ints);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(error_text(id.error()), "peer chain does not reach the homebase CA root");
  }
}

TEST_F(PeerChainTest, TheRootDoesNotServeAsItsOwnIntermediate) {
  // A device certificate signed straight by the root: refused alone, and refused when the
  // root (or a copy of it re-issued under its own key) is sent as the intermediate.
  const TestCert root_signed = ca.make_device(TestCa::device_defaults(77), &ca.root());
  // Carries the root's key and default names but is a separate certificate with different bytes.
  // Refusing it shows that comparing the sent certificate with the root byte for byte would not be
  // enough.
  const TestCert reissued_root = qk_test::issue_cert(*ca.root().key, TestCa::root_defaults(), ca.root());
  for (const auto& ints : std::vector<std::vector<DerView>>{
           {}, {ca.root().der}, {reissued_root.der}, {ca.root().der, reissued_root.der}}) {
    auto id = check(root_signed, ints);
    ASSERT_FALSE(id.has_value()) << "accepted with " << ints.size() << " intermediates";
    EXPECT_EQ(error_text(id.error()), "peer chain does not reach the homebase CA root");
  }
  // The proper chain still passes beside a root in the list.
  auto ok = check(ca.make_device(78), {ca.root().der, ca.intermediate().der});
  // A root in the list is ignored and does not spoil the chain, so a peer may send it along with
  // its real intermediate.
  ASSERT_TRUE(ok.has_value()) << to_string(ok.error());
  EXPECT_EQ(ok->value, 78u);
}

TEST_F(PeerChainTest, EndEntityValidityWindowIsInclusive) {
  struct Case {
    const char* what;
    std::chrono::seconds not_before, not_after;
    bool ok;
  };
  // Both bounds belong to the window. A certificate ending at 0s is still good while one ending at
  // -1s is not, and a window that starts and ends at the same second is valid during that second.
  const std::vector<Case> cases = {
      {"valid from a minute from now", 60s, 24h, false},
      {"ended a minute ago", -24h, -60s, false},
      {"ended a second ago", -24h, -1s, false},
      {"ends a minute from now", -24h, 60s, true},
      {"starts exactly now", 0s, 24h, true},
      {"ends exactly now", -24h, 0s, true},
      {"one-second window at now", 0s, 0s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto id = check(ca.make_device(device_at(c.not_before, c.not_after)), {ca.intermediate().der});
    if (c.ok) {
      ASSERT_TRUE(id.has_value()) << to_string(id.error());
      EXPECT_EQ(id->value, 42u);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(error_text(id.error()), "peer cert outside validity window");
    }
  }
  // The check is made at the instant given; half a second into the last second still counts.
  auto edge = verify_peer_chain(ca.make_device(device_at(-24h, 0s)).der, std::vector<DerView>{ca.intermediate().der},
                                ca.root().der, now + 500ms);
  EXPECT_TRUE(edge.has_value());
}

TEST_F(PeerChainTest, RootIsCheckedFirst) {
  CertSpec expired_root = TestCa::root_defaults();
  expired_root.not_before = -48h;
  expired_root.not_after = -1min;
  const TestCa old = TestCa::create(expired_root);
  const TestCert ee = old.make_device(42);
  const std::vector<std::uint8_t> junk{0xde, 0xad};
  // The same expired root is tried with a proper device certificate and with bytes that do not
  // parse. Both report the root, which shows that its validity is checked before the peer
  // certificate is parsed.
  for (DerView peer : {DerView(ee.der), DerView(junk)}) {
    auto id = verify_peer_chain(peer, std::vector<DerView>{old.intermediate().der}, old.root().der);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(error_text(id.error()), "trust root expired");
  }

  CertSpec future_root = TestCa::root_defaults();
  future_root.not_before = 1h;
  const TestCa early = TestCa::create(future_root);
  auto not_yet =
      verify_peer_chain(early.make_device(1).der, std::vector<DerView>{early.intermediate().der}, early.root().der);
  ASSERT_FALSE(not_yet.has_value());
  // A root whose window has not begun yet gets the same text as one whose window is over.
  EXPECT_EQ(error_text(not_yet.error()), "trust root expired");

  auto bad_root = verify_peer_chain(ee.der, {}, junk);
  ASSERT_FALSE(bad_root.has_value());
  EXPECT_TRUE(error_text(bad_root.error()).starts_with("parse trust root: ")) << error_text(bad_root.error());

  // The second member is the key, left empty because check() reads only the DER bytes.
  auto bad_peer = check(TestCert{junk, std::nullopt}, {ca.intermediate().der});
  ASSERT_FALSE(bad_peer.has_value());
  EXPECT_TRUE(error_text(bad_peer.error()).starts_with("parse peer cert: ")) << error_text(bad_peer.error());
}

TEST_F(PeerChainTest, OnlyCertificateAuthoritiesServeAsIntermediates) {
  // A device certificate signed straight by the root must not be able to mint others.
  CertSpec leaf = TestCa::device_defaults(99);
  const TestCert root_signed_leaf = ca.make_device(leaf, &ca.root());
  const TestCert minted = ca.make_device(TestCa::device_defaults(1), &root_signed_leaf);
  // Both signatures are confirmed first. The refusal that follows therefore comes from the middle
  // certificate not being a CA, and not from a link that fails to verify.
  ASSERT_TRUE(verify_signed_by(minted.der, root_signed_leaf.der).has_value());
  ASSERT_TRUE(verify_signed_by(root_signed_leaf.der, ca.root().der).has_value());
  auto id = check(minted, {root_signed_leaf.der});
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(error_text(id.error()), "peer chain does not reach the homebase CA root");

  // The same with the basic-constraints extension left out, or with CA set but no
  // certificate-signing key usage.
  CertSpec no_bc = TestCa::intermediate_defaults();
  no_bc.is_ca.reset();
  CertSpec no_cert_sign = TestCa::intermediate_defaults();
  no_cert_sign.key_usage = GNUTLS_KEY_DIGITAL_SIGNATURE;
  // Each spec breaks one condition while the other stays at its default, so either one alone is
  // enough to rule an intermediate out.
  for (const CertSpec& spec : {no_bc, no_cert_sign}) {
    const TestCert inter = ca.make_intermediate(spec);
    const TestCert ee = ca.make_device(TestCa::device_defaults(2), &inter);
    auto r = check(ee, {inter.der});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_text(r.error()), "peer chain does not reach the homebase CA root");
  }

  // CA set and no key-usage extension at all is a proper intermediate.
  CertSpec bc_only = TestCa::intermediate_defaults();
  // The two extensions are treated differently when absent: missing basic constraints disqualify
  // an intermediate, while missing key usage places no restriction on it.
  bc_only.key_usage = 0;
  const TestCert inter = ca.make_intermediate(bc_only);
  auto ok = check(ca.make_device(TestCa::device_defaults(3), &inter), {inter.der});
  ASSERT_TRUE(ok.has_value()) << to_string(ok.error());
  EXPECT_EQ(ok->value, 3u);
}

TEST_F(PeerChainTest, IssuerNamesMustLinkTheChain) {
  // Two intermediates with one key: signatures verify across them, names do not match.
  const auto key = qk_test::Ed25519Key::generate();
  CertSpec a_spec = TestCa::intermediate_defaults();
  a_spec.common_name = "Intermediate A";
  CertSpec b_spec = TestCa::intermediate_defaults();
  b_spec.common_name = "Intermediate B";
  const TestCert a = qk_test::issue_cert(key, a_spec, ca.root());
  const TestCert b = qk_test::issue_cert(key, b_spec, ca.root());
  const TestCert ee = ca.make_device(TestCa::device_defaults(5), &a);
  // verify_signed_by looks at the key and signature but not at names, so B passes here although
  // the device names A as its issuer. The chain check has to compare names itself, and the next
  // two lines test that.
  ASSERT_TRUE(verify_signed_by(ee.der, b.der).has_value());
  EXPECT_FALSE(check(ee, {b.der}).has_value());
  EXPECT_TRUE(check(ee, {b.der, a.der}).has_value());

  // A root with the right key but another subject does not anchor the intermediate.
  CertSpec renamed = TestCa::root_defaults();
  renamed.common_name = "Renamed Root";
  // Made with the real root's key, so A's signature would still verify under it. Only the subject
  // differs from the issuer name written in A.
  const TestCert renamed_root = qk_test::issue_cert(*ca.root().key, renamed, ca.root());
  auto r = verify_peer_chain(ee.der, std::vector<DerView>{a.der}, renamed_root.der, now);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(error_text(r.error()), "peer chain does not reach the homebase CA root");
}

TEST_F(PeerChainTest, SignaturesAreChecked) {
  // An intermediate made by another root under the same names is refused by signature.
  const TestCa twin = TestCa::create();
  const TestCert ee = twin.make_device(42);
  auto id = check(ee, {twin.intermediate().der});
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(error_text(id.error()), "peer chain does not reach the homebase CA root");

  // A tampered end-entity signature.
  TestCert tampered = ca.make_device(42);
  // A certificate's last field is its signature, so flipping a bit in the final byte leaves the
  // structure and the signed content readable and breaks only the signature.
  tampered.der.back() ^= 0x01;
  EXPECT_FALSE(check(tampered, {ca.intermediate().der}).has_value());
  EXPECT_FALSE(verify_signed_by(tampered.der, ca.intermediate().der).has_value());
}

// ---------------------------------------------------------------------------------------

TEST(SpkiTest, Sha256OfTheWholeSubjectPublicKeyInfo) {
  const TestCert ee = TestCa::shared().make_device(1);
  auto fp = spki_sha256(ee.der);
  ASSERT_TRUE(fp.has_value());
  // The expected hash comes from the test certificate's own key and not from the parser under
  // test. The SPKI bytes are compared separately below, so a failure shows whether extraction or
  // hashing went wrong.
  EXPECT_EQ(*fp, ee.spki_sha256());
  auto spki = cert_spki_der(ee.der);
  ASSERT_TRUE(spki.has_value());
  EXPECT_EQ(*spki, ee.key->spki_der());

  const std::vector<std::uint8_t> junk{0x30, 0x00};
  auto bad = spki_sha256(junk);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(error_text(bad.error()).starts_with("parse certificate: ")) << error_text(bad.error());
  EXPECT_TRUE(to_string(bad.error()).starts_with("certificate verification: parse certificate: "));
  // Empty input is an error. It must not give the hash of zero bytes, which would look like a
  // valid fingerprint.
  EXPECT_FALSE(spki_sha256({}).has_value());
}

TEST(PinnedSpkiVerifierTest, ThePinAloneDecides) {
  CertSpec old = TestCa::homebase_defaults();
  // Expired and self-signed, so a chain check would refuse it. Accepting it shows that the pinned
  // verifier looks at neither the dates nor the issuer.
  old.not_before = -48h;
  old.not_after = -24h;
  const TestCert homebase = qk_test::make_self_signed(old);
  const PinnedSpkiVerifier verifier(homebase.spki_sha256());

  const std::vector<DerView> expired_self_signed{homebase.der};
  EXPECT_EQ(verifier.check(expired_self_signed), CertCheck::Accept);

  const TestCert other = TestCa::shared().make_homebase_server();
  const std::vector<DerView> valid_ca_issued{other.der, TestCa::shared().intermediate().der};
  EXPECT_EQ(verifier.check(valid_ca_issued), CertCheck::RefuseDeclined);

  const std::vector<std::uint8_t> junk{0x30, 0x01, 0x00};
  EXPECT_EQ(verifier.check(std::vector<DerView>{junk}), CertCheck::RefuseBadEncoding);
  // An empty list has no certificate to hash and is classed with undecodable input. RefuseDeclined
  // is for a readable certificate whose key does not match.
  EXPECT_EQ(verifier.check({}), CertCheck::RefuseBadEncoding);
  // Only the end-entity certificate counts, not a matching certificate further down.
  EXPECT_EQ(verifier.check(std::vector<DerView>{other.der, homebase.der}), CertCheck::RefuseDeclined);
}

TEST(CaVerifiersTest, CheckTheChainAndTheExpectedId) {
  const auto& ca = TestCa::shared();
  const TestCert ee8 = ca.make_device(8);
  // The device certificate comes first and its intermediates follow, as the verifiers expect.
  const std::vector<DerView> chain{ee8.der, ca.intermediate().der};

  // With nullopt the verifier accepts whatever id a valid chain carries. With an id set, the chain
  // must be valid and the id must match too: the same chain for 8 passes want8 and is declined by
  // want7.
  const HomebaseCaServerVerifier any(ca.root().der, std::nullopt);
  const HomebaseCaServerVerifier want8(ca.root().der, qk_proto::ReriId{8});
  const HomebaseCaServerVerifier want7(ca.root().der, qk_proto::ReriId{7});
  EXPECT_EQ(any.check(chain), CertCheck::Accept);
  EXPECT_EQ(want8.check(chain), CertCheck::Accept);
  EXPECT_EQ(want7.check(chain), CertCheck::RefuseDeclined);
  EXPECT_EQ(any.check(std::vector<DerView>{ee8.der}), CertCheck::RefuseDeclined);
  EXPECT_EQ(any.check({}), CertCheck::RefuseBadEncoding);

  const HomebaseCaClientVerifier client(ca.root().der, qk_proto::ReriId{8});
  EXPECT_TRUE(client.mandatory());
  EXPECT_TRUE(client.client_auth_mandatory());
  EXPECT_TRUE(client.offers_client_auth());
  EXPECT_TRUE(client.root_hint_subjects().empty());
  EXPECT_EQ(client.check(chain), CertCheck::Accept);
  const HomebaseCaClientVerifier client7(ca.root().der, qk_proto::ReriId{7});
  EXPECT_EQ(client7.check(chain), CertCheck::RefuseDeclined);

  // Another CA's root refuses the chain.
  const TestCa other = TestCa::create();
  const HomebaseCaClientVerifier stranger(other.root().der, std::nullopt);
  EXPECT_EQ(stranger.check(chain), CertCheck::RefuseDeclined);

  // The injected instant is used: a day and a half from now the device is expired.
  const auto later = std::chrono::system_clock::now() + 36h;
  EXPECT_EQ(any.check(chain, later), CertCheck::RefuseDeclined);
  EXPECT_EQ(client.check(chain, later), CertCheck::RefuseDeclined);
}

TEST(CheckPeerCertificateTest, LogsRefusals) {
  using qk_runtime::log::Level;
  const auto& ca = TestCa::shared();
  const TestCert ee8 = ca.make_device(8);
  const std::vector<DerView> ints{ca.intermediate().der};

  {
    // A new capture is opened in each block, so the counts and the empty-records check see only
    // the calls of that block.
    qk_runtime::log::ScopedCapture cap;
    EXPECT_EQ(check_peer_certificate(ee8.der, ints, ca.root().der, qk_proto::ReriId{7}), CertCheck::RefuseDeclined);
    auto rec = cap.sink().find("peer presented a valid certificate for the WRONG reri id");
    ASSERT_TRUE(rec.has_value());
    // A valid chain with an unexpected id is logged as a warning with both ids, whereas a chain
    // that does not verify is logged at debug level only. The two records exclude each other,
    // which the count checks confirm.
    EXPECT_EQ(rec->level, Level::Warn);
    EXPECT_EQ(rec->target, "qk_transport::verify");
    EXPECT_EQ(rec->raw_field("got"), "8");
    EXPECT_EQ(rec->raw_field("expected"), "7");
    EXPECT_EQ(cap.sink().count("peer chain rejected"), 0u);
  }
  {
    qk_runtime::log::ScopedCapture cap;
    EXPECT_EQ(check_peer_certificate(ee8.der, ints, ca.root().der, std::nullopt), CertCheck::Accept);
    EXPECT_EQ(check_peer_certificate(ee8.der, ints, ca.root().der, qk_proto::ReriId{8}), CertCheck::Accept);
    EXPECT_TRUE(cap.sink().records().empty());
  }
  {
    qk_runtime::log::ScopedCapture cap;
    // Without the intermediate the chain fails before any id is known. The expected id 8 is the
    // right one here, so the refusal cannot be an id mismatch.
    EXPECT_EQ(check_peer_certificate(ee8.der, {}, ca.root().der, qk_proto::ReriId{8}), CertCheck::RefuseDeclined);
    auto rec = cap.sink().find("peer chain rejected");
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->level, Level::Debug);
    EXPECT_EQ(rec->target, "qk_transport::verify");
    EXPECT_EQ(rec->raw_field("error"), "certificate verification: peer chain does not reach the homebase CA root");
    EXPECT_EQ(cap.sink().count("peer presented a valid certificate for the WRONG reri id"), 0u);
  }
}

TEST(CaVerifiersTest, SignatureSchemesAndProvider) {
  // The lists are compared as sequences, so a changed order fails just like a missing or added
  // entry.
  const std::vector<std::string_view> expected{"ECDSA_NISTP384_SHA384", "ECDSA_NISTP256_SHA256", "ED25519",
                                               "RSA_PSS_SHA512",        "RSA_PSS_SHA384",        "RSA_PSS_SHA256",
                                               "RSA_PKCS1_SHA512",      "RSA_PKCS1_SHA384",      "RSA_PKCS1_SHA256"};
  const PinnedSpkiVerifier pinned(SpkiFingerprint{});
  // An empty root will do because no chain is checked here; only the scheme lists are read.
  const HomebaseCaServerVerifier server({}, std::nullopt);
  const HomebaseCaClientVerifier client({}, std::nullopt);
  for (auto schemes : {pinned.supported_signature_schemes(), server.supported_signature_schemes(),
                       client.supported_signature_schemes()}) {
    std::vector<std::string_view> names;
    for (auto s : schemes) names.push_back(name_of(s));
    EXPECT_EQ(names, expected);
  }
  EXPECT_EQ(pinned.provider(), default_crypto_provider());

  const CryptoProvider p = make_crypto_provider();
  std::vector<std::string_view> suites, groups;
  for (auto s : p.cipher_suites) suites.push_back(name_of(s));
  for (auto g : p.kx_groups) groups.push_back(name_of(g));
  EXPECT_EQ(suites, (std::vector<std::string_view>{"TLS13_AES_256_GCM_SHA384", "TLS13_AES_128_GCM_SHA256",
                                                   "TLS13_CHACHA20_POLY1305_SHA256"}));
  EXPECT_EQ(groups, (std::vector<std::string_view>{"X25519", "secp256r1", "secp384r1"}));

  // The priority string is one GnuTLS accepts.
  gnutls_priority_t prio = nullptr;
  const char* err = nullptr;
  const std::string text = p.gnutls_priority();
  // gnutls_priority_init returns 0 on success and otherwise can point err at the part of the
  // string it rejected, which the message prints. The assertion stops the test on failure, so the
  // deinit below runs only for a priority that was created.
  ASSERT_EQ(gnutls_priority_init(&prio, text.c_str(), &err), 0) << text << " at " << (err ? err : "");
  gnutls_priority_deinit(prio);
}

TEST(CaVerifiersTest, DebugForms) {
  // Setting only the first and last of the 32 bytes shows that the pin is printed in order, in
  // full and with leading zeros kept: the text must start with ab0000 and end with 00000001.
  SpkiFingerprint pin{};
  pin[0] = 0xab;
  pin[31] = 0x01;
  const std::string pinned = to_debug_string(PinnedSpkiVerifier(pin));
  EXPECT_TRUE(pinned.starts_with("PinnedSpkiVerifier { pinned: ab0000")) << pinned;
  EXPECT_NE(pinned.find("00000001, provider: CryptoProvider {"), std::string::npos) << pinned;

  // The root is shown by its length alone, so 300 filler bytes are enough and need not form a
  // certificate.
  const std::vector<std::uint8_t> root(300, 0x30);
  EXPECT_TRUE(to_debug_string(HomebaseCaServerVerifier(root, qk_proto::ReriId{7}))
                  .starts_with("HomebaseCaServerVerifier { root_der: [300 bytes], expected: Some(ReriId(7)), "
                               "provider: CryptoProvider {"));
  EXPECT_TRUE(to_debug_string(HomebaseCaClientVerifier(root, std::nullopt))
                  .starts_with("HomebaseCaClientVerifier { root_der: [300 bytes], expected: None, mandatory: "
                               "true, subjects: [], provider: CryptoProvider {"));
}

}  // namespace
}  // namespace qk_transport
