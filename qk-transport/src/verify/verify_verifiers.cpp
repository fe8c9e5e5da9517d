/*
 * Turns a CryptoProvider into display names and a GnuTLS priority string, and decides whether a
 * presented certificate chain is accepted. The pinned verifier compares a hash of the leaf's
 * public key info with a stored fingerprint, while the two CA verifiers split the chain into leaf
 * and remainder and leave the decision to check_peer_certificate. Each verifier shares a const
 * provider that may be null, in which case the built-in scheme list stands in for it.
 */
#include <qk_transport/verify.h>

#include <fmt/format.h>

namespace qk_transport {

// There is no default label, so a compiler can warn when an enumerator lacks a case. The return
// after the switch covers a value outside the enumerators, which a cast from an integer can
// produce.
std::string_view name_of(SignatureScheme s) noexcept {
  switch (s) {
    case SignatureScheme::EcdsaNistp384Sha384:
      return "ECDSA_NISTP384_SHA384";
    case SignatureScheme::EcdsaNistp256Sha256:
      return "ECDSA_NISTP256_SHA256";
    case SignatureScheme::Ed25519:
      return "ED25519";
    case SignatureScheme::RsaPssSha512:
      return "RSA_PSS_SHA512";
    case SignatureScheme::RsaPssSha384:
      return "RSA_PSS_SHA384";
    case SignatureScheme::RsaPssSha256:
      return "RSA_PSS_SHA256";
    case SignatureScheme::RsaPkcs1Sha512:
      return "RSA_PKCS1_SHA512";
    case SignatureScheme::RsaPkcs1Sha384:
      return "RSA_PKCS1_SHA384";
    case SignatureScheme::RsaPkcs1Sha256:
      return "RSA_PKCS1_SHA256";
  }
  return "UNKNOWN";
}

std::string_view name_of(CipherSuite s) noexcept {
  switch (s) {
    case CipherSuite::Aes256GcmSha384:
      return "TLS13_AES_256_GCM_SHA384";
    case CipherSuite::Aes128GcmSha256:
      return "TLS13_AES_128_GCM_SHA256";
    case CipherSuite::Chacha20Poly1305Sha256:
      return "TLS13_CHACHA20_POLY1305_SHA256";
  }
  return "UNKNOWN";
}

std::string_view name_of(KeyExchangeGroup g) noexcept {
  switch (g) {
    case KeyExchangeGroup::X25519:
      return "X25519";
    case KeyExchangeGroup::Secp256r1:
      return "secp256r1";
    case KeyExchangeGroup::Secp384r1:
      return "secp384r1";
  }
  return "UNKNOWN";
}

namespace {

// The result must be a complete GnuTLS priority keyword, prefix included, because gnutls_priority
// puts nothing but ":+" in front of it. The PSS schemes map to the RSAE variants, which are for
// certificates with an ordinary RSA key.
std::string_view gnutls_name(SignatureScheme s) {
  switch (s) {
    case SignatureScheme::EcdsaNistp384Sha384:
      return "SIGN-ECDSA-SECP384R1-SHA384";
    case SignatureScheme::EcdsaNistp256Sha256:
      return "SIGN-ECDSA-SECP256R1-SHA256";
    case SignatureScheme::Ed25519:
      return "SIGN-EDDSA-ED25519";
    case SignatureScheme::RsaPssSha512:
      return "SIGN-RSA-PSS-RSAE-SHA512";
    case SignatureScheme::RsaPssSha384:
      return "SIGN-RSA-PSS-RSAE-SHA384";
    case SignatureScheme::RsaPssSha256:
      return "SIGN-RSA-PSS-RSAE-SHA256";
    case SignatureScheme::RsaPkcs1Sha512:
      return "SIGN-RSA-SHA512";
    case SignatureScheme::RsaPkcs1Sha384:
      return "SIGN-RSA-SHA384";
    case SignatureScheme::RsaPkcs1Sha256:
      return "SIGN-RSA-SHA256";
  }
  // An empty name would leave a bare ":+" in the priority string, so a new scheme needs a case
  // here as well as in name_of.
  return "";
}

// The hash part of the suite is dropped because the priority syntax names the cipher alone:
// Aes256GcmSha384 becomes AES-256-GCM.
std::string_view gnutls_name(CipherSuite s) {
  switch (s) {
    case CipherSuite::Aes256GcmSha384:
      return "AES-256-GCM";
    case CipherSuite::Aes128GcmSha256:
      return "AES-128-GCM";
    case CipherSuite::Chacha20Poly1305Sha256:
      return "CHACHA20-POLY1305";
  }
  return "";
}

std::string_view gnutls_name(KeyExchangeGroup g) {
  switch (g) {
    case KeyExchangeGroup::X25519:
      return "GROUP-X25519";
    case KeyExchangeGroup::Secp256r1:
      return "GROUP-SECP256R1";
    case KeyExchangeGroup::Secp384r1:
      return "GROUP-SECP384R1";
  }
  return "";
}

// The element type selects the name_of overload. An empty list gives "[]", and X25519 followed by
// Secp256r1 gives "[X25519, secp256r1]".
template <class T>
std::string name_list(const std::vector<T>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += name_of(items[i]);
  }
  return out + "]";
}

// Two lowercase digits per byte with a leading zero kept, so 0x0A becomes "0a" and the reserved
// size is exact.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string expected_text(const std::optional<qk_proto::ReriId>& e) {
  return e ? fmt::format("Some(ReriId({}))", e->value) : std::string("None");
}

