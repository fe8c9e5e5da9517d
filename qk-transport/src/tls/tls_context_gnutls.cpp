/*
 * Builds the GnuTLS state that many connections can share: credentials, a parsed priority string,
 * the ALPN name and the peer check. Each create function constructs a context, runs init on it and
 * hands it out as a pointer to const only when init succeeded. init registers verify_hook on the
 * credentials, so a handshake calls that hook, which finds its session and comes back here to
 * verify_peer. GnuTLS objects are raw handles, so a half-finished init relies on the context's
 * destructor, while local certificates and keys are released inside init.
 */
#include "tls/tls_context_gnutls.h"

#include "tls/tls_session_gnutls.h"

#include <qk_crypto/device_key.h>

#include <gnutls/abstract.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qk_transport::tls {

namespace {

std::string gnutls_reason(int rv) { return gnutls_strerror(rv); }

// Owns the imported certificates until init returns, by whichever path. Pass it by reference: a
// copy would hold the same handles and free them twice.
struct CertList {
  std::vector<gnutls_x509_crt_t> certs;
  ~CertList() {
    for (auto c : certs) gnutls_x509_crt_deinit(c);
  }
};

// Appends to `out` only after the parse succeeded; a handle that failed to import is freed here,
// because the list never saw it.
tl::expected<void, std::string> import_cert(const std::vector<std::uint8_t>& der, CertList& out) {
  gnutls_x509_crt_t crt = nullptr;
  int rv = gnutls_x509_crt_init(&crt);
  if (rv < 0) return tl::make_unexpected(gnutls_reason(rv));
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  rv = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER);
  if (rv < 0) {
    gnutls_x509_crt_deinit(crt);
    return tl::make_unexpected(gnutls_reason(rv));
  }
  out.certs.push_back(crt);
  return {};
}

// Compares the SHA-256 key ids of both public keys. Each length goes in as the buffer's capacity
// and comes back as the bytes written (32 for SHA-256, so 64 is ample). A key id that cannot be
// computed counts as a mismatch.
bool key_matches(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key) {
  std::array<unsigned char, 64> a{};
  std::array<unsigned char, 64> b{};
  std::size_t alen = a.size();
  std::size_t blen = b.size();
  if (gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, a.data(), &alen) < 0) return false;
  if (gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, b.data(), &blen) < 0) return false;
  return alen == blen && std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(alen), b.begin());
}

}  // namespace

