/*
 * Runs a SPAKE2 key exchange over Ed25519, in which a viewer and a host who share a PIN reach the
 * same key without sending the PIN. pake_start draws a secret scalar, blinds its public point with
 * a PIN-derived one and returns the message for the peer. pake_finish removes the blinding from
 * the peer's message and hashes the result into the session key. A wrong PIN does not show there:
 * the keys just differ. Each side therefore sends a pake_confirmation_mac value and checks the
 * other's with verify_peer_confirmation, using the same channel binding and transcript.
 */
#include "qk_crypto/pake.h"

#include <sodium.h>

#include <cstdlib>
#include <string_view>

#include "gnutls_util.h"
#include "pake_internal.h"
#include "sodium_init.h"

namespace qk_crypto {
namespace {

using Point = std::array<std::uint8_t, 32>;

// The two blinding points are hashed to the group from fixed labels, so that nobody
// knows their discrete logarithms with respect to G or to each other:
//   M = from_uniform(SHA-512("quelmark spake2 ed25519 M")[0..32])
//   N = from_uniform(SHA-512("quelmark spake2 ed25519 N")[0..32])
// where from_uniform is libsodium's crypto_core_ed25519_from_uniform (Elligator 2 to the
// curve, then multiplication by the cofactor 8 into the prime-order subgroup). The
// constants below are those outputs; a test recomputes them.
constexpr Point POINT_M = {0xa0, 0xa1, 0xe9, 0x04, 0x62, 0xf8, 0x6b, 0xd0, 0x8e, 0xf2, 0x46,
                           0x2a, 0xa5, 0x6d, 0x30, 0x98, 0xe2, 0x91, 0xe1, 0xa2, 0x15, 0x57,
                           0x86, 0x46, 0x55, 0x95, 0xb7, 0x55, 0xd3, 0x36, 0xfd, 0xc1};
constexpr Point POINT_N = {0x1d, 0xb3, 0xc5, 0x88, 0x1c, 0xfb, 0xb4, 0xe3, 0xf9, 0xf1, 0x9d,
                           0x85, 0x53, 0x46, 0xac, 0xc6, 0xad, 0xbb, 0xce, 0x16, 0x64, 0x0d,
                           0x8c, 0x9f, 0xa2, 0xab, 0xa1, 0x88, 0x17, 0x8a, 0xbb, 0xef};

// Encoding of the neutral element (x = 0, y = 1).
constexpr Point IDENTITY = {1};

// Both ends feed these bytes into the derivation of w, so changing them breaks agreement with a
// peer that uses the old ones.
constexpr std::string_view PASSWORD_INFO = "SPAKE2 pw";

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

CryptoError pake_error(std::string text) { return CryptoError::pake(std::move(text)); }

// w: HKDF-SHA256 (empty salt, info "SPAKE2 pw") of the PIN to 48 bytes, read big-endian
// and reduced modulo l.
SecretBytes password_scalar(std::span<const std::uint8_t> pin) {
  std::array<std::uint8_t, 48> okm{};
  if (!detail::hkdf_sha256({}, pin, as_bytes(PASSWORD_INFO), okm)) {
    // SHA-256 HKDF of 48 bytes is always within GnuTLS's limits.
    std::abort();
  }
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> wide{};
  // libsodium reduces little-endian input, so the big-endian value is reversed: okm[47], its
  // lowest byte, goes to wide[0], and okm[0] goes to wide[47]. The bytes wide[48] to wide[63] stay
  // zero.
  for (std::size_t i = 0; i < okm.size(); ++i) wide[i] = okm[okm.size() - 1 - i];
  SecretBytes w(crypto_core_ed25519_SCALARBYTES);
  crypto_core_ed25519_scalar_reduce(w.data(), wide.data());
  sodium_memzero(okm.data(), okm.size());
  sodium_memzero(wide.data(), wide.size());
  return w;
}

// scalar * point, with the neutral element for a zero scalar. False when the point is not
// a valid element of the prime-order subgroup or the product is the neutral element.
bool mul(const SecretBytes& scalar, const Point& point, Point& out) {
  // libsodium reports failure when the product is the neutral element, which a zero scalar gives.
  // Answering that case here lets w = 0 pass as a point that adds no blinding.
  if (sodium_is_zero(scalar.data(), scalar.size())) {
    out = IDENTITY;
    return true;
  }
  return crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), point.data()) == 0;
}

