/*
 * Verifies DER certificates against a trust root and reads a numeric id from the subject's common
 * name. Input is parsed into a Cert, whose ok() has to be tested before its other accessors are
 * used. verify_peer_chain checks the root and the peer certificate first, then looks for one
 * intermediate that joins them, and returns the id. check_peer_certificate reduces that result to
 * a CertCheck and logs the reason for a refusal. Nothing is kept between calls.
 */
#include <qk_transport/verify.h>
#include "qk_runtime/utf8.h"

#include "verify/verify_der.h"
#include "verify/verify_log.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <charconv>
#include <ctime>

namespace qk_transport {

namespace {

tl::unexpected<TransportError> fail(std::string text) {
  return tl::unexpected(TransportError::cert_verify(std::move(text)));
}

// An imported certificate; `error` holds the parser's reason when import failed.
class Cert {
 public:
  // Reports a parse failure through `error_` instead of throwing. `der_` only borrows the caller's
  // bytes, which must outlive this object because signature_check slices them later.
  explicit Cert(DerView der) : der_(der) {
    int rc = gnutls_x509_crt_init(&crt_);
    if (rc >= 0) {
      gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
      // Empty input gets a DER error straight away, without a parser call on a pointer that may be
      // null.
      rc = der.empty() ? GNUTLS_E_ASN1_DER_ERROR : gnutls_x509_crt_import(crt_, &d, GNUTLS_X509_FMT_DER);
    }
    if (rc < 0) error_ = gnutls_strerror(rc);
  }
  // A failed import still leaves an allocated handle, so the test is on `crt_` and not on ok().
  ~Cert() {
    if (crt_) gnutls_x509_crt_deinit(crt_);
  }
  Cert(const Cert&) = delete;
  Cert& operator=(const Cert&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  gnutls_x509_crt_t get() const { return crt_; }
  DerView der() const { return der_; }

  // Both ends are inclusive: with a window of 100 to 200, times 100 and 200 pass and 201 does not.
  // GnuTLS returns -1 for a date it cannot read, which counts as not valid.
  bool valid_at(std::time_t now) const {
    const std::time_t nb = gnutls_x509_crt_get_activation_time(crt_);
    const std::time_t na = gnutls_x509_crt_get_expiration_time(crt_);
    if (nb == static_cast<std::time_t>(-1) || na == static_cast<std::time_t>(-1)) return false;
    return nb <= now && now <= na;
  }

  std::vector<std::uint8_t> subject() const { return raw_name(gnutls_x509_crt_get_raw_dn); }
  std::vector<std::uint8_t> issuer() const { return raw_name(gnutls_x509_crt_get_raw_issuer_dn); }

  // The DER SubjectPublicKeyInfo of the certificate's key, as GnuTLS exports it; empty
  // when the key cannot be read.
  std::vector<std::uint8_t> spki() const {
    gnutls_pubkey_t key = nullptr;
    if (gnutls_pubkey_init(&key) < 0) return {};
    std::vector<std::uint8_t> out;
    gnutls_datum_t d{nullptr, 0};
    // GnuTLS allocates `d.data` only when the export succeeds, so it is copied and freed inside
    // this branch.
    if (gnutls_pubkey_import_x509(key, crt_, 0) >= 0 && gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &d) >= 0) {
      out.assign(d.data, d.data + d.size);
      gnutls_free(d.data);
    }
    gnutls_pubkey_deinit(key);
    return out;
  }

 private:
  // Shared by subject() and issuer(). Returns the name's DER bytes, copied out of a buffer GnuTLS
  // allocated, or an empty vector when the name cannot be read.
  std::vector<std::uint8_t> raw_name(int (*get)(gnutls_x509_crt_t, gnutls_datum_t*)) const {
    gnutls_datum_t d{nullptr, 0};
    if (get(crt_, &d) < 0) return {};
    std::vector<std::uint8_t> out(d.data, d.data + d.size);
    gnutls_free(d.data);
    return out;
  }

