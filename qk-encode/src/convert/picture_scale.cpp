/*
 * Resizes RGBA or I420 pictures with bilinear interpolation and writes four-byte pixels in either
 * channel order, the fourth byte 255. The two sizes are first turned into tables of neighbours and
 * weights; each output row is then made by blending two source rows and sampling columns from the
 * result, while equal sizes only need their channels reordered. A kernel handles whole groups and
 * returns how far it got, and the scalar version finishes the row. Tables and row buffers live in
 * the PictureScaler and are rewritten as it works, so two calls on one object must not overlap.
 */
#include "qk_encode/picture_scale.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "convert/convert_kernels.h"

namespace qk_encode {
namespace convert_detail {

// Rounds to nearest with weights that add up to 256, so weight 0 returns `a` unchanged and the
// largest sum, 255 * 256 + 128, still shifts down to 255. With a = 10, b = 20 and weight 64 the
// sum is 1920 + 1280 + 128 = 3328, which gives 13.
std::size_t blend_rows_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t bytes,
                              std::uint32_t weight) {
  const std::uint32_t keep = 256 - weight;
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>((a[i] * keep + b[i] * weight + 128) >> 8);
  return bytes;
}

std::size_t sample_row_scalar(const std::uint8_t* row, const SampleColumns& columns, std::uint8_t* out, std::size_t n,
                              bool bgrx) {
  for (std::size_t x = 0; x < n; ++x, out += 4) {
    // Both neighbours are read even when the right one's weight is 0, so the row must hold one
    // pixel beyond its last.
    const std::uint8_t* p = row + static_cast<std::size_t>(columns.left[x]) * 4;
    // The table has eight 16-bit weights per output pixel, four copies for the left neighbour and
    // then four for the right; one of each is enough here.
    const std::uint32_t keep = columns.weights[x * 8], take = columns.weights[x * 8 + 4];
    std::uint8_t c[3];
    for (int k = 0; k < 3; ++k) c[k] = static_cast<std::uint8_t>((p[k] * keep + p[4 + k] * take + 128) >> 8);
    out[0] = bgrx ? c[2] : c[0];
    out[1] = c[1];
    out[2] = bgrx ? c[0] : c[2];
    out[3] = 255;
  }
  return n;
}

std::size_t reorder_row_scalar(const std::uint8_t* rgba, std::uint8_t* out, std::size_t n, bool bgrx) {
  for (std::size_t x = 0; x < n; ++x, rgba += 4, out += 4) {
    out[0] = bgrx ? rgba[2] : rgba[0];
    out[1] = rgba[1];
    out[2] = bgrx ? rgba[0] : rgba[2];
    out[3] = 255;
  }
  return n;
}

}  // namespace convert_detail

namespace {

using namespace convert_detail;

// Orders the kernels' non-temporal stores before whatever hands the picture on.
struct FenceOnExit {
  ~FenceOnExit() { _mm_sfence(); }
};

// The scalar function is returned after the switch, so a value the cases do not list still gets a
// working kernel.
BlendRows blend_kernel(ConvertKernel k) {
  switch (k) {
    case ConvertKernel::Avx2:
      return blend_rows_avx2;
    case ConvertKernel::Sse2:
      return blend_rows_sse2;
    case ConvertKernel::Scalar:
      break;
  }
  return blend_rows_scalar;
}

SampleRow sample_kernel(ConvertKernel k) {
  switch (k) {
    case ConvertKernel::Avx2:
      return sample_row_avx2;
    case ConvertKernel::Sse2:
      return sample_row_sse2;
    case ConvertKernel::Scalar:
      break;
  }
  return sample_row_scalar;
}

ReorderRow reorder_kernel(ConvertKernel k) {
  switch (k) {
    case ConvertKernel::Avx2:
      return reorder_row_avx2;
    case ConvertKernel::Sse2:
      return reorder_row_sse2;
    case ConvertKernel::Scalar:
      break;
  }
  return reorder_row_scalar;
}

// Each of `dh` output rows from the unscaled source row `row_of(y)` gives.
template <class RowOf>
void reorder_rows(ConvertKernel k, RowOf row_of, std::uint8_t* dst, std::size_t dst_stride, std::uint32_t dw,
                  std::uint32_t dh, bool bgrx) {
  const ReorderRow reorder = reorder_kernel(k);
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::uint8_t* in = row_of(y);
    std::uint8_t* out = dst + y * dst_stride;
    // The kernel reports how many pixels it wrote and the scalar loop goes on from there: 13
    // pixels with the SSE2 kernel are 12 and then 1.
    const std::size_t done = reorder(in, out, dw, bgrx);
    reorder_row_scalar(in + done * 4, out + done * 4, dw - done, bgrx);
  }
}