void sha256(std::span<const std::uint8_t> data, std::uint8_t* out) {
  crypto_hash_sha256(out, data.data(), data.size());
}

// Most significant byte first: 33 becomes 00 00 00 21.
void put_u32_be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Least significant byte first: 33 becomes 21 00 00 00. The transcript uses this order and the MAC
// input uses the other, so swapping the helpers would break agreement with the peer.
void put_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 24));
}

// Computes HMAC-SHA256 over label, binding length, binding, transcript length and transcript. The
// lengths fix where each field ends: without them, binding "ab" with transcript "c" would give the
// same input as "a" with "bc".
PakeMac confirmation_mac(const SecretBytes& key, std::string_view label, std::span<const std::uint8_t> binding,
                         std::span<const std::uint8_t> transcript) {
  std::vector<std::uint8_t> input;
  input.reserve(label.size() + 8 + binding.size() + transcript.size());
  input.insert(input.end(), label.begin(), label.end());
  put_u32_be(input, static_cast<std::uint32_t>(binding.size()));
  input.insert(input.end(), binding.begin(), binding.end());
  put_u32_be(input, static_cast<std::uint32_t>(transcript.size()));
  input.insert(input.end(), transcript.begin(), transcript.end());
  PakeMac mac{};
  if (!detail::hmac_sha256(key.span(), input, mac)) std::abort();  // SHA-256 HMAC never fails
  return mac;
}

std::string_view own_label(PakeRole role) {
  return role == PakeRole::Viewer ? pake_text::VIEWER_CONFIRM_LABEL : pake_text::HOST_CONFIRM_LABEL;
}

// Mirror of own_label: what a viewer expects from its peer is the label a host uses for its own
// MAC, and the reverse.
std::string_view peer_label(PakeRole role) {
  return role == PakeRole::Viewer ? pake_text::HOST_CONFIRM_LABEL : pake_text::VIEWER_CONFIRM_LABEL;
}

}  // namespace

const std::array<std::uint8_t, 32>& pake_point_m() { return POINT_M; }
const std::array<std::uint8_t, 32>& pake_point_n() { return POINT_N; }

PakeSession::PakeSession(PakeSession&& other) noexcept
    : spake_(std::move(other.spake_)), key_(std::move(other.key_)), role_(other.role_), outbound_(other.outbound_) {
  // A moved-from optional still counts as holding a value. The reset makes pake_finish on the old
  // session return its error instead of running on emptied state.
  other.spake_.reset();
}

PakeSession& PakeSession::operator=(PakeSession&& other) noexcept {
  if (this != &other) {
    spake_ = std::move(other.spake_);
    key_ = std::move(other.key_);
    role_ = other.role_;
    outbound_ = other.outbound_;
    // Needed for the same reason as in the move constructor; the self-assignment test above keeps
    // it from discarding the session's own state.
    other.spake_.reset();
  }
  return *this;
}

// x is 64 bytes read little-endian and reduced modulo l; the blinded point is
// x*G + w*M for the viewer and x*G + w*N for the host.
bool PakeSession::init(PakeRole role, std::span<const std::uint8_t> pin_digits,
                       const std::array<std::uint8_t, 64>& wide) {
  role_ = role;
  SpakeState st;
  st.password = SecretBytes(pin_digits);
  st.password_scalar = password_scalar(pin_digits);
  st.secret = SecretBytes(crypto_core_ed25519_SCALARBYTES);
  crypto_core_ed25519_scalar_reduce(st.secret.data(), wide.data());
  Point x_g{};
  // Fails when x reduces to zero. spake_ has not been set at this point, so the caller can run
  // init again with other bytes.
  if (crypto_scalarmult_ed25519_base_noclamp(x_g.data(), st.secret.data()) != 0) return false;
  const Point& blind = role == PakeRole::Viewer ? POINT_M : POINT_N;
  Point w_blind{};
  if (!mul(st.password_scalar, blind, w_blind)) std::abort();  // blind is a group element
  if (crypto_core_ed25519_add(st.own_point.data(), x_g.data(), w_blind.data()) != 0) std::abort();
  // The message is one side byte followed by the 32-byte blinded point, 33 bytes in all. The side
  // byte lets pake_finish refuse a message from the same role.
  outbound_[0] = role == PakeRole::Viewer ? PAKE_SIDE_VIEWER : PAKE_SIDE_HOST;
  std::copy(st.own_point.begin(), st.own_point.end(), outbound_.begin() + 1);
  spake_ = std::move(st);
  return true;
}

