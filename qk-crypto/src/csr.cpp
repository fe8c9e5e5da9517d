#include "qk_crypto/csr.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <memory>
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

CryptoError params_error(const std::string& reason) { return CryptoError::key("csr params: " + reason); }

CryptoError serialize_error(const std::string& step, int code) {
  return CryptoError::key("serialize csr: " + step + ": " + detail::gnutls_error_text(code));
}

// DER of a UTF8String holding `text`.
std::vector<std::uint8_t> utf8_string_der(std::string_view text) {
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
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return tl::unexpected(params_error("DNS name \"" + text + "\" is not ASCII (IA5String required)"));
    }
  }
  return SanEntry{GNUTLS_SAN_DNSNAME, {name.begin(), name.end()}};
}

}  // namespace

tl::expected<DeviceCsr, CryptoError> build_device_csr(const DeviceKeyPair& key, std::string_view name) {
  auto san = subject_alt_name(name);
  if (!san) return tl::unexpected(san.error());

  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return tl::unexpected(serialize_error("key", rc));
  std::unique_ptr<gnutls_x509_privkey_int, PrivkeyDeleter> pkey(raw_key);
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
    rc = gnutls_x509_crq_set_dn_by_oid(crq.get(), GNUTLS_OID_X520_COMMON_NAME, 1, cn.data(),
                                       static_cast<unsigned int>(cn.size()));
  }
  if (rc < 0) return tl::unexpected(serialize_error("subject", rc));
  if (rc = gnutls_x509_crq_set_key(crq.get(), pkey.get()); rc < 0) {
    return tl::unexpected(serialize_error("public key", rc));
  }
  if (rc = gnutls_x509_crq_set_subject_alt_name(crq.get(), san->type, san->data.data(),
                                                static_cast<unsigned int>(san->data.size()), GNUTLS_FSAN_SET);
      rc < 0) {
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
  result.der.assign(out.data, out.data + out.size);
  gnutls_free(out.data);

  const std::vector<std::uint8_t> spki = key.spki_der();
  crypto_hash_sha256(result.spki_sha256.data(), spki.data(), spki.size());
  return result;
}

}  // namespace qk_crypto
