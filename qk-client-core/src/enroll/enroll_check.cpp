// The checks of the certificate chain an approval carries.
#include <gnutls/x509.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <qk_transport/verify.h>

#include "qk_client_core/enroll/enroll.h"

namespace qk_client_core {

namespace {

// Parses an X.509 DER certificate; the parser's reason on failure.
Result<void> parse_x509(std::span<const std::uint8_t> der) {
  // Starts null and is filled by init. A failed init returns before there is a handle to free, so
  // the deinit below is reached only with a live one.
  gnutls_x509_crt_t crt = nullptr;
  int rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return fail_msg(gnutls_strerror(rc));
  // gnutls_datum_t holds a non-const pointer, hence the cast; the import only reads the bytes. The
  // datum borrows the caller's buffer and copies nothing.
  gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned int>(der.size())};
  rc = gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER);
  // Freed before rc is looked at, so that a rejected certificate releases its handle too; rc still
  // holds the import's result.
  gnutls_x509_crt_deinit(crt);
  if (rc < 0) return fail_msg(gnutls_strerror(rc));
  return {};
}

// Prefers the text the transport error carries itself and falls back to its general rendering, so
// the prefixes added below are followed by the plainest reason there is.
std::string reason_of(const qk_transport::TransportError& e) {
  if (const std::string* text = e.text()) return *text;
  return to_string(e);
}

}  // namespace

// The checks run from the general to the specific and the first failure is returned: all three
// certificates parse, each link of the chain is signed by the next, then the device certificate is
// examined for its time, its key and its id. The later steps can therefore assume a well-formed,
// correctly signed certificate.
Result<void> check_enroll_approval(const qk_proto::EnrollApproval& approval,
                                   std::span<const std::uint8_t> device_spki_der,
                                   std::chrono::system_clock::time_point now) {
  const auto device = approval.device_cert_der.view();
  const auto intermediate = approval.intermediate_cert_der.view();
  const auto root = approval.root_cert_der.view();

  if (auto p = parse_x509(device); !p) return fail(ErrorChain::prefixed("parse device cert: ", p.error()));
  if (auto p = parse_x509(intermediate); !p) return fail(ErrorChain::prefixed("parse intermediate: ", p.error()));
  if (auto p = parse_x509(root); !p) return fail(ErrorChain::prefixed("parse root: ", p.error()));

  if (auto v = qk_transport::verify_signed_by(device, intermediate); !v)
    return fail(ErrorChain::prefixed("device cert not signed by intermediate: ", reason_of(v.error())));
  if (auto v = qk_transport::verify_signed_by(intermediate, root); !v)
    return fail(ErrorChain::prefixed("intermediate not signed by root: ", reason_of(v.error())));

  // Two outcomes are kept apart: an error means the validity period could not be read, while a
  // false value means it was read and `now` lies outside it.
  auto valid = qk_transport::cert_valid_at(device, now);
  if (!valid) return fail(ErrorChain::prefixed("parse device cert: ", reason_of(valid.error())));
  if (!*valid) return fail_msg("device cert not currently valid");

  auto spki = qk_transport::cert_spki_der(device);
  if (!spki) return fail(ErrorChain::prefixed("parse device cert: ", reason_of(spki.error())));
  // The form of std::equal with both ends compares the lengths as well, so a key that is merely a
  // prefix of the other does not match, and neither range is read past its end.
  if (!std::equal(spki->begin(), spki->end(), device_spki_der.begin(), device_spki_der.end()))
    return fail_msg("issued certificate does not bind this device's key");

  auto cn = qk_transport::cert_common_name(device);
  if (!cn) return fail(ErrorChain::prefixed("parse device cert: ", reason_of(cn.error())));
  // The outer result failed if the certificate could not be read; an empty inner optional is a
  // readable certificate without a common name. Both must be ruled out before the double
  // dereference below.
  if (!cn->has_value()) return fail_msg("device cert has no common name");
  auto id = qk_transport::parse_reri_common_name(**cn);
  if (!id) return fail_msg("malformed reri id in cert CN: " + **cn);
  // The approval states the id twice, in its own field and in the signed certificate's common
  // name, and the two must agree.
  if (*id != approval.reri_id.value)
    return fail_fmt("reri id mismatch: cert says {}, approval says {}", *id, approval.reri_id.value);
  return {};
}

}  // namespace qk_client_core
