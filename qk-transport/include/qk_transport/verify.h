#pragma once

#include <qk_transport/error.h>

#include <qk_proto/ids.h>

#include <tl/expected.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Peer certificate checks: the key fingerprint of a certificate, the chain check to the
// homebase CA root, the reri id named by a device certificate, and the verifier objects
// the TLS configurations install. Everything here is stateless or immutable and may be
// called from any thread at the same time.

namespace qk_transport {

using DerView = std::span<const std::uint8_t>;
using SpkiFingerprint = std::array<std::uint8_t, 32>;
using TimePoint = std::chrono::system_clock::time_point;

// ---------------------------------------------------------------------------------------
// Crypto provider

enum class SignatureScheme {
  EcdsaNistp384Sha384,
  EcdsaNistp256Sha256,
  Ed25519,
  RsaPssSha512,
  RsaPssSha384,
  RsaPssSha256,
  RsaPkcs1Sha512,
  RsaPkcs1Sha384,
  RsaPkcs1Sha256,
};

enum class CipherSuite { Aes256GcmSha384, Aes128GcmSha256, Chacha20Poly1305Sha256 };

enum class KeyExchangeGroup { X25519, Secp256r1, Secp384r1 };

// Upper-snake name, e.g. "ECDSA_NISTP384_SHA384", "ED25519".
std::string_view name_of(SignatureScheme s) noexcept;
// "TLS13_AES_256_GCM_SHA384", "TLS13_AES_128_GCM_SHA256", "TLS13_CHACHA20_POLY1305_SHA256".
std::string_view name_of(CipherSuite s) noexcept;
// "X25519", "secp256r1", "secp384r1".
std::string_view name_of(KeyExchangeGroup g) noexcept;

// The signature schemes accepted for handshake signatures, in preference order.
inline constexpr std::array<SignatureScheme, 9> SUPPORTED_SIGNATURE_SCHEMES{
    SignatureScheme::EcdsaNistp384Sha384, SignatureScheme::EcdsaNistp256Sha256, SignatureScheme::Ed25519,
    SignatureScheme::RsaPssSha512,        SignatureScheme::RsaPssSha384,        SignatureScheme::RsaPssSha256,
    SignatureScheme::RsaPkcs1Sha512,      SignatureScheme::RsaPkcs1Sha384,      SignatureScheme::RsaPkcs1Sha256,
};

// The cipher suites, in preference order.
inline constexpr std::array<CipherSuite, 3> SUPPORTED_CIPHER_SUITES{
    CipherSuite::Aes256GcmSha384, CipherSuite::Aes128GcmSha256, CipherSuite::Chacha20Poly1305Sha256};

// The key-exchange groups, in preference order.
inline constexpr std::array<KeyExchangeGroup, 3> SUPPORTED_KEY_EXCHANGE_GROUPS{
    KeyExchangeGroup::X25519, KeyExchangeGroup::Secp256r1, KeyExchangeGroup::Secp384r1};

// The one provider set every TLS configuration and verifier uses: TLS 1.3 only, the
// suites, groups and signature schemes above, the system random source.
struct CryptoProvider {
  std::vector<CipherSuite> cipher_suites;
  std::vector<KeyExchangeGroup> kx_groups;
  std::vector<SignatureScheme> signature_schemes;

