/*
 * Sets up one GnuTLS session for a QUIC connection and reads results back from it. init_client and
 * init_server create the session, apply the shared context through configure_common, attach
 * ngtcp2's glue and then add the server name or the certificate request. The session pointer is
 * set to `conn_ref`, which serves both ngtcp2 and verify_hook. That hook runs in the middle of the
 * handshake, asks the context for a verdict and leaves the matching alert in `refusal_alert`.
 */
#include "tls/tls_session_gnutls.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <string>

namespace qk_transport::tls {

namespace {

// Stores plain addresses: the context must outlive the session, and the TlsSessionGnutls object
// must stay where it is. Error texts start with the step that failed.
std::optional<std::string> configure_common(TlsSessionGnutls& s, const TlsContextBaseGnutls& ctx,
                                            ngtcp2_crypto_get_conn get_conn, void* user_data) {
  s.ctx = &ctx;
  s.conn_ref.get_conn = get_conn;
  s.conn_ref.user_data = user_data;
  int rv = gnutls_priority_set(s.session, ctx.priority());
  if (rv < 0) return std::string("priority: ") + gnutls_strerror(rv);
  rv = gnutls_credentials_set(s.session, GNUTLS_CRD_CERTIFICATE, ctx.credentials());
  if (rv < 0) return std::string("credentials: ") + gnutls_strerror(rv);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(ctx.alpn().data())),
                       static_cast<unsigned>(ctx.alpn().size())};
  // With the mandatory flag the handshake fails when the two sides share no protocol, instead of
  // going on without one.
  rv = gnutls_alpn_set_protocols(s.session, &proto, 1, GNUTLS_ALPN_MANDATORY);
  if (rv < 0) return std::string("alpn: ") + gnutls_strerror(rv);
  // ngtcp2's GnuTLS glue expects the session pointer to be an ngtcp2_crypto_conn_ref, so the
  // address of the member is stored rather than some other pointer.
  gnutls_session_set_ptr(s.session, &s.conn_ref);
  return std::nullopt;
}

}  // namespace

// Also cleans up after an init that failed past gnutls_init, since those returns leave `session`
// set.
TlsSessionGnutls::~TlsSessionGnutls() {
  if (session) gnutls_deinit(session);
}

std::optional<std::string> TlsSessionGnutls::init_client(const TlsClientContextGnutls& c, std::string_view server_name,
                                                         ngtcp2_crypto_get_conn get_conn, void* user_data) {
  // QUIC does not use TLS's EndOfEarlyData message, so early data is enabled with that message
  // turned off.
  int rv = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) {
    session = nullptr;
    return std::string("session: ") + gnutls_strerror(rv);
  }
  if (auto err = configure_common(*this, c, get_conn, user_data)) return err;
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) return std::string("QUIC glue");
  // An empty name sends no server name extension at all.
  if (!server_name.empty()) {
    rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    if (rv < 0) return std::string("server name: ") + gnutls_strerror(rv);
  }
  return std::nullopt;
}

std::optional<std::string> TlsSessionGnutls::init_server(const TlsServerContextGnutls& c,
                                                         ngtcp2_crypto_get_conn get_conn, void* user_data) {
  int rv = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) {
    session = nullptr;
    return std::string("session: ") + gnutls_strerror(rv);
  }
  if (auto err = configure_common(*this, c, get_conn, user_data)) return err;
  if (ngtcp2_crypto_gnutls_configure_server_session(session) != 0) return std::string("QUIC glue");
  // None sends no certificate request. Optional asks for a certificate without GnuTLS insisting on
  // one, while Required makes the handshake fail when the client sends none.
  switch (c.client_auth()) {
    case ClientAuth::None:
      break;
    case ClientAuth::Optional:
      gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST);
      break;
    case ClientAuth::Required:
      gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
      break;
  }
  return std::nullopt;
}

// Copies the certificates, so the result stays valid after the session is gone. nullopt means
// there is no session or the peer presented nothing.
std::optional<std::vector<std::vector<std::uint8_t>>> TlsSessionGnutls::peer_certificates() const {
  if (session == nullptr) return std::nullopt;
  unsigned n = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &n);
  if (peers == nullptr) return std::nullopt;
  std::vector<std::vector<std::uint8_t>> out;
  for (unsigned i = 0; i < n; ++i) out.emplace_back(peers[i].data, peers[i].data + peers[i].size);
  return out;
}

// False only when the peer did present a credential and it is of another type; without a session
// or a credential the answer is true.
bool TlsSessionGnutls::peer_identity_is_x509() const {
  if (session == nullptr) return true;
  unsigned n = 0;
  if (gnutls_certificate_get_peers(session, &n) == nullptr) return true;
  return gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_X509;
}

// An empty string stands for both a missing session and a protocol that has not been negotiated.
std::string TlsSessionGnutls::alpn() const {
  gnutls_datum_t proto{};
  if (session == nullptr || gnutls_alpn_get_selected_protocol(session, &proto) != 0) return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

// Both ends must ask with the same label and length to get equal bytes. In TLS 1.3 the length
// enters the derivation, so a 16-byte export is not the first half of a 32-byte one.
std::optional<std::vector<std::uint8_t>> TlsSessionGnutls::export_keying_material(std::string_view label,
                                                                                  std::size_t length) const {
  if (session == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out(length);
  int rv =
      gnutls_prf_rfc5705(session, label.size(), label.data(), 0, nullptr, length, reinterpret_cast<char*>(out.data()));
  if (rv < 0) return std::nullopt;
  return out;
}

// Returning 0 lets the handshake go on and a negative code aborts it. Both refusals return the
// same code, so `refusal_alert` is the only place where they differ.
int verify_hook(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (ref == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  // conn_ref is the first member of TlsSessionGnutls.
  auto* s = reinterpret_cast<TlsSessionGnutls*>(ref);
  // A session without a context is refused, not let through.
  const CertCheck check = s->ctx != nullptr ? s->ctx->verify_peer(session) : CertCheck::RefuseBadEncoding;
  switch (check) {
    case CertCheck::Accept:
      return 0;
    case CertCheck::RefuseDeclined:
      // The library would report bad_certificate; a certificate we understood and
      // declined is access_denied, put into the closing frame by the connection.
      s->refusal_alert = GNUTLS_A_ACCESS_DENIED;
      return GNUTLS_E_CERTIFICATE_ERROR;
    case CertCheck::RefuseBadEncoding:
      break;
  }
  s->refusal_alert = GNUTLS_A_BAD_CERTIFICATE;
  return GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace qk_transport::tls