// Two source rows blended into `into`, which holds one pixel more: the last one's neighbour,
// read with weight 0 only.
void blend_into(BlendRows blend, const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* into,
                std::size_t row_bytes, std::uint32_t weight) {
  // The count may be 0, as from the AVX2 kernel for a weight above 255; the scalar call then does
  // the whole row.
  const std::size_t blended = blend(upper, lower, into, row_bytes, weight);
  blend_rows_scalar(upper + blended, lower + blended, into + blended, row_bytes - blended, weight);
  // Needs at least one pixel in the row, which scale ensures by turning away a zero width.
  std::memcpy(into + row_bytes, into + row_bytes - 4, 4);
}

void sample_into(SampleRow sample, const std::uint8_t* row, const SampleColumns& columns, std::uint8_t* out,
                 std::uint32_t dw, bool bgrx) {
  const std::size_t done = sample(row, columns, out, dw, bgrx);
  sample_row_scalar(row, columns.from(done), out + done * 4, dw - done, bgrx);
}

// Where the centre of output pixel `i` of `dst` falls among `src` source pixels: the source
// pixel at or before it and the next one's weight (0..256). Kept inside the picture, so the
// next pixel is read only with weight 0 at the last one.
void sample_point(std::uint32_t i, std::uint32_t src, std::uint32_t dst, std::uint32_t& index, std::uint32_t& weight) {
  // In 1/65536 of a pixel: (i + 0.5) * src / dst, less half a pixel below. Shrinking 4 to 2,
  // output 0 lands at 0.5, so index 0 and weight 128. Growing 2 to 4, output 1 lands at 0.25 with
  // weight 64, while outputs 0 and 3 fall outside and are clamped to pixels 0 and 1 with weight 0.
  const std::int64_t centre =
      (2 * static_cast<std::int64_t>(i) + 1) * src * 65536 / (2 * static_cast<std::int64_t>(dst));
  const std::int64_t p = std::clamp<std::int64_t>(centre - 32768, 0, (static_cast<std::int64_t>(src) - 1) * 65536);
  index = static_cast<std::uint32_t>(p >> 16);
  weight = static_cast<std::uint32_t>(((p & 0xffff) + 128) >> 8);
  // A fraction of 65408 or more rounds up to 256, which is the next pixel at weight 0. The index
  // stays in range because the clamped maximum has no fraction. Weights therefore end at 255,
  // which the byte-sized mix table relies on.
  if (weight == 256) {
    ++index;
    weight = 0;
  }
}

}  // namespace

// The result points into the vectors, so it has to be taken after prepare and not used once a
// later prepare has resized them.
convert_detail::SampleColumns PictureScaler::sample_columns() const {
  return {left_.data(), reinterpret_cast<const std::uint16_t*>(weights_.data()), near_.data(), picks_.data(),
          mix_.data()};
}

template <class V>
void PictureScaler::fit(V& v, std::size_t n) {
  // Checked before the resize, so that only a request beyond the present capacity counts as an
  // allocation.
  if (v.capacity() < n) ++allocations_;
  v.resize(n);
}

