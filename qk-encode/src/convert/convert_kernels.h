#pragma once

#include <cstddef>
#include <cstdint>

// Row kernels of the colour conversions. Each handles a leading run of whole column pairs and
// returns how many pairs it converted; the caller converts the rest with the scalar formulas,
// so every kernel gives exactly the scalar result.
namespace qk_encode::convert_detail {

// Two BGRA rows (top, bottom) to two luma rows and one row each of U and V.
using BgraToI420Pairs = std::size_t (*)(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                                        std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v, std::size_t pairs);
// One luma row with its chroma rows to one RGBA row.
using I420ToRgbaPairs = std::size_t (*)(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                                        std::uint8_t* rgba, std::size_t pairs);

std::size_t bgra_to_i420_pairs_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                                      std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v, std::size_t pairs);
std::size_t bgra_to_i420_pairs_sse2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                                    std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v, std::size_t pairs);
std::size_t bgra_to_i420_pairs_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                                    std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v, std::size_t pairs);

std::size_t i420_to_rgba_pairs_scalar(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                                      std::uint8_t* rgba, std::size_t pairs);
std::size_t i420_to_rgba_pairs_sse2(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                                    std::uint8_t* rgba, std::size_t pairs);
std::size_t i420_to_rgba_pairs_avx2(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                                    std::uint8_t* rgba, std::size_t pairs);

}  // namespace qk_encode::convert_detail