  gnutls_x509_crt_t crt_ = nullptr;
  DerView der_;
  std::string error_;
};

// Rounds down, also before the epoch: 200.9 s becomes 200 and -0.5 s becomes -1. A certificate
// that expires at 200 is therefore still valid at 200.9.
std::time_t seconds_of(TimePoint t) {
  return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Verifies `cert`'s signature with `issuer`'s public key under `cert`'s own signature
// algorithm. Returns an empty text on success, else the reason.
std::string signature_check(const Cert& cert, const Cert& issuer) {
  // GnuTLS gives no accessor for the signed bytes, so they are sliced from the DER.
  auto tbs = der::tbs_certificate(cert.der());
  if (!tbs) return "malformed certificate structure";
  const int algo = gnutls_x509_crt_get_signature_algorithm(cert.get());
  if (algo < 0) return gnutls_strerror(algo);
  // The unknown value is not negative, so the error test above does not catch it.
  if (algo == GNUTLS_SIGN_UNKNOWN) return "unsupported signature algorithm";

  std::vector<std::uint8_t> sig(1024);
  std::size_t sig_size = sig.size();
  int rc = gnutls_x509_crt_get_signature(cert.get(), reinterpret_cast<char*>(sig.data()), &sig_size);
  // On a short buffer GnuTLS stores the needed size in sig_size. A 512-byte signature fits at the
  // first try; one of 1536 bytes grows the buffer and is read again.
  if (rc == GNUTLS_E_SHORT_MEMORY_BUFFER) {
    sig.resize(sig_size);
    rc = gnutls_x509_crt_get_signature(cert.get(), reinterpret_cast<char*>(sig.data()), &sig_size);
  }
  if (rc < 0) return gnutls_strerror(rc);

  gnutls_pubkey_t key = nullptr;
  rc = gnutls_pubkey_init(&key);
  if (rc < 0) return gnutls_strerror(rc);
  // Only the issuer's key is used here. Names, dates and CA rights are the business of
  // intermediate_links.
  rc = gnutls_pubkey_import_x509(key, issuer.get(), 0);
  if (rc >= 0) {
    gnutls_datum_t data{const_cast<unsigned char*>(tbs->data()), static_cast<unsigned>(tbs->size())};
    gnutls_datum_t signature{sig.data(), static_cast<unsigned>(sig_size)};
    rc = gnutls_pubkey_verify_data2(key, static_cast<gnutls_sign_algorithm_t>(algo), 0, &data, &signature);
  }
  gnutls_pubkey_deinit(key);
  return rc < 0 ? gnutls_strerror(rc) : std::string{};
}

// An intermediate may sign certificates only when it says it is a CA: basicConstraints
// with the CA flag, and keyCertSign among its key usages when it lists any.
bool is_certificate_authority(const Cert& c) {
  unsigned critical = 0;
  unsigned ca = 0;
  int pathlen = -1;
  // A certificate without basicConstraints gives a negative result here and so does not count as a
  // CA.
  if (gnutls_x509_crt_get_basic_constraints(c.get(), &critical, &ca, &pathlen) < 0 || ca == 0) return false;
  unsigned usage = 0;
  const int rc = gnutls_x509_crt_get_key_usage(c.get(), &usage, &critical);
  // A missing key usage extension places no limit on the key, so the CA flag is enough.
  if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) return true;
  if (rc < 0) return false;
  return (usage & GNUTLS_KEY_KEY_CERT_SIGN) != 0;
}

// The trust root (or another certificate for its key) sent in the intermediate position
// proves nothing: the chain must pass through an intermediate the root signed.
bool is_root_key(const Cert& c, const Cert& root) {
  // An unreadable key comes back empty; without the emptiness test two unreadable keys would
  // compare as equal.
  const auto key = c.spki();
  return !key.empty() && key == root.spki();
}

// True when root signed `inter` and `inter` signed `ee`, with matching names and `inter` valid at
// `now`. ok() has to come first because the later tests use the parsed handle, and the costly
// signature checks come last.
bool intermediate_links(const Cert& ee, const Cert& inter, const Cert& root, std::time_t now) {
  if (!inter.ok() || !inter.valid_at(now)) return false;
  if (is_root_key(inter, root)) return false;
  if (!is_certificate_authority(inter)) return false;
  // Names are compared as raw DER, so the same text encoded with another string type does not
  // match. Matching names prove nothing alone, since a certificate can state whatever issuer it
  // likes; the signatures below give the proof.
  if (inter.issuer() != root.subject() || ee.issuer() != inter.subject()) return false;
  if (!signature_check(inter, root).empty()) return false;
  return signature_check(ee, inter).empty();
}

tl::expected<qk_proto::ReriId, TransportError> reri_id_of(const Cert& c) {
  // The local vector keeps the bytes alive while reri_id_from_subject views them. An unreadable
  // subject is empty and ends as the missing common name error.
  auto subject = c.subject();
  return reri_id_from_subject(subject);
}

}  // namespace

// ---------------------------------------------------------------------------------------

tl::expected<std::vector<std::uint8_t>, TransportError> cert_spki_der(DerView cert_der) {
  Cert c(cert_der);
  if (!c.ok()) return fail("parse certificate: " + c.error());
  auto spki = c.spki();
  // Cert::spki() signals failure by an empty result, which is turned into an error here.
  if (spki.empty()) return fail("parse certificate: no SubjectPublicKeyInfo");
  return spki;
}

// Hashes the public key information and not the whole certificate, so a renewed certificate for
// the same key keeps its fingerprint.
tl::expected<SpkiFingerprint, TransportError> spki_sha256(DerView cert_der) {
  auto spki = cert_spki_der(cert_der);
  if (!spki) return tl::unexpected(spki.error());
  SpkiFingerprint out{};
  // gnutls_hash_fast takes no output size and writes 32 bytes for SHA-256, so SpkiFingerprint must
  // never be smaller than that.
  const int rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, spki->data(), spki->size(), out.data());
  if (rc < 0) return fail(std::string("hash: ") + gnutls_strerror(rc));
  return out;
}