void PictureScaler::prepare(std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh, PixelOrder order) {
  // The tables depend on these five values alone, so a run of pictures with the same geometry
  // builds them once.
  if (sw == src_width_ && sh == src_height_ && dw == dst_width_ && dh == dst_height_ && order == order_) return;
  src_width_ = sw, src_height_ = sh, dst_width_ = dw, dst_height_ = dh, order_ = order;
  fit(left_, dw);
  fit(weights_, dw);
  for (std::uint32_t x = 0; x < dw; ++x) {
    std::uint32_t f = 0;
    sample_point(x, sw, dw, left_[x], f);
    for (int k = 0; k < 4; ++k) {
      weights_[x].w[k] = static_cast<std::uint16_t>(256 - f);
      weights_[x].w[4 + k] = static_cast<std::uint16_t>(f);
    }
  }
  // The AVX2 kernel's groups of eight columns.
  const std::size_t groups = dw / 8;
  fit(near_, groups);
  fit(picks_, groups * 64);
  fit(mix_, groups * 64);
  // Columns in the order of the kernel's 16-bit lanes: the pairs 0-1 and 4-5, then 2-3 and 6-7.
  static constexpr int ORDER[8] = {0, 1, 4, 5, 2, 3, 6, 7};
  // The source channel of each channel made.
  static constexpr int BGRX[3] = {2, 1, 0}, RGBX[3] = {0, 1, 2};
  const int* channel = order == PixelOrder::Bgrx ? BGRX : RGBX;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint32_t* l = left_.data() + g * 8;
    bool near = true;
    // The group can use 16-byte windows if, in each pair of columns, the neighbours lie within
    // four pixels of the first left pixel, and that window ends inside the row plus its one extra
    // pixel. Left pixels 5 and 7 fit, needing 5 to 8; 5 and 8 do not, as pixel 9 is needed.
    for (int c = 0; c < 8; c += 2)
      near = near && l[c + 1] + 1 - l[c] < 4 && std::size_t{l[c]} + 4 <= std::size_t{sw} + 1;
    near_[g] = near ? 1 : 0;
    for (int i = 0; i < 8; ++i) {
      const int c = ORDER[i];
      const std::uint32_t f = weights_[g * 8 + c].w[4];
      // Byte distance from the start of the pair's window. In a near group it is at most 8, so the
      // highest pick is 8 + 2 + 4 = 14, inside the 16 bytes. Other groups get 0, since the kernel
      // does not read their picks.
      const std::uint32_t offset = near ? (l[c] - l[c & ~1]) * 4 : 0;
      std::uint8_t* pick = picks_.data() + g * 64 + i * 8;
      std::uint8_t* mix = mix_.data() + g * 64 + i * 8;
      for (int k = 0; k < 4; ++k) {
        // An index of 0x80 makes the byte shuffle write zero, which the kernel's two xors turn
        // into 255 for the fourth channel.
        pick[2 * k] = k < 3 ? static_cast<std::uint8_t>(offset + channel[k]) : 0x80;
        // A left weight of 256 would not fit a byte. For f == 0 the left pixel is picked twice
        // instead, at 128 each, which adds up to the same 256.
        pick[2 * k + 1] = k < 3 ? static_cast<std::uint8_t>(offset + channel[k] + (f == 0 ? 0 : 4)) : 0x80;
        mix[2 * k] = static_cast<std::uint8_t>(f == 0 ? 128 : 256 - f);
        mix[2 * k + 1] = static_cast<std::uint8_t>(f == 0 ? 128 : f);
      }
    }
  }
  fit(top_, dh);
  fit(fy_, dh);
  for (std::uint32_t y = 0; y < dh; ++y) sample_point(y, sh, dh, top_[y], fy_[y]);
  fit(row_, (static_cast<std::size_t>(sw) + 1) * 4);
}

