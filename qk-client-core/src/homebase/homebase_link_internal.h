// Helpers shared by the homebase link's source files.
#pragma once

#include <string>

#include <asio/ip/udp.hpp>

namespace qk_client_core {

// The usual text form of a socket address: "a.b.c.d:port", "[v6]:port".
std::string socket_address_text(const asio::ip::udp::endpoint& address);

// The candidate text reported for a local socket address: the unspecified
// address is replaced by 127.0.0.1, the port kept.
std::string reported_candidate_address(asio::ip::udp::endpoint local);

}  // namespace qk_client_core