PakeStart detail::pake_start_with_wide_secret(PakeRole role, std::span<const std::uint8_t> pin_digits,
                                              const std::array<std::uint8_t, 64>& wide) {
  detail::ensure_sodium();
  PakeSession session;
  // The given bytes would fail the same way on a second try, so there is no redraw as in
  // pake_start.
  if (!session.init(role, pin_digits, wide)) std::abort();
  PakeMessageBytes message = session.outbound_;
  return PakeStart{std::move(session), message};
}

PakeStart pake_start(PakeRole role, std::span<const std::uint8_t> pin_digits) {
  detail::ensure_sodium();
  PakeSession session;
  std::array<std::uint8_t, 64> wide{};
  // Repeats only if the random bytes reduce to a zero scalar, which init reports by returning
  // false.
  do {
    randombytes_buf(wide.data(), wide.size());
  } while (!session.init(role, pin_digits, wide));
  sodium_memzero(wide.data(), wide.size());
  PakeMessageBytes message = session.outbound_;
  return PakeStart{std::move(session), message};
}

PakeStart pake_start(PakeRole role, const Pin& pin) { return pake_start(role, pin.bytes()); }

// Completes the exchange and stores the session key. Success means that the peer's message was
// usable, not that the peer knew the PIN.
tl::expected<void, CryptoError> pake_finish(PakeSession& session, std::span<const std::uint8_t> peer_message) {
  if (!session.spake_) return tl::unexpected(pake_error("finish called twice"));
  // The state is taken out before the message is looked at, so a session allows one attempt: even
  // a message of the wrong length uses it up, and the next call reports "finish called twice".
  // This keeps one secret scalar from being tried against several peer messages.
  const PakeSession::SpakeState st = std::move(*session.spake_);
  session.spake_.reset();

  if (peer_message.size() != PAKE_MESSAGE_LENGTH) return tl::unexpected(pake_error("WrongLength"));
  const bool viewer = session.role_ == PakeRole::Viewer;
  const std::uint8_t expected_side = viewer ? PAKE_SIDE_HOST : PAKE_SIDE_VIEWER;
  if (peer_message[0] != expected_side) return tl::unexpected(pake_error("BadSide"));

  Point peer_point{};
  std::copy(peer_message.begin() + 1, peer_message.end(), peer_point.begin());
  // Refuses encodings that are not canonical, not on the curve or not in the prime-order subgroup,
  // before any arithmetic with the secret values.
  if (crypto_core_ed25519_is_valid_point(peer_point.data()) != 1) {
    return tl::unexpected(pake_error("CorruptMessage"));
  }

  // K = x * (P - w*N) on the viewer, x * (P - w*M) on the host.
  const Point& peer_blind = viewer ? POINT_N : POINT_M;
  Point w_blind{};
  Point unblinded{};
  Point k{};
  // With P = y*G + w*N the subtraction leaves y*G, so the viewer gets x*y*G, and the host reaches
  // the same point from its side. A peer point equal to the blinding itself leaves the neutral
  // element, which the last multiplication rejects. The order matters, as each call uses the
  // output of the one before.
  if (!mul(st.password_scalar, peer_blind, w_blind) ||
      crypto_core_ed25519_sub(unblinded.data(), peer_point.data(), w_blind.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(k.data(), st.secret.data(), unblinded.data()) != 0) {
    sodium_memzero(k.data(), k.size());
    return tl::unexpected(pake_error("CorruptMessage"));
  }

  // key = SHA-256(H(pw) | H(idA) | H(idB) | X_A | X_B | K); side A's values first.
  std::array<std::uint8_t, 192> input{};
  // Six 32-byte fields fill the 192 bytes at offsets 0, 32, 64, 96, 128 and 160. The PIN is hashed
  // first, so its length does not shift the later fields.
  sha256(st.password.span(), input.data());
  sha256(as_bytes(pake_text::VIEWER_IDENTITY), input.data() + 32);
  sha256(as_bytes(pake_text::HOST_IDENTITY), input.data() + 64);
  // Both ends must hash the points in the same order, so they are sorted by role and not by own
  // and peer.
  const Point& viewer_point = viewer ? st.own_point : peer_point;
  const Point& host_point = viewer ? peer_point : st.own_point;
  std::copy(viewer_point.begin(), viewer_point.end(), input.begin() + 96);
  std::copy(host_point.begin(), host_point.end(), input.begin() + 128);
  std::copy(k.begin(), k.end(), input.begin() + 160);
  // The key is stored after the last check, so none of the error returns above sets it.
  session.key_ = SecretBytes(PAKE_KEY_LENGTH);
  sha256(input, session.key_.data());
  sodium_memzero(input.data(), input.size());
  sodium_memzero(k.data(), k.size());
  return {};
}

// Joins the session id and the two messages, each message preceded by its length. The viewer's
// message comes first on both sides, so a host passes the peer's message before its own; swapped
// arguments give a different transcript and a failed confirmation.
std::vector<std::uint8_t> build_pake_transcript(std::span<const std::uint8_t, PAKE_SESSION_ID_LENGTH> session_id,
                                                std::span<const std::uint8_t> viewer_message,
                                                std::span<const std::uint8_t> host_message) {
  std::vector<std::uint8_t> out;
  out.reserve(session_id.size() + 8 + viewer_message.size() + host_message.size());
  out.insert(out.end(), session_id.begin(), session_id.end());
  put_u32_le(out, static_cast<std::uint32_t>(viewer_message.size()));
  out.insert(out.end(), viewer_message.begin(), viewer_message.end());
  put_u32_le(out, static_cast<std::uint32_t>(host_message.size()));
  out.insert(out.end(), host_message.begin(), host_message.end());
  return out;
}

std::vector<std::uint8_t> build_pake_transcript(const qk_proto::SessionId& session_id,
                                                std::span<const std::uint8_t> viewer_message,
                                                std::span<const std::uint8_t> host_message) {
  return build_pake_transcript(std::span<const std::uint8_t, PAKE_SESSION_ID_LENGTH>(session_id.bytes), viewer_message,
                               host_message);
}

tl::expected<PakeMac, CryptoError> pake_confirmation_mac(const PakeSession& session,
                                                         std::span<const std::uint8_t> channel_binding,
                                                         std::span<const std::uint8_t> transcript) {
  // Before pake_finish has succeeded there is no key to compute a MAC with. The session is not
  // changed here, so the same inputs give the same MAC again.
  if (!session.has_key()) return tl::unexpected(pake_error("confirm before finish"));
  return confirmation_mac(session.key_, own_label(session.role_), channel_binding, transcript);
}

tl::expected<void, CryptoError> verify_peer_confirmation(const PakeSession& session,
                                                         std::span<const std::uint8_t> received_mac,
                                                         std::span<const std::uint8_t> channel_binding,
                                                         std::span<const std::uint8_t> transcript) {
  if (!session.has_key()) return tl::unexpected(pake_error("verify before finish"));
  // Recomputes what the peer should have sent, using the peer's label with this side's key,
  // binding and transcript. A different PIN, channel or message on the other end shows up here as
  // a mismatch.
  const PakeMac expected = confirmation_mac(session.key_, peer_label(session.role_), channel_binding, transcript);
  // Only a 32-byte input is compared; sodium_memcmp folds all byte pairs before deciding.
  if (received_mac.size() != PAKE_MAC_LENGTH ||
      sodium_memcmp(received_mac.data(), expected.data(), PAKE_MAC_LENGTH) != 0) {
    return tl::unexpected(pake_error("confirmation MAC mismatch"));
  }
  return {};
}

}  // namespace qk_crypto
