#pragma once

#include "qk_transport/error.h"
#include "qk_transport/tls.h"
#include "qk_transport/verify.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qk_transport::tls {

// How the peer's certificate is judged inside the handshake: by one of the verifiers,
// or not at all (fixtures that inspect the certificates themselves).
struct PeerCheck {
  std::shared_ptr<const PinnedSpkiVerifier> pinned;
  std::shared_ptr<const HomebaseCaServerVerifier> ca_server;
  std::shared_ptr<const HomebaseCaClientVerifier> ca_client;
};

// What client and server contexts share: credentials, priority cache, ALPN, peer check.
// Immutable after construction and shared by every handshake that uses it.
class TlsContextBaseGnutls {
 public:
  TlsContextBaseGnutls(const TlsContextBaseGnutls&) = delete;
  TlsContextBaseGnutls& operator=(const TlsContextBaseGnutls&) = delete;
  virtual ~TlsContextBaseGnutls();

  gnutls_certificate_credentials_t credentials() const noexcept { return cred_; }
  gnutls_priority_t priority() const noexcept { return priority_; }
  const std::string& alpn() const noexcept { return alpn_; }
  const PeerCheck& peer_check() const noexcept { return check_; }

  // Judges the peer's certificates of a session.
  CertCheck verify_peer(gnutls_session_t session) const;

 protected:
  TlsContextBaseGnutls() = default;
  // Sets up credentials (with the identity's chain and key when given), priority and
  // verify hook. `role` is "client cert" or "server cert" for error texts.
  tl::expected<void, TransportError> init(const TlsIdentity* identity, std::string alpn, PeerCheck check,
                                          const char* role);

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  std::string alpn_;
  PeerCheck check_;
};

class TlsClientContextGnutls final : public TlsContextBaseGnutls {
 public:
  static tl::expected<std::shared_ptr<const TlsClientContextGnutls>, TransportError> create(const TlsIdentity* identity,
                                                                                            std::string alpn,
                                                                                            PeerCheck check);

 private:
  TlsClientContextGnutls() = default;
};

class TlsServerContextGnutls final : public TlsContextBaseGnutls {
 public:
  static tl::expected<std::shared_ptr<const TlsServerContextGnutls>, TransportError> create(const TlsIdentity& identity,
                                                                                            std::string alpn,
                                                                                            PeerCheck check,
                                                                                            ClientAuth auth);

  ClientAuth client_auth() const noexcept { return auth_; }

 private:
  TlsServerContextGnutls() = default;
  ClientAuth auth_ = ClientAuth::None;
};

// Imports a PKCS#8 private key (the 83-byte Ed25519 form included).
tl::expected<gnutls_x509_privkey_t, std::string> import_private_key(const qk_crypto::SecretBytes& pkcs8);

}  // namespace qk_transport::tls