  // The GnuTLS priority string for this set (TLS 1.3 only, middlebox compatibility
  // mode off, as QUIC requires).
  std::string gnutls_priority() const;
};

// A fresh provider built from the fixed set.
CryptoProvider make_crypto_provider();
// The process-wide shared provider (built once).
std::shared_ptr<const CryptoProvider> default_crypto_provider();

std::string to_debug_string(const CryptoProvider& p);

// ---------------------------------------------------------------------------------------
// Certificate helpers

// SHA-256 of the certificate's DER SubjectPublicKeyInfo (algorithm identifier included).
// Failure: `CertVerify` "parse certificate: " + the parser's reason.
tl::expected<SpkiFingerprint, TransportError> spki_sha256(DerView cert_der);

// The DER SubjectPublicKeyInfo of a certificate, byte for byte as it stands in it.
// Failure: `CertVerify` "parse certificate: " + reason.
tl::expected<std::vector<std::uint8_t>, TransportError> cert_spki_der(DerView cert_der);

// The reri id named by a subject (DER of an X.509 Name): the first common name, of type
// UTF8String, NumericString, PrintableString or IA5String holding valid UTF-8, must read
// "reri:" followed by a decimal u64 (optional "+", digits only, no overflow).
// Failures (`CertVerify`): "device cert has no common name";
// "malformed reri id in CN: " + the whole common-name value.
tl::expected<qk_proto::ReriId, TransportError> reri_id_from_subject(DerView subject_der);

// Parses the certificate and reads the reri id of its subject as above.
// Failure to parse: `CertVerify` "parse certificate: " + reason.
tl::expected<qk_proto::ReriId, TransportError> reri_id_from_cert(DerView cert_der);

// The first common name of a certificate's subject when it is of an accepted string type
// holding valid UTF-8; nullopt when there is none. Failure: "parse certificate: " + reason.
tl::expected<std::optional<std::string>, TransportError> cert_common_name(DerView cert_der);

// The "reri:" + decimal u64 rule on a common-name value.
std::optional<std::uint64_t> parse_reri_common_name(std::string_view cn) noexcept;

// Whether `now` lies within the certificate's validity window, both ends included.
// Failure: "parse certificate: " + reason.
tl::expected<bool, TransportError> cert_valid_at(DerView cert_der, TimePoint now);

// Verifies `cert_der`'s signature with `issuer_der`'s public key, under the certificate's
// own signature algorithm; names, constraints and validity are not consulted.
// Failure: `CertVerify` with the reason (parse failures say "parse certificate: ...",
// "parse issuer: ...").
tl::expected<void, TransportError> verify_signed_by(DerView cert_der, DerView issuer_der);

// ---------------------------------------------------------------------------------------
// Chain check

// Checks a peer's chain against the homebase CA root and returns the reri id named by
// the end-entity certificate. In order: the root parses ("parse trust root: ") and is
// valid now ("trust root expired"); the end-entity parses ("parse peer cert: ") and is
// valid now ("peer cert outside validity window"); then the first intermediate that
// parses, is valid now, is a CA (basicConstraints CA, keyCertSign when key usage is
// present), is signed by the root with its issuer equal to the root's subject, and signed
// the end-entity certificate whose issuer equals its subject, yields
// `reri_id_from_subject` of the end-entity; other intermediates are skipped silently.
// None: "peer chain does not reach the homebase CA root". Windows are inclusive.
tl::expected<qk_proto::ReriId, TransportError> verify_peer_chain(DerView ee_der, std::span<const DerView> intermediates,
                                                                 DerView root_der);
tl::expected<qk_proto::ReriId, TransportError> verify_peer_chain(DerView ee_der, std::span<const DerView> intermediates,
                                                                 DerView root_der, TimePoint now);

// The answer of a certificate check, as the TLS layer is to act on it.
enum class CertCheck {
  Accept,
  // The certificate could not be read (TLS alert bad_certificate).
  RefuseBadEncoding,
  // The application declined the certificate (TLS alert access_denied).
  RefuseDeclined,
};

std::string_view to_string(CertCheck c) noexcept;

// The certificate check of both CA verifiers: `verify_peer_chain`, logging a failure at
// debug ("peer chain rejected", field `error`) and refusing it; then, when `expected` is
// set and differs, a warning ("peer presented a valid certificate for the WRONG reri id",
// fields `got` and `expected`) and a refusal. Log target `qk_transport::verify`.
// Refusals are `RefuseDeclined`.
CertCheck check_peer_certificate(DerView ee_der, std::span<const DerView> intermediates, DerView root_der,
                                 std::optional<qk_proto::ReriId> expected);
CertCheck check_peer_certificate(DerView ee_der, std::span<const DerView> intermediates, DerView root_der,
                                 std::optional<qk_proto::ReriId> expected, TimePoint now);

// ---------------------------------------------------------------------------------------
// Verifiers. Immutable values; share them by reference (shared_ptr<const ...>) between a
// TLS configuration and every handshake using it. `chain` is the peer's chain as received:
// the end-entity certificate first, then the intermediates. An empty chain is refused as
// badly encoded.

// The homebase server check: the end-entity certificate's key fingerprint must equal the
// pin; intermediates, names, validity and the CA are not consulted. Logs nothing.
class PinnedSpkiVerifier {
 public:
  explicit PinnedSpkiVerifier(SpkiFingerprint pinned,
                              std::shared_ptr<const CryptoProvider> provider = default_crypto_provider());

