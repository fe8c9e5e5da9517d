#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qk_runtime {

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;

// The text with every ill-formed sequence (each maximal subpart of one) replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace qk_runtime