// The caller owns the returned key and must deinit it. The format is chosen by length alone: input
// of exactly ED25519_PKCS8_V2_LENGTH bytes goes through DeviceKeyPair and does not fall back to
// the GnuTLS parsers.
tl::expected<gnutls_x509_privkey_t, std::string> import_private_key(const qk_crypto::SecretBytes& pkcs8) {
  gnutls_x509_privkey_t key = nullptr;
  int rv = gnutls_x509_privkey_init(&key);
  if (rv < 0) return tl::make_unexpected(gnutls_reason(rv));
  if (pkcs8.size() == qk_crypto::ED25519_PKCS8_V2_LENGTH) {
    // GnuTLS reads no version-2 PKCS#8 documents: import the raw Ed25519 key instead.
    auto pair = qk_crypto::DeviceKeyPair::from_pkcs8(pkcs8.span());
    if (!pair) {
      gnutls_x509_privkey_deinit(key);
      return tl::make_unexpected(qk_crypto::to_string(pair.error()));
    }
    gnutls_datum_t x{const_cast<unsigned char*>(pair->public_key().data()),
                     static_cast<unsigned>(pair->public_key().size())};
    gnutls_datum_t k{const_cast<unsigned char*>(pair->seed().data()), static_cast<unsigned>(pair->seed().size())};
    // An Ed25519 public key has a single coordinate, so y stays null; k is the private seed.
    rv = gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  } else {
    gnutls_datum_t d{const_cast<unsigned char*>(pkcs8.data()), static_cast<unsigned>(pkcs8.size())};
    rv = gnutls_x509_privkey_import(key, &d, GNUTLS_X509_FMT_DER);
    // The second attempt overwrites rv, so when both fail the reported reason is that of the
    // explicit PKCS#8 import.
    if (rv < 0) rv = gnutls_x509_privkey_import_pkcs8(key, &d, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  }
  if (rv < 0) {
    gnutls_x509_privkey_deinit(key);
    return tl::make_unexpected(gnutls_reason(rv));
  }
  return key;
}

// Sessions keep pointers to these objects, so the context must outlive every session configured
// from it. The null checks cover an init that stopped early.
TlsContextBaseGnutls::~TlsContextBaseGnutls() {
  if (priority_) gnutls_priority_deinit(priority_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// Meant to run once on a fresh context, since a second run would overwrite the handles without
// freeing them. A null identity gives a context that has no certificate of its own to present.
tl::expected<void, TransportError> TlsContextBaseGnutls::init(const TlsIdentity* identity, std::string alpn,
                                                              PeerCheck check, const char* role) {
  alpn_ = std::move(alpn);
  check_ = std::move(check);

  const std::string priority = default_crypto_provider()->gnutls_priority();
  int rv = gnutls_priority_init2(&priority_, priority.c_str(), nullptr, 0);
  if (rv < 0) {
    priority_ = nullptr;
    return tl::make_unexpected(TransportError::endpoint("QUIC requires TLS 1.3: " + gnutls_reason(rv)));
  }

  rv = gnutls_certificate_allocate_credentials(&cred_);
  if (rv < 0) {
    cred_ = nullptr;
    return tl::make_unexpected(TransportError::endpoint(fmt::format("{}: {}", role, gnutls_reason(rv))));
  }
  // GnuTLS does not judge the peer's certificate by itself during a handshake; this hook is what
  // brings `check_` into play.
  gnutls_certificate_set_verify_function(cred_, verify_hook);

  if (identity != nullptr) {
    auto fail = [&](const std::string& reason) {
      return tl::make_unexpected(TransportError::endpoint(fmt::format("{}: {}", role, reason)));
    };
    CertList chain;
    // The device's own certificate must come first in the chain, because the front entry is the
    // one compared with the private key.
    for (const auto& der : device_cert_chain(*identity)) {
      if (auto ok = import_cert(der, chain); !ok) return fail(ok.error());
    }
    auto key = import_private_key(identity->private_key_pkcs8);
    if (!key) return fail(key.error());
    // The emptiness test guards front(), which is undefined on an empty vector.
    if (!chain.certs.empty() && !key_matches(chain.certs.front(), *key)) {
      gnutls_x509_privkey_deinit(*key);
      return fail(gnutls_reason(GNUTLS_E_CERTIFICATE_KEY_MISMATCH));
    }
    rv = gnutls_certificate_set_x509_key(cred_, chain.certs.data(), static_cast<int>(chain.certs.size()), *key);
    // The credentials hold their own copy by now, so the local key is released before rv is
    // examined, which covers both outcomes.
    gnutls_x509_privkey_deinit(*key);
    if (rv < 0) return fail(gnutls_reason(rv));
  }
  return {};
}

// Consults one verifier at most, in the order pinned, ca_server, ca_client; with none set the
// result stays Accept. Anything but an X.509 certificate is refused before its bytes are read.
CertCheck TlsContextBaseGnutls::verify_peer(gnutls_session_t session) const {
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) return CertCheck::RefuseBadEncoding;
  unsigned n = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &n);
  std::vector<DerView> chain;
  // The views borrow the session's memory and must not be kept beyond this call. When the peer
  // sent nothing the chain is empty, and the verifier decides what that means.
  for (unsigned i = 0; peers != nullptr && i < n; ++i) chain.emplace_back(peers[i].data, peers[i].size);

  CertCheck result = CertCheck::Accept;
  if (check_.pinned) {
    result = check_.pinned->check(chain);
  } else if (check_.ca_server) {
    result = check_.ca_server->check(chain);
  } else if (check_.ca_client) {
    result = check_.ca_client->check(chain);
  }
  return result;
}

tl::expected<std::shared_ptr<const TlsClientContextGnutls>, TransportError> TlsClientContextGnutls::create(
    const TlsIdentity* identity, std::string alpn, PeerCheck check) {
  // std::make_shared cannot reach the private constructor, hence the plain new.
  std::shared_ptr<TlsClientContextGnutls> ctx(new TlsClientContextGnutls());
  if (auto ok = ctx->init(identity, std::move(alpn), std::move(check), "client cert"); !ok)
    return tl::make_unexpected(ok.error());
  return ctx;
}

tl::expected<std::shared_ptr<const TlsServerContextGnutls>, TransportError> TlsServerContextGnutls::create(
    const TlsIdentity& identity, std::string alpn, PeerCheck check, ClientAuth auth) {
  std::shared_ptr<TlsServerContextGnutls> ctx(new TlsServerContextGnutls());
  // init does not look at this value; it takes effect when TlsSessionGnutls::init_server reads it
  // for a new session.
  ctx->auth_ = auth;
  if (auto ok = ctx->init(&identity, std::move(alpn), std::move(check), "server cert"); !ok)
    return tl::make_unexpected(ok.error());
  return ctx;
}

}  // namespace qk_transport::tls