// Converts one source row, starting at the even column x0, into a slot and records its number so
// that a later lookup can find it. The returned pointer holds this row until the same slot is
// filled again.
std::uint8_t* PictureScaler::convert_row(const I420View& src, std::uint32_t row, std::uint32_t x0,
                                         std::uint32_t columns, std::size_t slot, ConvertKernel kernel) {
  std::uint8_t* out = converted_[slot].data();
  converted_row_[slot] = row;
  // What convert_i420_to_rgba leaves unconverted stays 0 here too: the last row of an odd
  // height, and the last column of an odd width.
  std::size_t pairs = 0;
  if (row + 1 < src.height || src.height % 2 == 0) {
    // An odd count rounds up and writes one pixel past `columns`, into the spare place overwritten
    // below; the second bound keeps to the picture's whole pairs. Width 5 from column 0 gives
    // min(3, 2) = 2 pairs, and column 4 is zeroed.
    pairs = std::min<std::size_t>((columns + 1) / 2, src.width / 2 - x0 / 2);
    const std::uint8_t* y = src.y + std::size_t{row} * src.y_stride + x0;
    const std::uint8_t* u = src.u + std::size_t{row / 2} * src.uv_stride + x0 / 2;
    const std::uint8_t* v = src.v + std::size_t{row / 2} * src.uv_stride + x0 / 2;
    const std::size_t done = i420_to_rgba_kernel(kernel)(y, u, v, out, pairs);
    i420_to_rgba_pairs_scalar(y + done * 2, u + done, v + done, out + done * 8, pairs - done);
  }
  if (pairs * 2 < columns) std::memset(out + pairs * 8, 0, (columns - pairs * 2) * 4);
  // The pixel after the last, read with weight 0 only.
  std::memcpy(out + std::size_t{columns} * 4, out + std::size_t{columns} * 4 - 4, 4);
  return out;
}

void PictureScaler::scale(const RgbaView& src, std::uint8_t* dst, std::size_t dst_stride, std::uint32_t dw,
                          std::uint32_t dh, PixelOrder order) {
  scale(src, dst, dst_stride, dw, dh, order, convert_kernel());
}

void PictureScaler::scale(const RgbaView& src, std::uint8_t* dst, std::size_t dst_stride, std::uint32_t dw,
                          std::uint32_t dh, PixelOrder order, ConvertKernel kernel) {
  const std::uint32_t sw = src.width, sh = src.height;
  // Arguments that cannot be used leave the destination untouched, and the caller gets no sign of
  // it.
  if (src.pixels == nullptr || dst == nullptr || sw == 0 || sh == 0 || dw == 0 || dh == 0) return;
  if (src.stride < std::size_t{sw} * 4 || dst_stride < std::size_t{dw} * 4) return;
  const ConvertKernel k = usable_kernel(kernel);
  const bool bgrx = order == PixelOrder::Bgrx;
  // Declared ahead of both paths, so the early return for equal sizes fences as well.
  FenceOnExit fence;

  if (sw == dw && sh == dh) {
    reorder_rows(
        k, [&](std::uint32_t y) { return src.pixels + y * src.stride; }, dst, dst_stride, dw, dh, bgrx);
    return;
  }

  prepare(sw, sh, dw, dh, order);
  const BlendRows blend = blend_kernel(k);
  const SampleRow sample = sample_kernel(k);
  const std::size_t row_bytes = std::size_t{sw} * 4;
  const SampleColumns columns = sample_columns();
  std::uint8_t* row = row_.data();
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::uint8_t* upper = src.pixels + top_[y] * src.stride;
    // At weight 0 the same row is passed twice, so the row after the picture's last is not read.
    const std::uint8_t* lower = fy_[y] == 0 ? upper : upper + src.stride;
    // Done even at weight 0, because the sampler needs a pixel after the last and the caller's row
    // need not have one.
    blend_into(blend, upper, lower, row, row_bytes, fy_[y]);
    sample_into(sample, row, columns, dst + y * dst_stride, dw, bgrx);
  }
}

