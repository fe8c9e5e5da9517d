#pragma once

#include <cstdint>
#include <string>

namespace qk_transport::detail {

// DEBUG "peer chain rejected" {error}, target qk_transport::verify.
void log_chain_rejected(const std::string& error);
// WARN "peer presented a valid certificate for the WRONG reri id" {got, expected}.
void log_wrong_reri(std::uint64_t got, std::uint64_t expected);

}  // namespace qk_transport::detail
