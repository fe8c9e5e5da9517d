#pragma once

#include <cstdint>
#include <functional>

#include "qk_crypto/pin.h"

namespace qk_crypto::detail {

// Draws are rejected at and above this bound: 4 * 10^8 is the largest multiple of 10^8
// that fits in 32 bits, so the accepted values map evenly onto the 10^8 PINs.
inline constexpr std::uint32_t PIN_DRAW_BOUND = 400'000'000;

// Builds a PIN from 32-bit draws by rejection sampling (exposed for tests).
Pin pin_from_draws(const std::function<std::uint32_t()>& draw);

}  // namespace qk_crypto::detail