std::string provider_text(const std::shared_ptr<const CryptoProvider>& p) {
  return p ? to_debug_string(*p) : std::string("None");
}

}  // namespace

// GnuTLS applies the keywords from left to right, so each "-ALL" must stand before the additions
// of its group or it would remove them again. With Aes128GcmSha256, X25519 and Ed25519 alone, the
// part after the versions reads
// "-CIPHER-ALL:+AES-128-GCM:-GROUP-ALL:+GROUP-X25519:-SIGN-ALL:+SIGN-EDDSA-ED25519".
std::string CryptoProvider::gnutls_priority() const {
  // The suites, groups and schemes are listed in preference order; MAC and key exchange
  // stay at the library's TLS 1.3 defaults.
  std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL";
  for (auto s : cipher_suites) p += fmt::format(":+{}", gnutls_name(s));
  p += ":-GROUP-ALL";
  for (auto g : kx_groups) p += fmt::format(":+{}", gnutls_name(g));
  p += ":-SIGN-ALL";
  for (auto s : signature_schemes) p += fmt::format(":+{}", gnutls_name(s));
  p += ":%DISABLE_TLS13_COMPAT_MODE";
  return p;
}

// Copies the supported lists in their given order, which gnutls_priority later passes on as the
// order of preference.
CryptoProvider make_crypto_provider() {
  return CryptoProvider{
      {SUPPORTED_CIPHER_SUITES.begin(), SUPPORTED_CIPHER_SUITES.end()},
      {SUPPORTED_KEY_EXCHANGE_GROUPS.begin(), SUPPORTED_KEY_EXCHANGE_GROUPS.end()},
      {SUPPORTED_SIGNATURE_SCHEMES.begin(), SUPPORTED_SIGNATURE_SCHEMES.end()},
  };
}

// The function-local static is built once, on first use, and that step is thread-safe in C++.
// Callers share the one object, which is const so that none of them can alter it for the others.
std::shared_ptr<const CryptoProvider> default_crypto_provider() {
  static const std::shared_ptr<const CryptoProvider> provider =
      std::make_shared<const CryptoProvider>(make_crypto_provider());
  return provider;
}

std::string to_debug_string(const CryptoProvider& p) {
  // Doubled braces are how fmt prints a literal brace. The version list is fixed text, matching
  // the single version that gnutls_priority enables.
  return fmt::format(
      "CryptoProvider {{ versions: [TLS13], cipher_suites: {}, kx_groups: {}, "
      "signature_schemes: {} }}",
      name_list(p.cipher_suites), name_list(p.kx_groups), name_list(p.signature_schemes));
}

// ---------------------------------------------------------------------------------------

PinnedSpkiVerifier::PinnedSpkiVerifier(SpkiFingerprint pinned, std::shared_ptr<const CryptoProvider> provider)
    : pinned_(pinned), provider_(std::move(provider)) {}

// The span borrows from the provider or from the constant list and copies nothing, so with a
// provider set it must not outlive that provider.
std::span<const SignatureScheme> PinnedSpkiVerifier::supported_signature_schemes() const noexcept {
  return provider_ ? std::span<const SignatureScheme>(provider_->signature_schemes)
                   : std::span<const SignatureScheme>(SUPPORTED_SIGNATURE_SCHEMES);
}

