/*
 * Builds a signed PKCS#10 request from a device key and a machine name, and hashes the public key
 * for the caller. The name takes two paths: its original bytes become the commonName, while an IP
 * address or an ASCII form of it becomes the single subjectAltName. The ASCII form comes from a
 * chain of fallbacks, each tried only when the earlier ones give nothing usable. The GnuTLS
 * objects live in owning pointers, so an early return on an error code releases them.
 */
#include "qk_crypto/csr.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <idn2.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "gnutls_util.h"

namespace qk_crypto {
namespace {

struct CrqDeleter {
  void operator()(gnutls_x509_crq_int* p) const { gnutls_x509_crq_deinit(p); }
};
struct PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_int* p) const { gnutls_x509_privkey_deinit(p); }
};

// For problems with the name itself; failures in key handling, encoding or signing go through
// serialize_error, so the prefix tells the two apart.
CryptoError params_error(const std::string& reason) { return CryptoError::key("csr params: " + reason); }

CryptoError serialize_error(const std::string& step, int code) {
  return CryptoError::key("serialize csr: " + step + ": " + detail::gnutls_error_text(code));
}

// DER of a UTF8String holding `text`.
std::vector<std::uint8_t> utf8_string_der(std::string_view text) {
  // 0x0C is the DER tag of UTF8String. A length below 128 takes one byte; a longer one takes 0x80
  // plus the count of length bytes, then the length, high byte first. So 5 bytes of text start 0C
  // 05, and 300 bytes start 0C 82 01 2C.
  std::vector<std::uint8_t> out{0x0C};
  const std::size_t n = text.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::vector<std::uint8_t> len;
    for (std::size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ldh(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

// The IDNA form of `name`, when the library gives one that is ASCII.
std::optional<std::string> idna_form(const std::string& name) {
  // The order matters for characters the two modes treat differently: "faß" gives "xn--fa-hia" in
  // the first pass and would give "fass" in the second.
  for (int flags : {IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL, IDN2_NFC_INPUT | IDN2_TRANSITIONAL}) {
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(name.c_str(), &out, flags);
    std::optional<std::string> form;
    // The result is copied before the library's buffer is freed below, and an empty or non-ASCII
    // result counts as a failure, so the next mode is tried.
    if (rc == IDN2_OK && out != nullptr && out[0] != '\0' && is_ascii(out)) form.emplace(out);
    idn2_free(out);
    if (form) return form;
  }
  return std::nullopt;
}

// The last resort: the ASCII letters, digits and hyphens of each label.
std::string ldh_only(std::string_view name) {
  constexpr std::size_t LABEL_MAX = 63;
  std::string out;
  std::size_t start = 0;
  // With <=, an empty name or the part after a final dot still gets a pass, as an empty label. At
  // the last label dot equals name.size(), so start moves past the end and the loop stops.
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    std::string label;
    for (std::size_t i = start; i < dot; ++i) {
      const char c = name[i];
      if (is_ldh(c)) {
        label += c;
        continue;
      }
      // One '-' for the whole character: skip the continuation bytes of a UTF-8 sequence.
      while (i + 1 < dot && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
      // "Büro_PC" becomes "B-ro-PC": the two bytes of "ü" give one hyphen, and so does the
      // underscore.
      if (label.empty() || label.back() != '-') label += '-';
    }
    // For a label of hyphens alone the search returns npos, which erases the whole label.
    label.erase(0, label.find_first_not_of('-'));
    // Cutting comes before the trailing trim, because the cut itself can leave a hyphen at the
    // end.
    if (label.size() > LABEL_MAX) label.resize(LABEL_MAX);
    while (!label.empty() && label.back() == '-') label.pop_back();
    if (!label.empty()) {
      if (!out.empty()) out += '.';
      out += label;
    }
    start = dot + 1;
  }
  return out.empty() ? std::string("reri") : out;
}

struct SanEntry {
  gnutls_x509_subject_alt_name_t type;
  std::vector<std::uint8_t> data;
};

tl::expected<SanEntry, CryptoError> subject_alt_name(std::string_view name) {
  const std::string text(name);
  if (text.find('\0') == std::string::npos) {
    std::array<std::uint8_t, 16> addr{};
    if (inet_pton(AF_INET, text.c_str(), addr.data()) == 1) {
      return SanEntry{GNUTLS_SAN_IPADDRESS, {addr.begin(), addr.begin() + 4}};
    }
    if (inet_pton(AF_INET6, text.c_str(), addr.data()) == 1) {
      return SanEntry{GNUTLS_SAN_IPADDRESS, {addr.begin(), addr.end()}};
    }
  }
  if (name.empty()) return tl::unexpected(params_error("empty name for a DNS-name entry"));
  const std::string dns = csr_dns_name(name);
  return SanEntry{GNUTLS_SAN_DNSNAME, {dns.begin(), dns.end()}};
}

}  // namespace

std::string csr_dns_name(std::string_view name) {
  if (name.empty() || is_ascii(name)) return std::string(name);
  // A name with an embedded NUL is cut there by the library; the last resort keeps it whole.
  const std::string text(name);
  if (text.find('\0') == std::string::npos) {
    if (auto form = idna_form(text)) return *form;
    // Spaces, underscores and the like become hyphens, and no label starts or ends with one.
    std::string hyphenated;
    for (char c : text) {
      const bool other_ascii = static_cast<unsigned char>(c) < 0x80 && !is_ldh(c) && c != '.';
      hyphenated += other_ascii ? '-' : c;
    }
    std::string trimmed;
    std::size_t start = 0;
    while (start <= hyphenated.size()) {
      const std::size_t dot = std::min(hyphenated.find('.', start), hyphenated.size());
      std::string label = hyphenated.substr(start, dot - start);
      label.erase(0, label.find_first_not_of('-'));
      while (!label.empty() && label.back() == '-') label.pop_back();
      // The dot depends on position, not on whether trimmed has content, so an empty label keeps
      // its place: "-.Büro" becomes ".Büro". ldh_only drops such labels instead.
      if (start != 0) trimmed += '.';
      trimmed += label;
      start = dot + 1;
    }
    if (auto form = idna_form(trimmed)) return *form;
  }
  // Reached by non-ASCII names that contain a NUL or that the library refused both as given and
  // hyphenated.
  return ldh_only(name);
}

tl::expected<DeviceCsr, CryptoError> build_device_csr(const DeviceKeyPair& key, std::string_view name) {
  // Resolved first, so an empty name fails before any key object exists.
  auto san = subject_alt_name(name);
  if (!san) return tl::unexpected(san.error());

  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return tl::unexpected(serialize_error("key", rc));
  std::unique_ptr<gnutls_x509_privkey_int, PrivkeyDeleter> pkey(raw_key);
  // gnutls_datum_t has no const form, hence the casts; the import only reads these buffers. The
  // seed is passed in place, without another copy here.
  const gnutls_datum_t pub{const_cast<unsigned char*>(key.public_key().data()),
                           static_cast<unsigned int>(key.public_key().size())};
  const gnutls_datum_t seed{const_cast<unsigned char*>(key.seed().data()),
                            static_cast<unsigned int>(key.seed().size())};
  if (int rc = gnutls_x509_privkey_import_ecc_raw(pkey.get(), GNUTLS_ECC_CURVE_ED25519, &pub, nullptr, &seed); rc < 0) {
    return tl::unexpected(serialize_error("import key", rc));
  }

  gnutls_x509_crq_t raw_crq = nullptr;
  if (int rc = gnutls_x509_crq_init(&raw_crq); rc < 0) return tl::unexpected(serialize_error("init", rc));
  std::unique_ptr<gnutls_x509_crq_int, CrqDeleter> crq(raw_crq);

  const std::vector<std::uint8_t> cn = utf8_string_der(name);
  int rc = gnutls_x509_crq_set_version(crq.get(), 1);
  if (rc >= 0) {
    // The 1 marks the value as already DER-encoded, so the library keeps the UTF8String tag
    // instead of choosing a string type itself.
    rc = gnutls_x509_crq_set_dn_by_oid(crq.get(), GNUTLS_OID_X520_COMMON_NAME, 1, cn.data(),
                                       static_cast<unsigned int>(cn.size()));
  }
  // Covers both calls above, since the second is skipped when the first fails.
  if (rc < 0) return tl::unexpected(serialize_error("subject", rc));
  if (rc = gnutls_x509_crq_set_key(crq.get(), pkey.get()); rc < 0) {
    return tl::unexpected(serialize_error("public key", rc));
  }
  if (rc = gnutls_x509_crq_set_subject_alt_name(crq.get(), san->type, san->data.data(),
                                                static_cast<unsigned int>(san->data.size()), GNUTLS_FSAN_SET);
      rc < 0) {
    // Reported as a params error, unlike its neighbours, because the value refused here derives
    // from the name.
    return tl::unexpected(params_error("subject alternative name: " + detail::gnutls_error_text(rc)));
  }
  // Sign with the key pair; Ed25519 carries its own digest.
  rc = gnutls_x509_crq_sign2(crq.get(), pkey.get(), GNUTLS_DIG_UNKNOWN, 0);
  if (rc < 0) return tl::unexpected(serialize_error("sign", rc));

  gnutls_datum_t out{nullptr, 0};
  if (rc = gnutls_x509_crq_export2(crq.get(), GNUTLS_X509_FMT_DER, &out); rc < 0) {
    return tl::unexpected(serialize_error("export", rc));
  }
  DeviceCsr result;
  // The library allocated this buffer, so it is copied into the result and then released with
  // gnutls_free.
  result.der.assign(out.data, out.data + out.size);
  gnutls_free(out.data);

  // The fingerprint covers the public key structure alone, so requests for different names with
  // the same key share it.
  const std::vector<std::uint8_t> spki = key.spki_der();
  crypto_hash_sha256(result.spki_sha256.data(), spki.data(), spki.size());
  return result;
}

}  // namespace qk_crypto
