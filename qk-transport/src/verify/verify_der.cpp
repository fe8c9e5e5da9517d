/*
 * Extracts the two pieces of a certificate that verification needs: the signed bytes and the first
 * common name. tbs_certificate steps through the outer structure with read and returns a view into
 * the caller's buffer. first_common_name goes through GnuTLS's name objects and returns a copy.
 */
#include "verify/verify_der.h"

#include <string_view>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace qk_transport::der {

// On failure `in` is left as it was, because it advances only once the whole element is known to
// fit.
std::optional<Tlv> read(View& in) {
  if (in.size() < 2) return std::nullopt;
  const std::uint8_t tag = in[0];
  if ((tag & 0x1F) == 0x1F) return std::nullopt;  // multi-byte tags are not used here
  std::size_t pos = 1;
  std::size_t len = in[pos++];
  // Long form: the low seven bits count the length bytes. For 30 82 01 0A, n is 2, len becomes 266
  // and `whole` spans 270 bytes.
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    if (n == 0 || n > 4 || in.size() < pos + n) return std::nullopt;  // no indefinite form
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | in[pos++];
  }
  // Subtracting keeps the test free of overflow, as pos never exceeds in.size() here.
  if (in.size() - pos < len) return std::nullopt;
  Tlv t{tag, in.subspan(pos, len), in.subspan(0, pos + len)};
  in = in.subspan(pos + len);
  return t;
}

std::optional<View> tbs_certificate(View cert) {
  View in = cert;
  auto c = read(in);
  if (!c || c->tag != TAG_SEQUENCE) return std::nullopt;
  View body = c->content;
  auto tbs = read(body);
  if (!tbs || tbs->tag != TAG_SEQUENCE) return std::nullopt;
  // The signature covers tag and length too, so the whole element is returned and not just its
  // content.
  return tbs->whole;
}

std::optional<NameValue> first_common_name(View name) {
  gnutls_x509_dn_t dn = nullptr;
  if (gnutls_x509_dn_init(&dn) < 0) return std::nullopt;
  std::optional<NameValue> found;
  const gnutls_datum_t d{const_cast<unsigned char*>(name.data()), static_cast<unsigned>(name.size())};
  if (!name.empty() && gnutls_x509_dn_import(dn, &d) >= 0) {
    const std::string_view cn_oid = GNUTLS_OID_X520_COMMON_NAME;
    for (int rdn = 0; !found; ++rdn) {
      gnutls_x509_ava_st ava{};
      if (gnutls_x509_dn_get_rdn_ava(dn, rdn, 0, &ava) < 0) break;  // no more names
      for (int i = 0; !found; ++i) {
        if (i > 0 && gnutls_x509_dn_get_rdn_ava(dn, rdn, i, &ava) < 0) break;
        const std::string_view oid(reinterpret_cast<const char*>(ava.oid.data), ava.oid.size);
        // The OID comes as dotted text, with or without its terminating zero.
        if (oid.substr(0, oid.find('\0')) != cn_oid) continue;
        // Leaves only the inner loop, so the search goes on with the next relative name.
        if (ava.value_tag > 0xFF) break;  // not a universal string type
        // The bytes belong to `dn`, which is freed below, hence the copy.
        found = NameValue{static_cast<std::uint8_t>(ava.value_tag),
                          std::vector<std::uint8_t>(ava.value.data, ava.value.data + ava.value.size)};
      }
    }
  }
  gnutls_x509_dn_deinit(dn);
  return found;
}

}  // namespace qk_transport::der
