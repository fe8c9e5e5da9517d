#include "qk_encode/picture_scale.h"

#include <algorithm>
#include <cstring>

#include "convert/convert_kernels.h"

namespace qk_encode {
namespace convert_detail {

std::size_t blend_rows_scalar(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t bytes,
                              std::uint32_t weight) {
  const std::uint32_t keep = 256 - weight;
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>((a[i] * keep + b[i] * weight + 128) >> 8);
  return bytes;
}

std::size_t sample_row_scalar(const std::uint8_t* row, const std::uint32_t* left, const std::uint16_t* weights,
                              std::uint8_t* out, std::size_t n, bool bgrx) {
  for (std::size_t x = 0; x < n; ++x, out += 4) {
    const std::uint8_t* p = row + static_cast<std::size_t>(left[x]) * 4;
    const std::uint32_t keep = weights[x * 8], take = weights[x * 8 + 4];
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

// Where the centre of output pixel `i` of `dst` falls among `src` source pixels: the source
// pixel at or before it and the next one's weight (0..256). Kept inside the picture, so the
// next pixel is read only with weight 0 at the last one.
void sample_point(std::uint32_t i, std::uint32_t src, std::uint32_t dst, std::uint32_t& index, std::uint32_t& weight) {
  const std::int64_t centre =
      (2 * static_cast<std::int64_t>(i) + 1) * src * 65536 / (2 * static_cast<std::int64_t>(dst));
  const std::int64_t p = std::clamp<std::int64_t>(centre - 32768, 0, (static_cast<std::int64_t>(src) - 1) * 65536);
  index = static_cast<std::uint32_t>(p >> 16);
  weight = static_cast<std::uint32_t>(((p & 0xffff) + 128) >> 8);
  if (weight == 256) {
    ++index;
    weight = 0;
  }
}

}  // namespace

template <class V>
void PictureScaler::fit(V& v, std::size_t n) {
  if (v.capacity() < n) ++allocations_;
  v.resize(n);
}

void PictureScaler::prepare(std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh) {
  if (sw == src_width_ && sh == src_height_ && dw == dst_width_ && dh == dst_height_) return;
  src_width_ = sw, src_height_ = sh, dst_width_ = dw, dst_height_ = dh;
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
  fit(top_, dh);
  fit(fy_, dh);
  for (std::uint32_t y = 0; y < dh; ++y) sample_point(y, sh, dh, top_[y], fy_[y]);
  fit(row_, (static_cast<std::size_t>(sw) + 1) * 4);
}

void PictureScaler::scale(const RgbaView& src, std::uint8_t* dst, std::size_t dst_stride, std::uint32_t dw,
                          std::uint32_t dh, PixelOrder order) {
  scale(src, dst, dst_stride, dw, dh, order, convert_kernel());
}

void PictureScaler::scale(const RgbaView& src, std::uint8_t* dst, std::size_t dst_stride, std::uint32_t dw,
                          std::uint32_t dh, PixelOrder order, ConvertKernel kernel) {
  const std::uint32_t sw = src.width, sh = src.height;
  if (src.pixels == nullptr || dst == nullptr || sw == 0 || sh == 0 || dw == 0 || dh == 0) return;
  if (src.stride < std::size_t{sw} * 4 || dst_stride < std::size_t{dw} * 4) return;
  const ConvertKernel k = usable_kernel(kernel);
  const bool bgrx = order == PixelOrder::Bgrx;

  if (sw == dw && sh == dh) {
    const ReorderRow reorder = reorder_kernel(k);
    for (std::uint32_t y = 0; y < dh; ++y) {
      const std::uint8_t* in = src.pixels + y * src.stride;
      std::uint8_t* out = dst + y * dst_stride;
      const std::size_t done = reorder(in, out, dw, bgrx);
      reorder_row_scalar(in + done * 4, out + done * 4, dw - done, bgrx);
    }
    return;
  }

  prepare(sw, sh, dw, dh);
  const BlendRows blend = blend_kernel(k);
  const SampleRow sample = sample_kernel(k);
  const std::size_t row_bytes = std::size_t{sw} * 4;
  const auto* weights = reinterpret_cast<const std::uint16_t*>(weights_.data());
  std::uint8_t* row = row_.data();
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::uint8_t* upper = src.pixels + top_[y] * src.stride;
    const std::uint8_t* lower = fy_[y] == 0 ? upper : upper + src.stride;
    const std::size_t blended = blend(upper, lower, row, row_bytes, fy_[y]);
    blend_rows_scalar(upper + blended, lower + blended, row + blended, row_bytes - blended, fy_[y]);
    // The pixel after the last, read with weight 0 only.
    std::memcpy(row + row_bytes, row + row_bytes - 4, 4);
    std::uint8_t* out = dst + y * dst_stride;
    const std::size_t done = sample(row, left_.data(), weights, out, dw, bgrx);
    sample_row_scalar(row, left_.data() + done, weights + done * 8, out + done * 4, dw - done, bgrx);
  }
}

}  // namespace qk_encode
