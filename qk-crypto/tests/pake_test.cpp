/*
 * Exercises the SPAKE2-style PIN exchange from start to confirmation. Each side starts with a role
 * and a PIN, sends a 33-byte message, finishes with the peer's message, and then proves the shared
 * key with a MAC over a channel binding and a transcript of both messages. The tests cover the two
 * fixed points, a full recomputation with libsodium primitives, hostile or malformed peer input,
 * and the one-shot rule of finish. Helpers build predictable session ids, bindings and ready-made
 * exchanges, and turn results into text for comparison.
 */
#include "qk_crypto/pake.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "gnutls_util.h"
#include "pake_internal.h"
#include "test_util.h"

namespace qk_crypto {
namespace {

using test::bytes_of;
using test::from_hex;
using test::to_hex;

std::string pake_text_of(const tl::expected<void, CryptoError>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

// Takes results that carry a value, which is dropped, so that these and the void results compare
// against the same strings.
template <class T>
std::string pake_text_of(const tl::expected<T, CryptoError>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

// Consecutive bytes from seed upward, wrapping at 256: session_id(0xA0) is a0 to af. Different
// seeds give different ids.
std::array<std::uint8_t, 16> session_id(std::uint8_t seed) {
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

// Like session_id but starting at seed * 7, so binding(1) runs from 07 to 26 (hex) and binding(2)
// starts at 0e.
std::array<std::uint8_t, 32> binding(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return b;
}

// Both sides of one exchange up to the point where the confirmations are made.
struct Exchange {
  PakeStart viewer;
  PakeStart host;
  std::vector<std::uint8_t> transcript;
};

// Swaps the messages between the sides and finishes both. Both finishes are expected to succeed
// even when the PINs differ, since a wrong PIN still yields a well-formed point; the mismatch
// shows up later, in the confirmation MACs.
Exchange run_exchange(std::string_view viewer_pin, std::string_view host_pin,
                      const std::array<std::uint8_t, 16>& sid = session_id(1)) {
  Exchange ex{pake_start(PakeRole::Viewer, bytes_of(viewer_pin)), pake_start(PakeRole::Host, bytes_of(host_pin)), {}};
  EXPECT_TRUE(pake_finish(ex.host.session, ex.viewer.message));
  EXPECT_TRUE(pake_finish(ex.viewer.session, ex.host.message));
  // The viewer's message goes first whichever side builds the transcript. Both sides must feed
  // identical bytes to the MAC, so one copy serves for both here.
  ex.transcript = build_pake_transcript(sid, ex.viewer.message, ex.host.message);
  return ex;
}

TEST(PakePoints, AreHashedFromTheirLabelsAndLieInThePrimeOrderSubgroup) {
  // sodium_init returns 0 the first time and 1 if the library is already set up, so anything from
  // 0 up is success and the order of the tests does not matter.
  ASSERT_GE(sodium_init(), 0);
  struct Case {
    const char* label;
    const std::array<std::uint8_t, 32>& point;
  };
  // l, the order of the prime-order subgroup, little-endian.
  const auto l = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // The low byte goes from 0xed to 0xec with no borrow, so the other 31 bytes stay right.
  auto l_minus_1 = l;
  l_minus_1[0] -= 1;
  // The neutral element has y = 1, which in little-endian form is a byte 01 followed by 31 zeros.
  std::array<std::uint8_t, 32> identity{1};
  for (const Case& c :
       {Case{"quelmark spake2 ed25519 M", pake_point_m()}, Case{"quelmark spake2 ed25519 N", pake_point_n()}}) {
    SCOPED_TRACE(c.label);
    std::array<std::uint8_t, 64> h{};
    // strlen leaves the terminating zero out of the hash.
    crypto_hash_sha512(h.data(), reinterpret_cast<const unsigned char*>(c.label), std::strlen(c.label));
    std::array<std::uint8_t, 32> derived{};
    // from_uniform reads 32 bytes, so just the first half of the 64-byte SHA-512 output determines
    // the point.
    ASSERT_EQ(crypto_core_ed25519_from_uniform(derived.data(), h.data()), 0);
    EXPECT_EQ(derived, c.point);

    // A canonical point of the main subgroup and not of small order.
    EXPECT_EQ(crypto_core_ed25519_is_valid_point(c.point.data()), 1);
    EXPECT_NE(c.point, identity);
    // l * P is the neutral element (libsodium reports that product as a failure), and
    // (l - 1) * P + P is the neutral element, so the order divides l, a prime.
    std::array<std::uint8_t, 32> out{};
    EXPECT_NE(crypto_scalarmult_ed25519_noclamp(out.data(), l.data(), c.point.data()), 0);
    EXPECT_EQ(out, identity);
    std::array<std::uint8_t, 32> minus{};
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(minus.data(), l_minus_1.data(), c.point.data()), 0);
    std::array<std::uint8_t, 32> sum{};
    ASSERT_EQ(crypto_core_ed25519_add(sum.data(), minus.data(), c.point.data()), 0);
    EXPECT_EQ(sum, identity);
  }
  EXPECT_NE(pake_point_m(), pake_point_n());
}

TEST(PakeTexts, HaveTheirFixedLengths) {
  // These texts go into the key hash and the MACs as raw bytes, so a stray terminator or a changed
  // letter would make a peer with the old text derive other values. The MAC labels have no length
  // in front of them, as expected_mac shows further down.
  EXPECT_EQ(pake_text::VIEWER_IDENTITY.size(), 14u);
  EXPECT_EQ(pake_text::HOST_IDENTITY.size(), 12u);
  EXPECT_EQ(pake_text::VIEWER_CONFIRM_LABEL.size(), 16u);
  EXPECT_EQ(pake_text::HOST_CONFIRM_LABEL.size(), 14u);
}

TEST(PakeHkdf, MatchesRfc5869EmptySaltVector) {
  // RFC 5869 test case 3: zero-length salt and info.
  const std::vector<std::uint8_t> ikm(22, 0x0b);
  // 42 bytes is more than one SHA-256 block of 32, so the vector also covers the step that chains
  // a second block and cuts it to 10 bytes.
  std::vector<std::uint8_t> okm(42);
  ASSERT_TRUE(detail::hkdf_sha256({}, ikm, {}, okm));
  EXPECT_EQ(to_hex(okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(PakeStart, MessagesCarryTheSideByteAndAValidPoint) {
  const auto viewer = pake_start(PakeRole::Viewer, bytes_of("12345678"));
  const auto host = pake_start(PakeRole::Host, bytes_of("12345678"));
  // The first byte names the sender, 0x41 for the viewer and 0x42 for the host. The point follows
  // it, which is why the validity checks below read from data() + 1.
  EXPECT_EQ(viewer.message[0], 0x41);
  EXPECT_EQ(host.message[0], 0x42);
  EXPECT_EQ(viewer.message, viewer.session.outbound_message());
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(viewer.message.data() + 1), 1);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(host.message.data() + 1), 1);
  // The secret scalar is fresh for each start.
  const auto again = pake_start(PakeRole::Viewer, bytes_of("12345678"));
  EXPECT_NE(again.message, viewer.message);
}

TEST(PakeExchange, SamePinGivesMutuallyAcceptedConfirmations) {
  auto ex = run_exchange("01234567", "01234567");
  const auto cb = binding(1);
  const auto viewer_mac = pake_confirmation_mac(ex.viewer.session, cb, ex.transcript);
  ASSERT_TRUE(viewer_mac);
  // The host checks first, and only then makes its own confirmation.
  ASSERT_TRUE(verify_peer_confirmation(ex.host.session, *viewer_mac, cb, ex.transcript));
  const auto host_mac = pake_confirmation_mac(ex.host.session, cb, ex.transcript);
  ASSERT_TRUE(host_mac);
  EXPECT_TRUE(verify_peer_confirmation(ex.viewer.session, *host_mac, cb, ex.transcript));
  // The labels differ, so the two MACs differ for the same key, binding and transcript.
  EXPECT_NE(*viewer_mac, *host_mac);
  // A side does not accept its own MAC back.
  EXPECT_EQ(pake_text_of(verify_peer_confirmation(ex.viewer.session, *viewer_mac, cb, ex.transcript)),
            "pake error: confirmation MAC mismatch");
}

// With different PINs the two sides remove different masks from each other's point and end up with
// different keys. The host sees this as a plain MAC mismatch, the same text as for a malformed
// MAC.
TEST(PakeExchange, OneDigitOffFailsTheHostsVerification) {
  auto ex = run_exchange("01234567", "01234568");
  const auto cb = binding(1);
  const auto viewer_mac = pake_confirmation_mac(ex.viewer.session, cb, ex.transcript);
  ASSERT_TRUE(viewer_mac);
  EXPECT_EQ(pake_text_of(verify_peer_confirmation(ex.host.session, *viewer_mac, cb, ex.transcript)),
            "pake error: confirmation MAC mismatch");
}

// All three checks run on the same host session: a failed check does not use it up, so the
// unchanged input still verifies at the end.
TEST(PakeExchange, BindingAndSessionIdChangesAreRejected) {
  auto ex = run_exchange("55555555", "55555555");
  const auto viewer_mac = pake_confirmation_mac(ex.viewer.session, binding(1), ex.transcript);
  ASSERT_TRUE(viewer_mac);
  // Another TLS session (channel binding) on the host's side.
  EXPECT_FALSE(verify_peer_confirmation(ex.host.session, *viewer_mac, binding(2), ex.transcript));
  // Another session id in the host's transcript.
  const auto other = build_pake_transcript(session_id(9), ex.viewer.message, ex.host.message);
  EXPECT_FALSE(verify_peer_confirmation(ex.host.session, *viewer_mac, binding(1), other));
  // Unchanged, it verifies.
  EXPECT_TRUE(verify_peer_confirmation(ex.host.session, *viewer_mac, binding(1), ex.transcript));
}

TEST(PakeExchange, MalformedMacsAreRejectedWithTheMismatchText) {
  auto ex = run_exchange("24681357", "24681357");
  const auto cb = binding(3);
  auto mac = *pake_confirmation_mac(ex.viewer.session, cb, ex.transcript);
  std::vector<std::uint8_t> v(mac.begin(), mac.end());
  // Wrong lengths and a wrong value must give the same error text, so the message does not tell a
  // caller which one it was.
  const std::vector<std::vector<std::uint8_t>> bad = {
      std::vector<std::uint8_t>(v.begin(), v.end() - 1),  // 31 bytes
      [&] {
        auto w = v;
        w.push_back(0);
        return w;
      }(),  // 33 bytes
      [&] {
        auto w = v;
        // The flipped bit sits in the middle, so a comparison that looked at just the first or
        // last bytes would miss it.
        w[17] ^= 0x08;
        return w;
      }(),  // one flipped bit
      {},
  };
  for (const auto& m : bad) {
    EXPECT_EQ(pake_text_of(verify_peer_confirmation(ex.host.session, m, cb, ex.transcript)),
              "pake error: confirmation MAC mismatch");
  }
  EXPECT_TRUE(verify_peer_confirmation(ex.host.session, v, cb, ex.transcript));
}

// The move carries the secret over to the new session and leaves the source marked finished.
// Without that mark, the emptied source could be run through finish as if it still held a scalar.
TEST(PakeSession, MovedFromSessionIsFinishedWithoutKey) {
  auto start = pake_start(PakeRole::Viewer, bytes_of("12345678"));
  PakeSession moved = std::move(start.session);
  EXPECT_FALSE(moved.finished());
  EXPECT_TRUE(start.session.finished());  // NOLINT(bugprone-use-after-move)
  const auto host = pake_start(PakeRole::Host, bytes_of("12345678"));
  EXPECT_EQ(pake_text_of(pake_finish(start.session, host.message)),  // NOLINT(bugprone-use-after-move)
            "pake error: finish called twice");
  // The destination must still hold the start state, or finishing against a fresh host message
  // would fail.
  EXPECT_TRUE(pake_finish(moved, host.message));
}

TEST(PakeTranscript, LayoutIsSessionIdThenLittleEndianLengthPrefixedMessages) {
  const auto sid = session_id(0xA0);
  const auto viewer = pake_start(PakeRole::Viewer, bytes_of("11112222"));
  const auto host = pake_start(PakeRole::Host, bytes_of("11112222"));
  const auto t = build_pake_transcript(sid, viewer.message, host.message);
  // 16 bytes of session id, then twice a 4-byte length and a 33-byte message: 16 + 4 + 33 + 4 + 33
  // = 90. So the lengths sit at 16 and 53 and the messages at 20 and 57, and 33 is 21 00 00 00 in
  // little-endian hex.
  ASSERT_EQ(t.size(), 90u);
  EXPECT_TRUE(std::equal(sid.begin(), sid.end(), t.begin()));
  EXPECT_EQ(to_hex(std::span(t).subspan(16, 4)), "21000000");
  EXPECT_TRUE(std::equal(viewer.message.begin(), viewer.message.end(), t.begin() + 20));
  EXPECT_EQ(to_hex(std::span(t).subspan(53, 4)), "21000000");
  EXPECT_TRUE(std::equal(host.message.begin(), host.message.end(), t.begin() + 57));
  qk_proto::SessionId typed{sid};
  // The overload for the typed session id must give the same bytes as the raw array.
  EXPECT_EQ(build_pake_transcript(typed, viewer.message, host.message), t);
}

// An independent computation of the exchange from its definition: w from HKDF read
// big-endian, X = x*G + w*M, Y = y*G + w*N, K = x*(Y - w*N) = y*(X - w*M), the key as the
// SHA-256 of H(pw) | H(idA) | H(idB) | X | Y | K, and each MAC over the label, the
// big-endian length and bytes of the binding, the big-endian length and bytes of the
// transcript.
TEST(PakeExchange, MatchesAnIndependentComputationOfTheDefinition) {
  const auto pin = bytes_of("31415926");
  // Fixed 64-byte secrets replace the random ones so that x and y are known here. The casts keep
  // the values in a byte: wide_y starts at 255 and its last entry, 255 - 315 = -60, becomes 196.
  std::array<std::uint8_t, 64> wide_x{}, wide_y{};
  for (std::size_t i = 0; i < 64; ++i) {
    wide_x[i] = static_cast<std::uint8_t>(3 * i + 1);
    wide_y[i] = static_cast<std::uint8_t>(255 - 5 * i);
  }
  auto viewer = detail::pake_start_with_wide_secret(PakeRole::Viewer, pin, wide_x);
  auto host = detail::pake_start_with_wide_secret(PakeRole::Host, pin, wide_y);

  // w
  std::vector<std::uint8_t> okm(48);
  ASSERT_TRUE(detail::hkdf_sha256({}, pin, bytes_of("SPAKE2 pw"), okm));
  std::array<std::uint8_t, 64> wide_w{};
  // The 48 HKDF bytes are a big-endian number, while libsodium reads scalars in little-endian
  // order. Reversing them puts the lowest byte first, and the upper 16 bytes of wide_w stay zero,
  // which leaves the value unchanged.
  std::reverse_copy(okm.begin(), okm.end(), wide_w.begin());
  std::array<std::uint8_t, 32> w{}, x{}, y{};
  // Reduces a 64-byte number modulo the group order. X, Y and the shared point depend on these
  // reduced scalars.
  crypto_core_ed25519_scalar_reduce(w.data(), wide_w.data());
  crypto_core_ed25519_scalar_reduce(x.data(), wide_x.data());
  crypto_core_ed25519_scalar_reduce(y.data(), wide_y.data());

  using P = std::array<std::uint8_t, 32>;
  // The helpers use EXPECT rather than ASSERT because a fatal GoogleTest assertion returns without
  // a value, which a lambda that returns a point cannot do.
  auto add = [](const P& a, const P& b) {
    P r{};
    EXPECT_EQ(crypto_core_ed25519_add(r.data(), a.data(), b.data()), 0);
    return r;
  };
  auto sub = [](const P& a, const P& b) {
    P r{};
    EXPECT_EQ(crypto_core_ed25519_sub(r.data(), a.data(), b.data()), 0);
    return r;
  };
  // The noclamp variants multiply by the scalar as given. Clamping would change its bits, and the
  // equations for X, Y and K would no longer hold.
  auto mul = [](const std::array<std::uint8_t, 32>& k, const P& a) {
    P r{};
    EXPECT_EQ(crypto_scalarmult_ed25519_noclamp(r.data(), k.data(), a.data()), 0);
    return r;
  };
  auto base = [](const std::array<std::uint8_t, 32>& k) {
    P r{};
    EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(r.data(), k.data()), 0);
    return r;
  };

  const P X = add(base(x), mul(w, pake_point_m()));
  const P Y = add(base(y), mul(w, pake_point_n()));
  EXPECT_EQ(viewer.message[0], 0x41);
  EXPECT_TRUE(std::equal(X.begin(), X.end(), viewer.message.begin() + 1));
  EXPECT_EQ(host.message[0], 0x42);
  EXPECT_TRUE(std::equal(Y.begin(), Y.end(), host.message.begin() + 1));
  // Taking w*N off Y leaves y*G, and taking w*M off X leaves x*G, so both sides arrive at x*y*G.
  // This works only if both used the same w, and so the same PIN.
  const P K = mul(x, sub(Y, mul(w, pake_point_n())));
  EXPECT_EQ(K, mul(y, sub(X, mul(w, pake_point_m()))));

  std::vector<std::uint8_t> key_input;
  // Hashing the PIN and the two identities first gives them a fixed 32 bytes, so their lengths
  // cannot shift the fields that follow. The full key input is six fields of 32 bytes, 192 in
  // total.
  auto append_hash = [&](std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> h{};
    crypto_hash_sha256(h.data(), data.data(), data.size());
    key_input.insert(key_input.end(), h.begin(), h.end());
  };
  append_hash(pin);
  append_hash(bytes_of("qk-reri-viewer"));
  append_hash(bytes_of("qk-reri-host"));
  // X stays ahead of Y for both roles. Ordering them as own message and peer message instead would
  // give the two sides different keys.
  key_input.insert(key_input.end(), X.begin(), X.end());
  key_input.insert(key_input.end(), Y.begin(), Y.end());
  key_input.insert(key_input.end(), K.begin(), K.end());
  std::array<std::uint8_t, 32> key{};
  crypto_hash_sha256(key.data(), key_input.data(), key_input.size());

  ASSERT_TRUE(pake_finish(viewer.session, host.message));
  ASSERT_TRUE(pake_finish(host.session, viewer.message));
  const auto sid = session_id(0x10);
  const auto cb = binding(4);
  const auto transcript = build_pake_transcript(sid, viewer.message, host.message);

  // The lengths here are big-endian, unlike the little-endian ones inside the transcript: 0x20 is
  // the 32-byte binding and 90 the transcript. For the viewer label the MAC input is 16 + 4 + 32 +
  // 4 + 90 = 146 bytes, for the host label 144.
  auto expected_mac = [&](std::string_view label) {
    std::vector<std::uint8_t> in(label.begin(), label.end());
    in.insert(in.end(), {0x00, 0x00, 0x00, 0x20});
    in.insert(in.end(), cb.begin(), cb.end());
    in.insert(in.end(), {0x00, 0x00, 0x00, 90});
    in.insert(in.end(), transcript.begin(), transcript.end());
    std::array<std::uint8_t, 32> mac{};
    crypto_auth_hmacsha256(mac.data(), in.data(), in.size(), key.data());
    return mac;
  };
  EXPECT_EQ(*pake_confirmation_mac(viewer.session, cb, transcript), expected_mac("qk-mac/v1/viewer"));
  EXPECT_EQ(*pake_confirmation_mac(host.session, cb, transcript), expected_mac("qk-mac/v1/host"));
}

// role is the receiving side, message what its peer supposedly sent, and text the expected result,
// with "ok" for success.
struct FinishCase {
  PakeRole role;
  std::vector<std::uint8_t> message;
  const char* text;
};

TEST(PakeFinish, RefusesMalformedPeerMessages) {
  // Genuine messages for both directions. The altered rows start from them and the last two rows
  // send them unchanged, so those refusals come from the alteration and not from the base message.
  const auto host_msg = pake_start(PakeRole::Host, bytes_of("12345678")).message;
  const auto viewer_msg = pake_start(PakeRole::Viewer, bytes_of("12345678")).message;
  std::vector<std::uint8_t> h(host_msg.begin(), host_msg.end());
  std::vector<std::uint8_t> v(viewer_msg.begin(), viewer_msg.end());
  // A point encoding with no square root for x (not on the curve).
  std::vector<std::uint8_t> off_curve = {0x42};
  const auto bad_point = from_hex("71eca71c193346443c3d7c0b8511288e37b45114a3d8fda645fd661646b11977");
  off_curve.insert(off_curve.end(), bad_point.begin(), bad_point.end());
  // This encodes the neutral element: canonical and on the curve, but of small order. Accepting it
  // would let a peer send a point that carries no secret of its own.
  std::vector<std::uint8_t> identity(33, 0);
  identity[0] = 0x42;
  identity[1] = 1;

  const std::vector<FinishCase> cases = {
      {PakeRole::Viewer, std::vector<std::uint8_t>(h.begin(), h.end() - 1), "pake error: WrongLength"},
      {PakeRole::Viewer,
       [&] {
         auto w = h;
         w.push_back(0);
         return w;
       }(),
       "pake error: WrongLength"},
      {PakeRole::Viewer, {}, "pake error: WrongLength"},
      {PakeRole::Viewer, v, "pake error: BadSide"},  // 0x41 sent to the viewer
      {PakeRole::Host, h, "pake error: BadSide"},
      {PakeRole::Viewer, off_curve, "pake error: CorruptMessage"},
      {PakeRole::Viewer, identity, "pake error: CorruptMessage"},
      {PakeRole::Viewer, h, "ok"},
      {PakeRole::Host, v, "ok"},
  };
  for (const auto& c : cases) {
    // A new session for each row, because a finish call uses its session up even when it fails.
    auto start = pake_start(c.role, bytes_of("12345678"));
    EXPECT_EQ(pake_text_of(pake_finish(start.session, c.message)), c.text) << to_hex(c.message);
  }
}

// Adds the host's side byte, so the result is meant for a viewer; a host would refuse it as
// BadSide before its point mattered.
std::vector<std::uint8_t> host_message_with(std::span<const std::uint8_t> point) {
  std::vector<std::uint8_t> m = {PAKE_SIDE_HOST};
  m.insert(m.end(), point.begin(), point.end());
  return m;
}

TEST(PakeFinish, RefusesSmallOrderNonCanonicalAndTorsionPoints) {
  ASSERT_GE(sodium_init(), 0);
  // Points of order 2, 4 and 8 (and the identity's non-canonical sign-bit form).
  const char* small_order[] = {
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
      "0100000000000000000000000000000000000000000000000000000000000080",  // identity, x sign set
  };
  std::vector<std::vector<std::uint8_t>> refused;
  for (const char* hex : small_order) refused.push_back(host_message_with(from_hex(hex)));

  // A curve point whose y is below 19 written as y + p (non-canonical; the same point).
  // Adding it to a valid point succeeds exactly when it decodes to a point on the curve.
  const auto honest = pake_start(PakeRole::Host, bytes_of("12345678")).message;
  bool found_noncanonical = false;
  // y = 0 and y = 1 are left out because those encodings have small order and would be refused for
  // that reason. The loop stops at the first y that lies on the curve.
  for (std::uint8_t y = 2; y < 19 && !found_noncanonical; ++y) {
    std::array<std::uint8_t, 32> canonical{};
    canonical[0] = y;
    std::array<std::uint8_t, 32> sum{};
    if (crypto_core_ed25519_add(sum.data(), canonical.data(), honest.data() + 1) != 0) continue;
    std::array<std::uint8_t, 32> plus_p{};
    // Builds y + p in little-endian form. p is ed, thirty bytes of ff, then 7f, so y is added to
    // the lowest byte; with y at most 18, 0xed + 18 = 0xff and nothing carries. The 0x7f leaves
    // the sign bit clear, as in the canonical form.
    plus_p.fill(0xff);
    plus_p[31] = 0x7f;
    plus_p[0] = static_cast<std::uint8_t>(0xed + y);  // p = 2^255 - 19 ends in ...ffed
    refused.push_back(host_message_with(plus_p));
    found_noncanonical = true;
  }
  // Without this check, a loop that found no such y would quietly drop the non-canonical case from
  // the list.
  ASSERT_TRUE(found_noncanonical);

  // An honest host point plus a point of order 8: on the curve, outside the prime-order group.
  std::array<std::uint8_t, 32> with_torsion{};
  const auto eight = from_hex(small_order[3]);
  // The sum lies on the curve and is not of small order, so checks for those two properties let it
  // through; what rules it out is the test for membership in the prime-order group.
  ASSERT_EQ(crypto_core_ed25519_add(with_torsion.data(), honest.data() + 1, eight.data()), 0);
  refused.push_back(host_message_with(with_torsion));

  for (const auto& m : refused) {
    auto viewer = pake_start(PakeRole::Viewer, bytes_of("12345678"));
    EXPECT_EQ(pake_text_of(pake_finish(viewer.session, m)), "pake error: CorruptMessage") << to_hex(m);
  }
  auto viewer = pake_start(PakeRole::Viewer, bytes_of("12345678"));
  // The control case: the honest point that the altered ones were built from is accepted.
  EXPECT_EQ(pake_text_of(pake_finish(viewer.session, std::vector<std::uint8_t>(honest.begin(), honest.end()))), "ok");
}

TEST(PakeFinish, SecondCallFailsWhateverTheFirstResult) {
  const auto host_msg = pake_start(PakeRole::Host, bytes_of("12345678")).message;
  const auto cb = binding(1);
  // The content does not matter here, since these checks are about the session's state and no peer
  // has to agree on the transcript.
  const std::vector<std::uint8_t> transcript(90, 0);

  auto ok = pake_start(PakeRole::Viewer, bytes_of("12345678"));
  // Before finish there is no key, so making and checking a MAC both fail, with separate texts
  // that say which step came too early.
  EXPECT_EQ(pake_text_of(pake_confirmation_mac(ok.session, cb, transcript)), "pake error: confirm before finish");
  EXPECT_EQ(pake_text_of(verify_peer_confirmation(ok.session, std::vector<std::uint8_t>(32), cb, transcript)),
            "pake error: verify before finish");
  ASSERT_TRUE(pake_finish(ok.session, host_msg));
  EXPECT_TRUE(ok.session.has_key());
  EXPECT_EQ(pake_text_of(pake_finish(ok.session, host_msg)), "pake error: finish called twice");
  // The key of the first, successful call stays usable.
  EXPECT_TRUE(pake_confirmation_mac(ok.session, cb, transcript));

  auto failed = pake_start(PakeRole::Viewer, bytes_of("12345678"));
  // Even a length error, found before any point is used, closes the session. The genuine message
  // sent afterwards is refused, so a caller must begin again with pake_start and cannot retry.
  EXPECT_EQ(pake_text_of(pake_finish(failed.session, std::vector<std::uint8_t>(5))), "pake error: WrongLength");
  EXPECT_TRUE(failed.session.finished());
  // finished() and has_key() differ after a failure. MAC calls depend on the key, which is why
  // they still report that finish has not taken place.
  EXPECT_FALSE(failed.session.has_key());
  EXPECT_EQ(pake_text_of(pake_finish(failed.session, host_msg)), "pake error: finish called twice");
  EXPECT_EQ(pake_text_of(pake_confirmation_mac(failed.session, cb, transcript)), "pake error: confirm before finish");
  EXPECT_EQ(pake_text_of(verify_peer_confirmation(failed.session, std::vector<std::uint8_t>(32), cb, transcript)),
            "pake error: verify before finish");
}

}  // namespace
}  // namespace qk_crypto
