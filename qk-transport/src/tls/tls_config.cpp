/*
 * Builds the QUIC client and server configurations for homebase and peer connections, and reads
 * identity values from established ones. Each configuration function fills in a peer check,
 * creates a GnuTLS context with the matching ALPN, and wraps it with transport settings; a context
 * error is passed to the caller unchanged. Pins enter as text through `parse_spki_pin`, which
 * yields the same fingerprint type that `peer_spki_fingerprint` computes from a live connection.
 */
#include "qk_transport/tls.h"

#include "qk_transport/quic/connection.h"
#include "tls/tls_context_gnutls.h"

#include <algorithm>
#include <cctype>

namespace qk_transport {

namespace {

// Names the end-to-end binding and its version; nine ASCII bytes.
constexpr std::string_view CHANNEL_BINDING_LABEL = "qk-e2e-v1";
// The label goes into the exporter's derivation, so both ends need identical bytes; any change to
// it changes the binding.
static_assert(CHANNEL_BINDING_LABEL.size() == 9);

// Takes lower-case digits only, so callers fold case first. -1 marks any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Unicode white space at the start of `s`, as a byte count (0 when none). Covers the
// ASCII and Latin-1 spaces and the general-punctuation spaces in UTF-8.
std::size_t leading_space(std::string_view s) {
  // Plain `char` may be signed, in which case bytes such as 0xc2 would compare as negative and
  // never match.
  const auto u = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = u(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (s.size() >= 2 && c == 0xc2 && (u(1) == 0x85 || u(1) == 0xa0)) return 2;
  if (s.size() >= 3 && c == 0xe1 && u(1) == 0x9a && u(2) == 0x80) return 3;  // U+1680
  if (s.size() >= 3 && c == 0xe2 && u(1) == 0x80 &&
      ((u(2) >= 0x80 && u(2) <= 0x8a) || u(2) == 0xa8 || u(2) == 0xa9 || u(2) == 0xaf))
    return 3;                                                                // U+2000..U+200A, U+2028, U+2029, U+202F
  if (s.size() >= 3 && c == 0xe2 && u(1) == 0x81 && u(2) == 0x9f) return 3;  // U+205F
  if (s.size() >= 3 && c == 0xe3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The match must fill the whole tail. For a text ending in " ab", the three-byte tail starts with
// a space of length 1, not 3, so nothing is trimmed.
std::size_t trailing_space(std::string_view s) {
  for (std::size_t n : {1u, 2u, 3u}) {
    if (s.size() >= n && leading_space(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Each call makes a new default-valued object; configurations do not share one instance.
std::shared_ptr<const quic::TransportSettings> shared_settings() {
  return std::make_shared<const quic::TransportSettings>();
}

}  // namespace

// Surrounding white space is dropped, but white space inside the text fails as a non-hex
// character. The length is checked after trimming and before any indexing, so the loop can read 64
// characters freely. Either case is accepted: "A7" becomes 10 * 16 + 7 = 167.
tl::expected<SpkiFingerprint, TransportError> parse_spki_pin(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  const auto fail = [] {
    return tl::make_unexpected(TransportError::cert_verify("SPKI fingerprint must be 64 hex characters"));
  };
  if (text.size() != 64) return fail();
  SpkiFingerprint out{};
  for (std::size_t i = 0; i < 32; ++i) {
    // The inner cast matters: `std::tolower` is undefined for negative values other than EOF,
    // which a signed `char` above 0x7f would produce.
    const int hi = hex_value(static_cast<char>(std::tolower(static_cast<unsigned char>(text[2 * i]))));
    const int lo = hex_value(static_cast<char>(std::tolower(static_cast<unsigned char>(text[2 * i + 1]))));
    if (hi < 0 || lo < 0) return fail();
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::shared_ptr<const quic::TransportSettings> quic_transport_config() { return shared_settings(); }

tl::expected<quic::ClientConfig, TransportError> quic_client_config(
    std::shared_ptr<const tls::TlsClientContextGnutls> tls, std::string server_name) {
  // The context's priority always carries TLS13_AES_128_GCM_SHA256 (it failed to build
  // otherwise), which QUIC's initial packets need.
  if (!tls) return tl::make_unexpected(TransportError::endpoint("QUIC requires TLS 1.3: no TLS configuration"));
  return quic::ClientConfig{std::move(tls), quic_transport_config(), std::move(server_name)};
}

// The server is checked against the pinned key, with no CA verifier set. The client identity is
// optional and is handed over as a null pointer when absent.
tl::expected<quic::ClientConfig, TransportError> homebase_client_tls_config(
    const SpkiFingerprint& pin, const std::optional<TlsIdentity>& identity) {
  tls::PeerCheck check;
  check.pinned = std::make_shared<const PinnedSpkiVerifier>(pin);
  auto ctx = tls::TlsClientContextGnutls::create(identity ? &*identity : nullptr, std::string(ALPN_HOMEBASE),
                                                 std::move(check));
  if (!ctx) return tl::make_unexpected(ctx.error());
  return quic_client_config(std::move(*ctx), std::string(SERVER_NAME_HOMEBASE));
}

// Here the server is checked through a CA verifier built from `root_der` and the expected id, and
// the client's own identity is mandatory, matching the server side, which requires client
// authentication.
tl::expected<quic::ClientConfig, TransportError> peer_client_tls_config(const std::vector<std::uint8_t>& root_der,
                                                                        qk_proto::ReriId expected,
                                                                        const TlsIdentity& identity) {
  tls::PeerCheck check;
  check.ca_server = std::make_shared<const HomebaseCaServerVerifier>(root_der, expected);
  auto ctx = tls::TlsClientContextGnutls::create(&identity, std::string(ALPN_PEER), std::move(check));
  if (!ctx) return tl::make_unexpected(ctx.error());
  return quic_client_config(std::move(*ctx), std::string(SERVER_NAME_PEER));
}

// `expected` may be empty here, unlike on the client side, where the id to reach must be given.
tl::expected<quic::ServerConfig, TransportError> peer_server_tls_config(const std::vector<std::uint8_t>& root_der,
                                                                        std::optional<qk_proto::ReriId> expected,
                                                                        const TlsIdentity& identity) {
  tls::PeerCheck check;
  check.ca_client = std::make_shared<const HomebaseCaClientVerifier>(root_der, expected, true);
  auto ctx =
      tls::TlsServerContextGnutls::create(identity, std::string(ALPN_PEER), std::move(check), ClientAuth::Required);
  if (!ctx) return tl::make_unexpected(ctx.error());
  return quic::ServerConfig{std::move(*ctx), quic_transport_config()};
}

// The peer check stays default-built, so no pin or CA verifier is supplied; the caller chooses the
// ALPN and the client authentication mode.
tl::expected<quic::ServerConfig, TransportError> server_tls_config(const TlsIdentity& identity, std::string_view alpn,
                                                                   ClientAuth auth) {
  auto ctx = tls::TlsServerContextGnutls::create(identity, std::string(alpn), tls::PeerCheck{}, auth);
  if (!ctx) return tl::make_unexpected(ctx.error());
  return quic::ServerConfig{std::move(*ctx), quic_transport_config()};
}

// The device certificate comes first, the order in which `peer_spki_fingerprint` expects to find
// the leaf. An empty intermediate is left out rather than added as an empty entry, so the chain
// has one or two elements.
std::vector<std::vector<std::uint8_t>> device_cert_chain(const TlsIdentity& identity) {
  std::vector<std::vector<std::uint8_t>> chain;
  chain.push_back(identity.device_cert_der);
  if (!identity.intermediate_der.empty()) chain.push_back(identity.intermediate_der);
  return chain;
}

// The checks run in this order so that `front()` is reached only with an X.509 chain that has at
// least one certificate. Only that first certificate is hashed; the rest of the chain does not
// affect the result.
tl::expected<SpkiFingerprint, TransportError> peer_spki_fingerprint(const quic::Connection& conn) {
  auto chain = conn.peer_certificates();
  if (!chain) return tl::make_unexpected(TransportError::cert_verify("peer presented no certificate"));
  if (!conn.peer_identity_is_x509())
    return tl::make_unexpected(TransportError::cert_verify("unexpected peer identity type"));
  if (chain->empty()) return tl::make_unexpected(TransportError::cert_verify("empty peer certificate chain"));
  return spki_sha256(chain->front());
}

// Both ends of one TLS session export the same bytes for the same label and length, while another
// session gives different ones. The size is checked before the copy because `std::copy` does not
// check the room in `out`.
tl::expected<ChannelBinding, TransportError> tls_channel_binding(const quic::Connection& conn) {
  auto bytes = conn.export_keying_material(CHANNEL_BINDING_LABEL, 32);
  if (!bytes || bytes->size() != 32) return tl::make_unexpected(TransportError::connection("TLS exporter unavailable"));
  ChannelBinding out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace qk_transport