void PictureScaler::scale(const I420View& src, const PictureRect& crop, std::uint8_t* dst, std::size_t dst_stride,
                          std::uint32_t dw, std::uint32_t dh, PixelOrder order) {
  scale(src, crop, dst, dst_stride, dw, dh, order, convert_kernel());
}

void PictureScaler::scale(const I420View& src, const PictureRect& crop, std::uint8_t* dst, std::size_t dst_stride,
                          std::uint32_t dw, std::uint32_t dh, PixelOrder order, ConvertKernel kernel) {
  const std::uint32_t sw = crop.width, sh = crop.height;
  if (src.y == nullptr || src.u == nullptr || src.v == nullptr || dst == nullptr) return;
  if (sw == 0 || sh == 0 || dw == 0 || dh == 0 || dst_stride < std::size_t{dw} * 4) return;
  // Comparing with the remaining width and height avoids a sum such as crop.x + sw, which could
  // wrap around.
  if (crop.x > src.width || sw > src.width - crop.x || crop.y > src.height || sh > src.height - crop.y) return;
  if (src.y_stride < src.width || src.uv_stride < src.width / 2) return;
  const ConvertKernel k = usable_kernel(kernel);
  const bool bgrx = order == PixelOrder::Bgrx;
  FenceOnExit fence;

  // Rows are converted from the even column at or before the rectangle's first, so that each
  // pixel pair shares its chroma as in the whole picture.
  const std::uint32_t x0 = crop.x & ~1u;
  // With crop.x = 5, x0 is 4, lead is 4 bytes and span is sw + 1.
  const std::size_t lead = (crop.x - x0) * 4;
  const std::uint32_t span = crop.x + sw - x0;
  for (auto& converted : converted_) fit(converted, (std::size_t{span} + 1) * 4);
  // Forgets the rows of the previous picture. No real row matches UINT32_MAX, as row numbers are
  // below a 32-bit height.
  converted_row_[0] = converted_row_[1] = UINT32_MAX;

  // Slot 0 is refilled for each row here, which works because reorder_rows finishes with one row
  // before asking for the next.
  if (sw == dw && sh == dh) {
    reorder_rows(
        k, [&](std::uint32_t y) { return convert_row(src, crop.y + y, x0, span, 0, k) + lead; }, dst, dst_stride, dw,
        dh, bgrx);
    return;
  }

  prepare(sw, sh, dw, dh, order);
  const BlendRows blend = blend_kernel(k);
  const SampleRow sample = sample_kernel(k);
  const std::size_t row_bytes = std::size_t{sw} * 4;
  const SampleColumns columns = sample_columns();
  // A row already converted, else converted into the slot that does not hold `keep`.
  auto source_row = [&](std::uint32_t row, std::uint32_t keep) {
    for (std::size_t s = 0; s < 2; ++s) {
      if (converted_row_[s] == row) return converted_[s].data();
    }
    return convert_row(src, row, x0, span, converted_row_[0] == keep ? 1 : 0, k);
  };
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::uint32_t top = crop.y + top_[y];
    // Asking for the upper row spares top + 1 if it is held, and asking for the lower one spares
    // top, so `upper` stays valid. With tops 0 and then 1, rows 0 and 1 fill both slots; next, row
    // 1 is found again and row 2 replaces row 0.
    const std::uint8_t* row = source_row(top, top + 1) + lead;
    // At weight 0 the converted row is sampled directly, since convert_row has already put the
    // extra pixel after it.
    if (fy_[y] != 0) {
      const std::uint8_t* upper = row;
      const std::uint8_t* lower = source_row(top + 1, top) + lead;
      blend_into(blend, upper, lower, row_.data(), row_bytes, fy_[y]);
      row = row_.data();
    }
    sample_into(sample, row, columns, dst + y * dst_stride, dw, bgrx);
  }
}

}  // namespace qk_encode
