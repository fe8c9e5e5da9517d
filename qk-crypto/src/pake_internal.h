#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "qk_crypto/pake.h"

namespace qk_crypto::detail {

// pake_start with the 64 bytes that are reduced into the secret scalar given instead of
// drawn (exposed for known-answer tests).
PakeStart pake_start_with_wide_secret(PakeRole role, std::span<const std::uint8_t> pin_digits,
                                      const std::array<std::uint8_t, 64>& wide_secret);

}  // namespace qk_crypto::detail
