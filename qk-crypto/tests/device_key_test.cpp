/*
 * Checks Ed25519 device keys against published vectors and against GnuTLS as a second
 * implementation. A fixed seed pins the public key, the signature over an empty message and the
 * exact PKCS#8 bytes; that same document, altered one place at a time, then shows what the decoder
 * refuses. Freshly generated keys cover the encode and decode round trip. The last test hands raw
 * key values to GnuTLS, and its signature must match ours byte for byte.
 */
#include "qk_crypto/device_key.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace qk_crypto {
namespace {

using test::from_hex;
using test::to_hex;

// RFC 8032 section 7.1, test 1.
constexpr const char* RFC_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* RFC_PUBLIC = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* RFC_SIGNATURE =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

// The span has a fixed extent of 32, so from_seed sees exactly 32 bytes and the hex seed must
// decode to at least that many. It views a local vector that is gone once this function returns.
DeviceKeyPair rfc_key() {
  const auto seed = from_hex(RFC_SEED);
  return DeviceKeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

TEST(DeviceKey, SeedGivesTheRfc8032KeyAndSignature) {
  const DeviceKeyPair key = rfc_key();
  EXPECT_EQ(to_hex(key.public_key()), RFC_PUBLIC);
  // The empty span is the message itself: this vector signs zero bytes, so an empty message has to
  // give a normal 64-byte signature.
  const auto sig = key.sign({});
  EXPECT_EQ(to_hex(sig), RFC_SIGNATURE);
  EXPECT_TRUE(verify_ed25519(key.public_key(), {}, sig));
}

TEST(DeviceKey, Pkcs8Version2HasTheFixedLayoutAndRoundTrips) {
  const DeviceKeyPair key = rfc_key();
  const SecretBytes der = key.to_pkcs8();
  // 16 header bytes, 32 seed bytes, 3 tag bytes and 32 public-key bytes make 83. The outer length
  // byte 0x51 is 81, which is 83 less the two bytes of the outer tag and length.
  ASSERT_EQ(der.size(), 83u);
  EXPECT_EQ(to_hex(der.span()), std::string("3051020101300506032b657004220420") + RFC_SEED + "812100" + RFC_PUBLIC);
  const auto back = DeviceKeyPair::from_pkcs8(der.span());
  ASSERT_TRUE(back) << to_string(back.error());
  EXPECT_TRUE(std::equal(back->seed().begin(), back->seed().end(), key.seed().begin()));
  EXPECT_EQ(back->public_key(), key.public_key());

  auto generated = DeviceKeyPair::generate();
  ASSERT_TRUE(generated);
  const auto again = DeviceKeyPair::from_pkcs8(generated->to_pkcs8().span());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), generated->public_key());
  // The prefix is 12 bytes, so the whole SPKI is 44 bytes; its length byte 0x2a (42) counts what
  // follows the first two.
  EXPECT_EQ(to_hex(generated->spki_der()), "302a300506032b6570032100" + to_hex(generated->public_key()));
}

TEST(DeviceKey, DecodeRefusesOtherDocuments) {
  const auto good = rfc_key().to_pkcs8();
  std::vector<std::uint8_t> v(good.begin(), good.end());
  // Works on a copy of the valid document, so each altered case differs from it in a single byte
  // and a refusal can be traced to that byte. The offsets count from the outer tag: 4 is the
  // version value, 11 the last OID byte, 48 the tag after the seed and 82 the final public-key
  // byte.
  auto altered = [&](std::size_t at, std::uint8_t value) {
    auto w = v;
    w[at] = value;
    return w;
  };
  // Version 1 (48 bytes, no public key).
  const auto v1 = from_hex(std::string("302e020100300506032b657004220420") + RFC_SEED);
  const std::vector<std::vector<std::uint8_t>> bad = {
      v1,
      {},
      std::vector<std::uint8_t>(v.begin(), v.end() - 1),
      altered(4, 0x00),        // version 1 in a long document
      altered(11, 0x71),       // Ed448 OID
      altered(48, 0xA1),       // constructed public-key tag
      altered(82, v[82] ^ 1),  // public key that is not the seed's
  };
  for (const auto& der : bad) {
    const auto r = DeviceKeyPair::from_pkcs8(der);
    ASSERT_FALSE(r) << to_hex(der);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message free to vary by case.
    EXPECT_EQ(to_string(r.error()).rfind("key/cert error: decode pkcs8: ", 0), 0u) << to_string(r.error());
  }
}

TEST(DeviceKey, GnutlsAcceptsTheRawKeyAndItsSignaturesVerify) {
  auto key = DeviceKeyPair::generate();
  ASSERT_TRUE(key);
  gnutls_privkey_t priv = nullptr;
  ASSERT_EQ(gnutls_privkey_init(&priv), 0);
  // gnutls_datum_t holds a non-const pointer, hence the cast. x and k point into key, which must
  // stay alive and unmoved until the last import below.
  const gnutls_datum_t x{const_cast<unsigned char*>(key->public_key().data()), 32};
  const gnutls_datum_t k{const_cast<unsigned char*>(key->seed().data()), 32};
  // The y argument is null because an Ed25519 public key is a single 32-byte value, passed as x.
  ASSERT_EQ(gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), 0);

  const std::string text = "sign me";
  const gnutls_datum_t msg{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                           static_cast<unsigned int>(text.size())};
  gnutls_datum_t sig{};
  ASSERT_EQ(gnutls_privkey_sign_data2(priv, GNUTLS_SIGN_EDDSA_ED25519, 0, &msg, &sig), 0);
  ASSERT_EQ(sig.size, 64u);
  // GnuTLS allocated sig.data, so the bytes are copied out before gnutls_free releases them; later
  // checks use the copy.
  std::vector<std::uint8_t> gnutls_sig(sig.data, sig.data + sig.size);
  gnutls_free(sig.data);

  // The public key from the SPKI DER verifies GnuTLS's signature.
  gnutls_pubkey_t pub = nullptr;
  ASSERT_EQ(gnutls_pubkey_init(&pub), 0);
  const auto spki = key->spki_der();
  const gnutls_datum_t spki_d{const_cast<unsigned char*>(spki.data()), static_cast<unsigned int>(spki.size())};
  ASSERT_EQ(gnutls_pubkey_import(pub, &spki_d, GNUTLS_X509_FMT_DER), 0);
  const gnutls_datum_t sig_d{gnutls_sig.data(), 64};
  EXPECT_EQ(gnutls_pubkey_verify_data2(pub, GNUTLS_SIGN_EDDSA_ED25519, 0, &msg, &sig_d), 0);

  // Ed25519 is deterministic: our own signature is the same bytes, and verifies both ways.
  const auto own = key->sign(test::bytes_of(text));
  EXPECT_EQ(std::vector<std::uint8_t>(own.begin(), own.end()), gnutls_sig);
  EXPECT_TRUE(verify_ed25519(key->public_key(), test::bytes_of(text), own));
  auto tampered = own;
  tampered[0] ^= 1;
  EXPECT_FALSE(verify_ed25519(key->public_key(), test::bytes_of(text), tampered));

  // The x509 private-key import takes the same raw values.
  gnutls_x509_privkey_t x509 = nullptr;
  ASSERT_EQ(gnutls_x509_privkey_init(&x509), 0);
  EXPECT_EQ(gnutls_x509_privkey_import_ecc_raw(x509, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k), 0);
  gnutls_x509_privkey_deinit(x509);
  gnutls_pubkey_deinit(pub);
  gnutls_privkey_deinit(priv);
}

}  // namespace
}  // namespace qk_crypto
