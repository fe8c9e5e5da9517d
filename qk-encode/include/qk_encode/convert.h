#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qk_encode {

// Which implementation converts: the scalar formulas, or SSE2 or AVX2 code giving exactly the
// same bytes. The fastest one the processor supports is chosen at start.
enum class ConvertKernel : std::uint8_t { Scalar, Sse2, Avx2 };

ConvertKernel convert_kernel();
// Chooses the kernel of later conversions (lowered to what the processor supports) and returns
// the one in use; for comparisons in tests and benchmarks.
ConvertKernel set_convert_kernel(ConvertKernel kernel);
// "scalar", "SSE2" or "AVX2".
const char* to_string(ConvertKernel kernel);

// BGRA to planar I420 with integer BT.601 limited-range arithmetic. width and height are even;
// `bgra` holds width * 4 * height bytes, `y` width * height, `u` and `v` width * height / 4 each
// (rows without padding). Luma per pixel, chroma from the rounded average of each 2x2 block.
void bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> y, std::span<std::uint8_t> u, std::span<std::uint8_t> v);
// The same with the given kernel (lowered to what the processor supports).
void bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> y, std::span<std::uint8_t> u, std::span<std::uint8_t> v,
                  ConvertKernel kernel);
// The same bytes from the top-left width x height of B,G,R,X pixels whose rows lie `stride`
// bytes apart (at least width * 4; the fourth byte is not looked at), into `i420`: the Y plane,
// then U, then V, back to back (width * height * 3 / 2 bytes). Fits qk_capture::I420Converter,
// so a capture source can convert straight from its own image.
void bgrx_to_i420(const std::uint8_t* bgrx, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> i420);
void bgrx_to_i420(const std::uint8_t* bgrx, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> i420, ConvertKernel kernel);

// Borrowed planes of one decoded I420 picture.
struct I420View {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::uint32_t y_stride = 0;
  std::uint32_t uv_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Planar YUV 4:2:0 (BT.601 limited range) to RGBA (full range, alpha 255) in 8-bit fixed point.
// Returns width * height * 4 bytes; with an odd width or height the last column or row stays 0.
std::vector<std::uint8_t> convert_i420_to_rgba(const I420View& picture);
// The same into `rgba`, which must hold width * height * 4 bytes; every byte is written, so a
// reused buffer needs no clearing.
void convert_i420_to_rgba(const I420View& picture, std::span<std::uint8_t> rgba);
void convert_i420_to_rgba(const I420View& picture, std::span<std::uint8_t> rgba, ConvertKernel kernel);

}  // namespace qk_encode
