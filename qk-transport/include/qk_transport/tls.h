#pragma once

#include "qk_transport/error.h"
#include "qk_transport/verify.h"

#include <qk_crypto/secret_bytes.h>
#include <qk_proto/ids.h>
#include "qk_transport/quic/config.h"

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qk_transport {

namespace quic {
class Connection;
}

// The key and certificates a reri presents in TLS: its device certificate issued by the
// homebase CA intermediate. The root is not part of what is sent.
struct TlsIdentity {
  // The private key as PKCS#8 DER (the Ed25519 device key's 83-byte form, or any
  // unencrypted PKCS#8 key GnuTLS reads).
  qk_crypto::SecretBytes private_key_pkcs8;
  std::vector<std::uint8_t> device_cert_der;
  std::vector<std::uint8_t> intermediate_der;
};

using ChannelBinding = std::array<std::uint8_t, 32>;

// Application protocol ids.
inline constexpr std::string_view ALPN_HOMEBASE = "qk/1";
inline constexpr std::string_view ALPN_PEER = "qk/reri/1";
// Server names sent when dialling the homebase and another reri.
inline constexpr std::string_view SERVER_NAME_HOMEBASE = "localhost";
inline constexpr std::string_view SERVER_NAME_PEER = "quelmark-peer";

// The homebase key pin: 64 hexadecimal digits (white space around them and upper case
// allowed) decoded into 32 bytes.
tl::expected<SpkiFingerprint, TransportError> parse_spki_pin(std::string_view text);

// The shared QUIC transport settings (idle timeout 60 s, keep-alive 10 s, ...).
std::shared_ptr<const quic::TransportSettings> quic_transport_config();

// Client configuration for the homebase: the server is accepted by its key pin alone;
// with an identity, its chain is offered as client certificate. ALPN "qk/1".
tl::expected<quic::ClientConfig, TransportError> homebase_client_tls_config(const SpkiFingerprint& pin,
                                                                            const std::optional<TlsIdentity>& identity);

// Client configuration for dialling another reri: its chain must reach `root_der` and
// name `expected`. ALPN "qk/reri/1".
tl::expected<quic::ClientConfig, TransportError> peer_client_tls_config(const std::vector<std::uint8_t>& root_der,
                                                                        qk_proto::ReriId expected,
                                                                        const TlsIdentity& identity);

// Server configuration for incoming reri connections: a client certificate chaining to
// `root_der` is required and, when `expected` is set, must name that reri id.
tl::expected<quic::ServerConfig, TransportError> peer_server_tls_config(const std::vector<std::uint8_t>& root_der,
                                                                        std::optional<qk_proto::ReriId> expected,
                                                                        const TlsIdentity& identity);

// Wraps a TLS client context into a QUIC client configuration with the shared transport
// settings; the context must allow TLS13_AES_128_GCM_SHA256.
tl::expected<quic::ClientConfig, TransportError> quic_client_config(
    std::shared_ptr<const tls::TlsClientContextGnutls> tls, std::string server_name);

// How a general server configuration treats client certificates.
enum class ClientAuth {
  // No certificate is asked for.
  None,
  // A certificate is asked for; one is accepted when given, none is fine.
  Optional,
  // A certificate is required; any chain is accepted (the caller inspects it).
  Required,
};

// A server configuration without a CA check on clients, for fixtures and tools (a test
// homebase, for instance) that look at `Connection::peer_certificates` themselves.
tl::expected<quic::ServerConfig, TransportError> server_tls_config(const TlsIdentity& identity, std::string_view alpn,
                                                                   ClientAuth auth);

// The certificates sent for an identity: device certificate, then intermediate.
std::vector<std::vector<std::uint8_t>> device_cert_chain(const TlsIdentity& identity);

// SHA-256 of the peer's end-entity SubjectPublicKeyInfo, read after the handshake.
tl::expected<SpkiFingerprint, TransportError> peer_spki_fingerprint(const quic::Connection& conn);

// 32 bytes exported from the connection's TLS session; both ends compute the same.
tl::expected<ChannelBinding, TransportError> tls_channel_binding(const quic::Connection& conn);

}  // namespace qk_transport
