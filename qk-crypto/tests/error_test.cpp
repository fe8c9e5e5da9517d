/*
 * Pins the exact text of the crypto errors in their two forms, one for display and one for
 * debugging. A table pairs sample errors with both strings, and separate checks cover the variant
 * that wraps a protocol error and the secret store error on its own. Changing a prefix or the
 * quoting in the formatting code fails here.
 */
#include "qk_crypto/error.h"

#include <gtest/gtest.h>

namespace qk_crypto {
namespace {

TEST(CryptoErrorText, DisplayAndDebugForms) {
  // A null debug pointer means that row checks the display text alone. In the last row the inner
  // quotes stay bare in the display form but gain backslashes in the debug form, so say "hi"
  // becomes Pake("say \"hi\"").
  struct Case {
    CryptoError error;
    const char* display;
    const char* debug;
  };
  const std::vector<Case> cases = {
      {CryptoError::key("csr params: bad name"), "key/cert error: csr params: bad name",
       "Key(\"csr params: bad name\")"},
      {CryptoError::pake("BadSide"), "pake error: BadSide", "Pake(\"BadSide\")"},
      {CryptoError::verify("expired"), "certificate verification failed: expired", "Verify(\"expired\")"},
      {CryptoError::store(SecretStoreError::backend("CryptUnprotectData: damaged")),
       "secret store backend error: CryptUnprotectData: damaged", "Store(Backend(\"CryptUnprotectData: damaged\"))"},
      {CryptoError::io("disk full"), "ca persistence i/o: disk full", "Io(\"disk full\")"},
      {CryptoError::proto(qk_proto::ProtoError::too_large("Bounded", 70, 64)),
       "field `Bounded` length 70 exceeds maximum 64", nullptr},
      {CryptoError::pake("say \"hi\""), "pake error: say \"hi\"", "Pake(\"say \\\"hi\\\"\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.display);
    if (c.debug != nullptr) {
      EXPECT_EQ(to_debug_string(c.error), c.debug);
    }
  }
  // The Proto variant shows the ProtoError's own text and wraps its debug form.
  const auto proto = qk_proto::ProtoError::version_mismatch(3, 2);
  const CryptoError e = CryptoError::proto(proto);
  // Unlike the other variants, this one adds no prefix of its own, so the display text must equal
  // the wrapped error's text exactly.
  EXPECT_EQ(to_string(e), qk_proto::to_string(proto));
  EXPECT_EQ(to_debug_string(e), "Proto(" + qk_proto::to_debug_string(proto) + ")");
  EXPECT_TRUE(e.is<CryptoError::Proto>());
  EXPECT_EQ(e.get_if<CryptoError::Proto>()->error, proto);
}

TEST(SecretStoreErrorText, DisplayAndDebugForms) {
  const auto e = SecretStoreError::backend("CryptProtectData: no key");
  EXPECT_EQ(to_string(e), "secret store backend error: CryptProtectData: no key");
  EXPECT_EQ(to_debug_string(e), "Backend(\"CryptProtectData: no key\")");
  EXPECT_EQ(e.text(), "CryptProtectData: no key");
}

}  // namespace
}  // namespace qk_crypto
