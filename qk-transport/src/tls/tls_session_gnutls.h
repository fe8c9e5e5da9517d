#pragma once

#include "tls/tls_context_gnutls.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qk_transport::tls {

// One connection's GnuTLS session, configured for QUIC. `conn_ref` must stay the first
// member: GnuTLS hands it back to the verify hook, which finds the context through it.
struct TlsSessionGnutls {
  ngtcp2_crypto_conn_ref conn_ref{};
  const TlsContextBaseGnutls* ctx = nullptr;
  gnutls_session_t session = nullptr;
  // The alert to close with when the verify hook refused the peer (0: none).
  std::uint8_t refusal_alert = 0;

  TlsSessionGnutls() = default;
  TlsSessionGnutls(const TlsSessionGnutls&) = delete;
  TlsSessionGnutls& operator=(const TlsSessionGnutls&) = delete;
  ~TlsSessionGnutls();

  // Client session; `user_data` goes into `conn_ref` for `get_conn`. Returns an error text.
  std::optional<std::string> init_client(const TlsClientContextGnutls& ctx, std::string_view server_name,
                                         ngtcp2_crypto_get_conn get_conn, void* user_data);
  std::optional<std::string> init_server(const TlsServerContextGnutls& ctx, ngtcp2_crypto_get_conn get_conn,
                                         void* user_data);

  std::optional<std::vector<std::vector<std::uint8_t>>> peer_certificates() const;
  bool peer_identity_is_x509() const;
  std::string alpn() const;
  std::optional<std::vector<std::uint8_t>> export_keying_material(std::string_view label, std::size_t length) const;
};

// The credentials' verify hook.
int verify_hook(gnutls_session_t session);

}  // namespace qk_transport::tls
