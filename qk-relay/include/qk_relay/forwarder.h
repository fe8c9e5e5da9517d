#pragma once

// Pairing a UDP socket with the relay named in a rendezvous offer. Each side announces itself
// to the relay from the very socket that will carry its QUIC traffic, presenting the session's
// relay token, and waits for the relay's acknowledgement; afterwards the relay forwards the
// datagrams of the two paired sockets to each other.

#include <qk_relay/error.h>

#include <qk_runtime/clock.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <tl/expected.hpp>

namespace qk_relay {

// The 8 bytes in front of the token in a hello.
inline constexpr std::string_view RELAY_HELLO_TAG = "QKRLYHI1";
// The relay's whole acknowledgement.
inline constexpr std::string_view RELAY_ACK = "QKRLYOK1";
// How many hellos are sent at most, and how long each waits for an answer.
inline constexpr int PAIRING_TRIES = 5;
inline constexpr std::chrono::milliseconds PAIRING_TRY_TIMEOUT{400};
// Receive buffer of the exchange; larger datagrams are cut and so never match the answer.
inline constexpr std::size_t PAIRING_RECV_BUFFER = 64;

// The hello datagram: the tag followed by the token bytes exactly as given.
std::vector<std::uint8_t> build_relay_hello(std::span<const std::uint8_t> token);

// Announces `socket` to the relay at `relay` with `token` and waits for the acknowledgement:
// at most PAIRING_TRIES hellos, each followed by a wait of at most PAIRING_TRY_TIMEOUT. Only a
// datagram of exactly RELAY_ACK from the relay's address and port counts; any other datagram
// ends that try at once. Returns PairingTimeout after the last try, Io when sending or
// receiving fails.
//
// Borrows the socket (bound, open) and is its only user until it completes; the socket stays
// open and bound either way. The socket and the clock must outlive the returned awaitable; the
// token is copied at the call. Runs on the socket's executor, which must be single-threaded.
// Time is taken from `clock` (the real process clock in the overload without one).
asio::awaitable<tl::expected<void, RelayError>> pair_with_relay(asio::ip::udp::socket& socket,
                                                                asio::ip::udp::endpoint relay,
                                                                std::span<const std::uint8_t> token,
                                                                qk_runtime::Clock& clock);

asio::awaitable<tl::expected<void, RelayError>> pair_with_relay(asio::ip::udp::socket& socket,
                                                                asio::ip::udp::endpoint relay,
                                                                std::span<const std::uint8_t> token);

}  // namespace qk_relay