// The decision rests on the first certificate; later chain entries are not looked at. An empty
// chain or a leaf without a usable key hash gives RefuseBadEncoding, while a readable key that
// differs from the pin gives RefuseDeclined.
CertCheck PinnedSpkiVerifier::check(std::span<const DerView> chain) const {
  if (chain.empty()) return CertCheck::RefuseBadEncoding;
  auto fp = spki_sha256(chain.front());
  if (!fp) return CertCheck::RefuseBadEncoding;
  // Compare every byte; the pin is public, but there is no reason to stop early.
  std::uint8_t diff = 0;
  // XOR gives zero for equal bytes and OR keeps each bit once set: 0x5A against 0x5B leaves 0x01
  // in diff, whatever follows.
  for (std::size_t i = 0; i < fp->size(); ++i) diff |= static_cast<std::uint8_t>((*fp)[i] ^ pinned_[i]);
  return diff == 0 ? CertCheck::Accept : CertCheck::RefuseDeclined;
}

HomebaseCaServerVerifier::HomebaseCaServerVerifier(std::vector<std::uint8_t> root_der,
                                                   std::optional<qk_proto::ReriId> expected,
                                                   std::shared_ptr<const CryptoProvider> provider)
    : root_der_(std::move(root_der)), expected_(expected), provider_(std::move(provider)) {}

std::span<const SignatureScheme> HomebaseCaServerVerifier::supported_signature_schemes() const noexcept {
  return provider_ ? std::span<const SignatureScheme>(provider_->signature_schemes)
                   : std::span<const SignatureScheme>(SUPPORTED_SIGNATURE_SCHEMES);
}

// Reads the wall clock, since certificate validity is given in calendar time. The overload with a
// time argument lets a caller fix the moment instead.
CertCheck HomebaseCaServerVerifier::check(std::span<const DerView> chain) const {
  return check(chain, std::chrono::system_clock::now());
}

CertCheck HomebaseCaServerVerifier::check(std::span<const DerView> chain, TimePoint now) const {
  // This must come first: front() and subspan(1) are both undefined on an empty span. A chain of
  // one certificate is fine and leaves an empty remainder.
  if (chain.empty()) return CertCheck::RefuseBadEncoding;
  return check_peer_certificate(chain.front(), chain.subspan(1), root_der_, expected_, now);
}

// mandatory_ and subjects_ are kept for readers of the accessors, and check decides without them.
HomebaseCaClientVerifier::HomebaseCaClientVerifier(std::vector<std::uint8_t> root_der,
                                                   std::optional<qk_proto::ReriId> expected, bool mandatory,
                                                   std::vector<std::vector<std::uint8_t>> subjects,
                                                   std::shared_ptr<const CryptoProvider> provider)
    : root_der_(std::move(root_der)),
      expected_(expected),
      mandatory_(mandatory),
      subjects_(std::move(subjects)),
      provider_(std::move(provider)) {}

std::span<const SignatureScheme> HomebaseCaClientVerifier::supported_signature_schemes() const noexcept {
  return provider_ ? std::span<const SignatureScheme>(provider_->signature_schemes)
                   : std::span<const SignatureScheme>(SUPPORTED_SIGNATURE_SCHEMES);
}

CertCheck HomebaseCaClientVerifier::check(std::span<const DerView> chain) const {
  return check(chain, std::chrono::system_clock::now());
}

CertCheck HomebaseCaClientVerifier::check(std::span<const DerView> chain, TimePoint now) const {
  // An empty chain is refused whatever mandatory_ holds.
  if (chain.empty()) return CertCheck::RefuseBadEncoding;
  return check_peer_certificate(chain.front(), chain.subspan(1), root_der_, expected_, now);
}

std::string to_debug_string(const PinnedSpkiVerifier& v) {
  return fmt::format("PinnedSpkiVerifier {{ pinned: {}, provider: {} }}", hex(v.pinned()), provider_text(v.provider()));
}

std::string to_debug_string(const HomebaseCaServerVerifier& v) {
  return fmt::format("HomebaseCaServerVerifier {{ root_der: [{} bytes], expected: {}, provider: {} }}",
                     v.root_der().size(), expected_text(v.expected()), provider_text(v.provider()));
}

// Subjects appear as sizes, not contents: two of 40 and 52 bytes print as "[[40 bytes], [52
// bytes]]".
std::string to_debug_string(const HomebaseCaClientVerifier& v) {
  std::string subjects = "[";
  for (std::size_t i = 0; i < v.subjects().size(); ++i) {
    if (i) subjects += ", ";
    subjects += fmt::format("[{} bytes]", v.subjects()[i].size());
  }
  subjects += "]";
  return fmt::format(
      "HomebaseCaClientVerifier {{ root_der: [{} bytes], expected: {}, mandatory: {}, subjects: {}, "
      "provider: {} }}",
      v.root_der().size(), expected_text(v.expected()), v.mandatory(), subjects, provider_text(v.provider()));
}

}  // namespace qk_transport