  const SpkiFingerprint& pinned() const noexcept { return pinned_; }
  const std::shared_ptr<const CryptoProvider>& provider() const noexcept { return provider_; }
  std::span<const SignatureScheme> supported_signature_schemes() const noexcept;
  // Root hint subjects sent to the peer: none.
  std::vector<std::vector<std::uint8_t>> root_hint_subjects() const { return {}; }
  bool requires_raw_public_keys() const noexcept { return false; }

  CertCheck check(std::span<const DerView> chain) const;

 private:
  SpkiFingerprint pinned_;
  std::shared_ptr<const CryptoProvider> provider_;
};

// The check a viewer applies to a host: `check_peer_certificate` against `root_der`.
class HomebaseCaServerVerifier {
 public:
  HomebaseCaServerVerifier(std::vector<std::uint8_t> root_der, std::optional<qk_proto::ReriId> expected,
                           std::shared_ptr<const CryptoProvider> provider = default_crypto_provider());

  const std::vector<std::uint8_t>& root_der() const noexcept { return root_der_; }
  const std::optional<qk_proto::ReriId>& expected() const noexcept { return expected_; }
  const std::shared_ptr<const CryptoProvider>& provider() const noexcept { return provider_; }
  std::span<const SignatureScheme> supported_signature_schemes() const noexcept;
  std::vector<std::vector<std::uint8_t>> root_hint_subjects() const { return {}; }
  bool requires_raw_public_keys() const noexcept { return false; }

  CertCheck check(std::span<const DerView> chain) const;
  CertCheck check(std::span<const DerView> chain, TimePoint now) const;

 private:
  std::vector<std::uint8_t> root_der_;
  std::optional<qk_proto::ReriId> expected_;
  std::shared_ptr<const CryptoProvider> provider_;
};

// The check a host applies to a viewer: offers client authentication (mandatory as the
// `mandatory` field says; the program always sets it) and runs `check_peer_certificate`.
class HomebaseCaClientVerifier {
 public:
  HomebaseCaClientVerifier(std::vector<std::uint8_t> root_der, std::optional<qk_proto::ReriId> expected,
                           bool mandatory = true, std::vector<std::vector<std::uint8_t>> subjects = {},
                           std::shared_ptr<const CryptoProvider> provider = default_crypto_provider());

  const std::vector<std::uint8_t>& root_der() const noexcept { return root_der_; }
  const std::optional<qk_proto::ReriId>& expected() const noexcept { return expected_; }
  bool mandatory() const noexcept { return mandatory_; }
  const std::vector<std::vector<std::uint8_t>>& subjects() const noexcept { return subjects_; }
  const std::shared_ptr<const CryptoProvider>& provider() const noexcept { return provider_; }
  bool offers_client_auth() const noexcept { return true; }
  bool client_auth_mandatory() const noexcept { return mandatory_; }
  std::span<const SignatureScheme> supported_signature_schemes() const noexcept;
  const std::vector<std::vector<std::uint8_t>>& root_hint_subjects() const noexcept { return subjects_; }
  bool requires_raw_public_keys() const noexcept { return false; }

  CertCheck check(std::span<const DerView> chain) const;
  CertCheck check(std::span<const DerView> chain, TimePoint now) const;

 private:
  std::vector<std::uint8_t> root_der_;
  std::optional<qk_proto::ReriId> expected_;
  bool mandatory_;
  std::vector<std::vector<std::uint8_t>> subjects_;
  std::shared_ptr<const CryptoProvider> provider_;
};

// Debug forms: the type name and the fields in declaration order; the pin in hex,
// certificates and subjects by length.
std::string to_debug_string(const PinnedSpkiVerifier& v);
std::string to_debug_string(const HomebaseCaServerVerifier& v);
std::string to_debug_string(const HomebaseCaClientVerifier& v);

}  // namespace qk_transport
