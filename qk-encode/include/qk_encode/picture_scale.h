#pragma once
// A decoded picture (or a rectangle of it), RGBA or the decoder's own I420 planes, made ready
// for the window that shows it: put into the byte order the window's renderer takes and brought
// to the size it is drawn at, in one pass over the pixels.
//
// Scaling is bilinear in 8-bit fixed point. The centre of output pixel x lies at source column
// (x + 0.5) * source width / output width - 0.5 (the same for rows), kept inside the picture;
// the two source rows around it are blended with a weight of 0..256 and the result rounded to
// bytes, then the two pixels of that row around the column likewise:
//   row = (upper * (256 - fy) + lower * fy + 128) >> 8,   out = (left * (256 - fx) + right * fx + 128) >> 8.
// Equal sizes copy every pixel unchanged, only reordered. The SSE2 and AVX2 kernels give
// exactly the bytes of the scalar one; the colour conversions' kernel choice (convert.h)
// chooses here too.
//
// From I420 the result is byte for byte that of converting the whole picture to RGBA
// (convert_i420_to_rgba) and scaling the rectangle of it, without the RGBA picture: each source
// row is converted when an output row first needs it, into a row of scratch that the next
// output rows read while it is still in the cache.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qk_encode/convert.h"

namespace qk_encode {

namespace convert_detail {
struct SampleColumns;
}  // namespace convert_detail

// Byte order of the pixels made, the fourth byte always 255: B, G, R, X is what a raster
// window paints (a 32-bit 0xffRRGGBB on a little-endian machine), R, G, B, X what a GPU
// texture of bytes in that order takes.
enum class PixelOrder : std::uint8_t { Bgrx, Rgbx };

// Borrowed RGBA pixels: width x height, rows `stride` bytes apart (at least width * 4).
struct RgbaView {
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A rectangle of a picture, in its pixels.
struct PictureRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Keeps the sampling tables of one pair of sizes and its rows of scratch between calls, so a
// stream of pictures of one size allocates nothing after the first. One thread at a time.
class PictureScaler {
 public:
  // Fills `dst` (dst_width x dst_height pixels in `order`, rows `dst_stride` bytes apart, at
  // least dst_width * 4) from `src`. Does nothing when either picture is empty.
  void scale(const RgbaView& src, std::uint8_t* dst, std::size_t dst_stride, std::uint32_t dst_width,
             std::uint32_t dst_height, PixelOrder order);
  // The same with the given kernel (lowered to what the processor supports).
  void scale(const RgbaView& src, std::uint8_t* dst, std::size_t dst_stride, std::uint32_t dst_width,
             std::uint32_t dst_height, PixelOrder order, ConvertKernel kernel);

  // Fills `dst` from the `crop` rectangle of an I420 picture (which must lie inside it); the
  // planes' strides are at least width and width / 2. Does nothing when either is empty.
  void scale(const I420View& src, const PictureRect& crop, std::uint8_t* dst, std::size_t dst_stride,
             std::uint32_t dst_width, std::uint32_t dst_height, PixelOrder order);
  void scale(const I420View& src, const PictureRect& crop, std::uint8_t* dst, std::size_t dst_stride,
             std::uint32_t dst_width, std::uint32_t dst_height, PixelOrder order, ConvertKernel kernel);

  // How often the tables or the scratch rows had to grow: for tests of the steady state.
  std::size_t allocations() const { return allocations_; }

 private:
  struct alignas(16) Weights {
    std::uint16_t w[8];
  };
  void prepare(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t dst_width, std::uint32_t dst_height,
               PixelOrder order);
  template <class V>
  void fit(V& v, std::size_t n);
  convert_detail::SampleColumns sample_columns() const;
  // Source row `row` of `src` as RGBA from column `x0` (even) on, `columns` pixels and a copy of
  // the last after them, into converted row slot `slot`, which then holds that row.
  std::uint8_t* convert_row(const I420View& src, std::uint32_t row, std::uint32_t x0, std::uint32_t columns,
                            std::size_t slot, ConvertKernel kernel);

  std::uint32_t src_width_ = 0, src_height_ = 0, dst_width_ = 0, dst_height_ = 0;
  PixelOrder order_ = PixelOrder::Bgrx;
  std::vector<std::uint32_t> left_;  // per output column: its left source pixel
  std::vector<Weights> weights_;     // per output column: (256 - fx) x 4, fx x 4
  // Per group of eight output columns (see SampleColumns): one, 64 and 64, the picks for `order_`.
  std::vector<std::uint8_t> near_;
  std::vector<std::uint8_t> picks_;
  std::vector<std::uint8_t> mix_;
  std::vector<std::uint32_t> top_;  // per output row: its upper source row
  std::vector<std::uint32_t> fy_;   // per output row: the lower row's weight, 0..256
  std::vector<std::uint8_t> row_;   // one blended source row and one pixel more
  // Two source rows converted from I420, and which rows of the picture they hold.
  std::vector<std::uint8_t> converted_[2];
  std::uint32_t converted_row_[2] = {};
  std::size_t allocations_ = 0;
};

}  // namespace qk_encode
