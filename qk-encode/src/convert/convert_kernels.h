#pragma once

#include <cstddef>
#include <cstdint>

#include "qk_encode/convert.h"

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

// The kernel asked for, lowered to what the processor supports.
ConvertKernel usable_kernel(ConvertKernel wanted);
// The I420 to RGBA row kernel of a (usable) kernel choice.
I420ToRgbaPairs i420_to_rgba_kernel(ConvertKernel kernel);

// The picture scaler's rows (picture_scale.h). Each handles a leading run and returns how much
// it did; the scalar form does the rest.

// out[i] = (a[i] * (256 - weight) + b[i] * weight + 128) >> 8 for `bytes` bytes; weight 0..256.
using BlendRows = std::size_t (*)(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t bytes,
                                  std::uint32_t weight);
// The column tables of one pair of widths, as the sample kernels read them.
struct SampleColumns {
  const std::uint32_t* left = nullptr;     // per output column: its left source pixel
  const std::uint16_t* weights = nullptr;  // per output column: 256 - f four times, then f four times
  // Per group of eight output columns (the AVX2 kernel's), whose pairs of columns 0-1, 2-3, 4-5
  // and 6-7 each read four pixels from the pair's first left pixel on: whether they all do and
  // those lie inside the row; the byte shuffles that take, for each column and each channel of
  // the picture made (in its byte order), its left and its right pixel's byte side by side out
  // of those four, for the columns 0, 1, 4 and 5, then 2, 3, 6 and 7 (64 bytes), the fourth
  // channel none (0x80); and the weights of those bytes in the same places, 256 - f and f, or
  // 128 and 128 where f is 0 (the right byte is then the left one) (64 bytes).
  const std::uint8_t* near = nullptr;
  const std::uint8_t* picks = nullptr;
  const std::uint8_t* mix = nullptr;

  // The tables from output column x on, without the groups (for the scalar rest).
  SampleColumns from(std::size_t x) const { return {left + x, weights + x * 8, nullptr, nullptr, nullptr}; }
};

// `n` pixels from one RGBA row: pixel x blends the row's pixels left[x] and left[x] + 1 (the row
// holds one pixel after its last, read with f 0 only) by the weights of column x, each channel
// (p * (256 - f) + q * f + 128) >> 8, written B, G, R, 255 (bgrx) or R, G, B, 255.
using SampleRow = std::size_t (*)(const std::uint8_t* row, const SampleColumns& columns, std::uint8_t* out,
                                  std::size_t n, bool bgrx);
// `n` RGBA pixels, unscaled, to B, G, R, 255 (bgrx) or R, G, B, 255.
//
// The fast sample and reorder kernels write an output row that starts on their vector size
// with non-temporal stores; whoever calls them fences (_mm_sfence) before the picture is handed on.
using ReorderRow = std::size_t (*)(const std::uint8_t* rgba, std::uint8_t* out, std::size_t n, bool bgrx);

std::size_t blend_rows_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t bytes,
                              std::uint32_t weight);
std::size_t blend_rows_sse2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t bytes,
                            std::uint32_t weight);
std::size_t blend_rows_avx2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t bytes,
                            std::uint32_t weight);

std::size_t sample_row_scalar(const std::uint8_t* row, const SampleColumns& columns, std::uint8_t* out, std::size_t n,
                              bool bgrx);
std::size_t sample_row_sse2(const std::uint8_t* row, const SampleColumns& columns, std::uint8_t* out, std::size_t n,
                            bool bgrx);
std::size_t sample_row_avx2(const std::uint8_t* row, const SampleColumns& columns, std::uint8_t* out, std::size_t n,
                            bool bgrx);

std::size_t reorder_row_scalar(const std::uint8_t* rgba, std::uint8_t* out, std::size_t n, bool bgrx);
std::size_t reorder_row_sse2(const std::uint8_t* rgba, std::uint8_t* out, std::size_t n, bool bgrx);
std::size_t reorder_row_avx2(const std::uint8_t* rgba, std::uint8_t* out, std::size_t n, bool bgrx);

}  // namespace qk_encode::convert_detail
