#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <qk_proto/ids.h>
#include <tl/expected.hpp>

#include "qk_crypto/error.h"
#include "qk_crypto/pin.h"
#include "qk_crypto/secret_bytes.h"

namespace qk_crypto {

// The viewer is side A, the host side B.
enum class PakeRole : std::uint8_t { Viewer = 0, Host = 1 };

inline constexpr std::size_t PAKE_MESSAGE_LENGTH = 33;
inline constexpr std::size_t PAKE_KEY_LENGTH = 32;
inline constexpr std::size_t PAKE_MAC_LENGTH = 32;
inline constexpr std::size_t CHANNEL_BINDING_LENGTH = 32;
inline constexpr std::size_t PAKE_SESSION_ID_LENGTH = 16;
inline constexpr std::uint8_t PAKE_SIDE_VIEWER = 0x41;  // 'A'
inline constexpr std::uint8_t PAKE_SIDE_HOST = 0x42;    // 'B'

using PakeMac = std::array<std::uint8_t, PAKE_MAC_LENGTH>;
using PakeMessageBytes = std::array<std::uint8_t, PAKE_MESSAGE_LENGTH>;

// Fixed texts both desks use.
namespace pake_text {
inline constexpr std::string_view VIEWER_IDENTITY = "qk-reri-viewer";         // 14 bytes
inline constexpr std::string_view HOST_IDENTITY = "qk-reri-host";             // 12 bytes
inline constexpr std::string_view VIEWER_CONFIRM_LABEL = "qk-mac/v1/viewer";  // 16 bytes
inline constexpr std::string_view HOST_CONFIRM_LABEL = "qk-mac/v1/host";      // 14 bytes
}  // namespace pake_text

struct PakeStart;
namespace detail {
PakeStart pake_start_with_wide_secret(PakeRole role, std::span<const std::uint8_t> pin_digits,
                                      const std::array<std::uint8_t, 64>& wide);
}  // namespace detail

// One side's state of the PIN key exchange (SPAKE2 over the Ed25519 group). Owned by the
// task that sets the session up; not shared between threads. Secrets in it are wiped
// when it is dropped.
class PakeSession {
 public:
  // A moved-from session counts as finished and has no key.
  PakeSession(PakeSession&& other) noexcept;
  PakeSession& operator=(PakeSession&& other) noexcept;
  PakeSession(const PakeSession&) = delete;
  PakeSession& operator=(const PakeSession&) = delete;
  ~PakeSession() = default;

  PakeRole role() const noexcept { return role_; }
  // The message this side sends (side byte and blinded point).
  const PakeMessageBytes& outbound_message() const noexcept { return outbound_; }
  // True once pake_finish has been called, whatever its result.
  bool finished() const noexcept { return !spake_.has_value(); }
  // True once pake_finish has succeeded.
  bool has_key() const noexcept { return !key_.empty(); }

 private:
  struct SpakeState {
    SecretBytes password;         // the eight PIN digits
    SecretBytes secret;           // x, 32 bytes, reduced mod l
    SecretBytes password_scalar;  // w, 32 bytes, reduced mod l
    std::array<std::uint8_t, 32> own_point{};
  };

  PakeSession() = default;
  // Sets the session up for `role` with the secret scalar reduced from `wide`; false when
  // that scalar is zero.
  bool init(PakeRole role, std::span<const std::uint8_t> pin_digits, const std::array<std::uint8_t, 64>& wide);

  std::optional<SpakeState> spake_;
  SecretBytes key_;
  PakeRole role_ = PakeRole::Viewer;
  PakeMessageBytes outbound_{};

  friend PakeStart pake_start(PakeRole role, std::span<const std::uint8_t> pin_digits);
  friend PakeStart detail::pake_start_with_wide_secret(PakeRole role, std::span<const std::uint8_t> pin_digits,
                                                       const std::array<std::uint8_t, 64>& wide);
  friend tl::expected<void, CryptoError> pake_finish(PakeSession& session, std::span<const std::uint8_t> peer_message);
  friend tl::expected<PakeMac, CryptoError> pake_confirmation_mac(const PakeSession& session,
                                                                  std::span<const std::uint8_t> channel_binding,
                                                                  std::span<const std::uint8_t> transcript);
  friend tl::expected<void, CryptoError> verify_peer_confirmation(const PakeSession& session,
                                                                  std::span<const std::uint8_t> received_mac,
                                                                  std::span<const std::uint8_t> channel_binding,
                                                                  std::span<const std::uint8_t> transcript);
};

struct PakeStart {
  PakeSession session;
  PakeMessageBytes message;  // to send as the PakeMessage data
};

// Starts the exchange with the eight ASCII digits of the PIN (never the display form).
PakeStart pake_start(PakeRole role, std::span<const std::uint8_t> pin_digits);
PakeStart pake_start(PakeRole role, const Pin& pin);

// Takes the peer's message and derives the shared key. Callable once per session; a later
// call fails with "finish called twice" whatever the first call's result. Failures:
// CryptoError::Pake "finish called twice", "WrongLength", "BadSide", "CorruptMessage".
// A different PIN on the other side is not detected here.
tl::expected<void, CryptoError> pake_finish(PakeSession& session, std::span<const std::uint8_t> peer_message);

// Session id (16 bytes), then each message behind its u32 little-endian length; the
// viewer's message always comes first.
std::vector<std::uint8_t> build_pake_transcript(std::span<const std::uint8_t, PAKE_SESSION_ID_LENGTH> session_id,
                                                std::span<const std::uint8_t> viewer_message,
                                                std::span<const std::uint8_t> host_message);
std::vector<std::uint8_t> build_pake_transcript(const qk_proto::SessionId& session_id,
                                                std::span<const std::uint8_t> viewer_message,
                                                std::span<const std::uint8_t> host_message);

// This side's confirmation: HMAC-SHA256 under the shared key over the own label, the
// channel binding and the transcript, each of the last two behind a u32 big-endian length.
// Fails with "confirm before finish" before a successful pake_finish.
tl::expected<PakeMac, CryptoError> pake_confirmation_mac(const PakeSession& session,
                                                         std::span<const std::uint8_t> channel_binding,
                                                         std::span<const std::uint8_t> transcript);

// Checks the other side's confirmation in constant time. Fails with "verify before
// finish" before a successful pake_finish, and with "confirmation MAC mismatch" for a MAC
// of any length but 32 or any differing byte.
tl::expected<void, CryptoError> verify_peer_confirmation(const PakeSession& session,
                                                         std::span<const std::uint8_t> received_mac,
                                                         std::span<const std::uint8_t> channel_binding,
                                                         std::span<const std::uint8_t> transcript);

// The blinding points of side A (M) and side B (N), compressed Ed25519 encodings.
const std::array<std::uint8_t, 32>& pake_point_m();
const std::array<std::uint8_t, 32>& pake_point_n();

}  // namespace qk_crypto
