/*
 * Fixes the text forms, kinds and equality of TransportError. The display form is a category
 * prefix and the message as it stands, while the debug form is the variant name around a quoted,
 * escaped message. Errors built from text are checked through a table, and a wrapped ProtoError
 * has its own test.
 */
#include <qk_transport/error.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qk_transport {
namespace {

struct Case {
  TransportError error;
  std::string display;
  std::string debug;
};

// The last row separates the two forms: quotes, newline and backslash stay raw in the display text
// but appear as escapes in the debug text, which the raw string literal spells out.
TEST(TransportErrorTest, DisplayAndDebugTexts) {
  const std::vector<Case> cases = {
      {TransportError::cert_verify("trust root expired"), "certificate verification: trust root expired",
       R"(CertVerify("trust root expired"))"},
      {TransportError::endpoint("bind 127.0.0.1:9: Address already in use"),
       "endpoint: bind 127.0.0.1:9: Address already in use", R"(Endpoint("bind 127.0.0.1:9: Address already in use"))"},
      {TransportError::framing("frame too large"), "framing: frame too large", R"(Framing("frame too large"))"},
      {TransportError::connection("TLS exporter unavailable"), "connection: TLS exporter unavailable",
       R"(Connection("TLS exporter unavailable"))"},
      {TransportError::connection(""), "connection: ", R"(Connection(""))"},
      {TransportError::framing("say \"hi\"\n\\"), "framing: say \"hi\"\n\\", R"(Framing("say \"hi\"\n\\"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_string(c.error), c.display);
    EXPECT_EQ(to_debug_string(c.error), c.debug);
  }
}

// A wrapped ProtoError gets no prefix in its display text, and text() is null for it.
TEST(TransportErrorTest, ProtoIsShownUnchanged) {
  const auto proto = qk_proto::ProtoError::version_mismatch(3, 2);
  const TransportError e = proto;  // converts implicitly
  EXPECT_EQ(e.kind(), TransportError::Kind::Proto);
  EXPECT_EQ(to_string(e), to_string(proto));
  EXPECT_EQ(to_debug_string(e), "Proto(" + to_debug_string(proto) + ")");
  // ASSERT stops the test here, as the next check dereferences the pointer.
  ASSERT_NE(e.proto(), nullptr);
  EXPECT_EQ(*e.proto(), proto);
  EXPECT_EQ(e.text(), nullptr);
}

TEST(TransportErrorTest, KindsNamesAndEquality) {
  const TransportError a = TransportError::cert_verify("x");
  EXPECT_EQ(a.kind(), TransportError::Kind::CertVerify);
  EXPECT_STREQ(a.variant_name(), "CertVerify");
  ASSERT_NE(a.text(), nullptr);
  EXPECT_EQ(*a.text(), "x");
  EXPECT_EQ(a, TransportError::cert_verify("x"));
  // Equality needs the same kind as well as the same message, so "x" as an endpoint error differs.
  EXPECT_FALSE(a == TransportError::endpoint("x"));
  EXPECT_FALSE(a == TransportError::cert_verify("y"));
  EXPECT_EQ(TransportError(qk_proto::ProtoError::deserialize("a")),
            TransportError(qk_proto::ProtoError::deserialize("a")));
  EXPECT_FALSE(TransportError(qk_proto::ProtoError::deserialize("a")) ==
               TransportError(qk_proto::ProtoError::deserialize("b")));
}

}  // namespace
}  // namespace qk_transport