// Accepts the prefix, one optional plus sign and decimal digits: "reri:42" and "reri:+42" give 42,
// while "reri:", "reri:-1" and "reri: 5" give nullopt. Leading zeros are allowed, so "reri:007"
// and "reri:7" name the same id.
std::optional<std::uint64_t> parse_reri_common_name(std::string_view cn) noexcept {
  constexpr std::string_view PREFIX = "reri:";
  if (!cn.starts_with(PREFIX)) return std::nullopt;
  std::string_view digits = cn.substr(PREFIX.size());
  // std::from_chars takes no plus sign, so one is dropped here; a second one fails the digit test.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  if (!std::ranges::all_of(digits, [](char ch) { return ch >= '0' && ch <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Catches overflow: 18446744073709551615 still fits, one more yields an out-of-range error and
  // nullopt.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

namespace {

// Accepts the string types whose bytes can be read directly as UTF-8. Others, such as BMPString
// with two bytes per character, give nullopt, which the caller cannot tell from a missing name.
std::optional<std::string> common_name_of_subject(DerView subject_der) {
  auto value = der::first_common_name(subject_der);
  if (!value) return std::nullopt;
  switch (value->tag) {
    case der::TAG_UTF8_STRING:
    case der::TAG_NUMERIC_STRING:
    case der::TAG_PRINTABLE_STRING:
    case der::TAG_IA5_STRING:
      break;
    default:
      return std::nullopt;
  }
  // The tag is only the encoder's claim, so the bytes are checked whichever of the accepted types
  // was stated.
  if (!qk_runtime::is_valid_utf8(value->content)) return std::nullopt;
  return std::string(value->content.begin(), value->content.end());
}

}  // namespace

// Takes the DER of the subject name, not of a certificate. The first common name decides: if it is
// malformed, later ones are not tried.
tl::expected<qk_proto::ReriId, TransportError> reri_id_from_subject(DerView subject_der) {
  auto cn = common_name_of_subject(subject_der);
  if (!cn) return fail("device cert has no common name");
  auto id = parse_reri_common_name(*cn);
  if (!id) return fail("malformed reri id in CN: " + *cn);
  return qk_proto::ReriId{*id};
}

// Reads the id without checking signature or dates, so it is only what the certificate claims;
// verify_peer_chain is the call that ties an id to a root.
tl::expected<qk_proto::ReriId, TransportError> reri_id_from_cert(DerView cert_der) {
  Cert c(cert_der);
  if (!c.ok()) return fail("parse certificate: " + c.error());
  return reri_id_of(c);
}

// Three outcomes: an error when the certificate does not parse, nullopt when it has no usable
// common name, else the text.
tl::expected<std::optional<std::string>, TransportError> cert_common_name(DerView cert_der) {
  Cert c(cert_der);
  if (!c.ok()) return fail("parse certificate: " + c.error());
  auto subject = c.subject();
  return common_name_of_subject(subject);
}

tl::expected<bool, TransportError> cert_valid_at(DerView cert_der, TimePoint now) {
  Cert c(cert_der);
  if (!c.ok()) return fail("parse certificate: " + c.error());
  return c.valid_at(seconds_of(now));
}

// Checks the signature alone. A success says nothing about names, validity dates or whether the
// issuer may act as a CA.
tl::expected<void, TransportError> verify_signed_by(DerView cert_der, DerView issuer_der) {
  Cert c(cert_der);
  if (!c.ok()) return fail("parse certificate: " + c.error());
  Cert issuer(issuer_der);
  if (!issuer.ok()) return fail("parse issuer: " + issuer.error());
  std::string reason = signature_check(c, issuer);
  if (!reason.empty()) return fail(std::move(reason));
  return {};
}

tl::expected<qk_proto::ReriId, TransportError> verify_peer_chain(DerView ee_der, std::span<const DerView> intermediates,
                                                                 DerView root_der) {
  return verify_peer_chain(ee_der, intermediates, root_der, std::chrono::system_clock::now());
}

// Judges all certificates at the one instant `now`. Each intermediate is tried alone, so an
// unusable or unrelated one is skipped and order does not matter. The path is exactly root,
// intermediate, peer: a peer certificate signed directly by the root is refused, and so is one
// that needs two intermediates.
tl::expected<qk_proto::ReriId, TransportError> verify_peer_chain(DerView ee_der, std::span<const DerView> intermediates,
                                                                 DerView root_der, TimePoint now) {
  const std::time_t t = seconds_of(now);
  Cert root(root_der);
  if (!root.ok()) return fail("parse trust root: " + root.error());
  if (!root.valid_at(t)) return fail("trust root expired");
  Cert ee(ee_der);
  if (!ee.ok()) return fail("parse peer cert: " + ee.error());
  if (!ee.valid_at(t)) return fail("peer cert outside validity window");
  for (DerView der : intermediates) {
    Cert inter(der);
    // The first intermediate that links settles the result; if the id then turns out malformed,
    // that error is returned and no other intermediate is tried.
    if (intermediate_links(ee, inter, root, t)) return reri_id_of(ee);
  }
  return fail("peer chain does not reach the homebase CA root");
}

std::string_view to_string(CertCheck c) noexcept {
  switch (c) {
    case CertCheck::Accept:
      return "Accept";
    case CertCheck::RefuseBadEncoding:
      return "RefuseBadEncoding";
    case CertCheck::RefuseDeclined:
      return "RefuseDeclined";
  }
  return "Unknown";
}

CertCheck check_peer_certificate(DerView ee_der, std::span<const DerView> intermediates, DerView root_der,
                                 std::optional<qk_proto::ReriId> expected) {
  return check_peer_certificate(ee_der, intermediates, root_der, expected, std::chrono::system_clock::now());
}

// Every failure of the chain check becomes RefuseDeclined, including a peer certificate that does
// not parse; the exact reason goes only to the log.
CertCheck check_peer_certificate(DerView ee_der, std::span<const DerView> intermediates, DerView root_der,
                                 std::optional<qk_proto::ReriId> expected, TimePoint now) {
  auto id = verify_peer_chain(ee_der, intermediates, root_der, now);
  if (!id) {
    detail::log_chain_rejected(to_string(id.error()));
    return CertCheck::RefuseDeclined;
  }
  // Without an expected id, any peer that chains to the root is accepted. With 7 expected and 9 in
  // the certificate, both numbers are logged and the peer is refused.
  if (!expected || *expected == *id) return CertCheck::Accept;
  detail::log_wrong_reri(id->value, expected->value);
  return CertCheck::RefuseDeclined;
}

}  // namespace qk_transport
