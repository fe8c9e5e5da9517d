/*
 * Converts pictures between interleaved 8-bit pixels and the three I420 planes in plain integer
 * arithmetic. Both directions walk the picture in 2x2 blocks, because four pixels share one U and
 * one V sample. A span that is too small makes the call return with nothing written and no sign to
 * the caller. The overload that returns a vector sizes its own output and passes it to the span
 * overload.
 */
#include "qk_encode/convert.h"

#include <algorithm>

namespace qk_encode {

void bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> y, std::span<std::uint8_t> u, std::span<std::uint8_t> v) {
  // Widened before multiplying, since 65536 x 65536 in 32 bits would wrap to 0 and slip past the
  // size check.
  const std::size_t w = width;
  const std::size_t h = height;
  if (bgra.size() < w * h * 4 || y.size() < w * h || u.size() < (w * h) / 4 || v.size() < (w * h) / 4) return;
  const std::size_t cw = w / 2;
  // Steps by whole row pairs, so an odd last row, like an odd last column below, is left
  // unwritten.
  for (std::size_t row = 0; row + 1 < h; row += 2) {
    const std::uint8_t* top = bgra.data() + row * w * 4;
    const std::uint8_t* bottom = top + w * 4;
    std::uint8_t* y_top = y.data() + row * w;
    std::uint8_t* y_bottom = y_top + w;
    std::uint8_t* u_row = u.data() + (row / 2) * cw;
    std::uint8_t* v_row = v.data() + (row / 2) * cw;
    for (std::size_t col = 0; col + 1 < w; col += 2) {
      const std::uint8_t* px[4] = {top + col * 4, top + col * 4 + 4, bottom + col * 4, bottom + col * 4 + 4};
      std::uint8_t* ys[4] = {y_top + col, y_top + col + 1, y_bottom + col, y_bottom + col + 1};
      std::int32_t sb = 0, sg = 0, sr = 0;
      for (int k = 0; k < 4; ++k) {
        // Luma needs no clamp: white gives (220 * 255 + 128) >> 8 = 219, plus 16 is 235, and black
        // gives 16.
        const std::int32_t b = px[k][0], g = px[k][1], r = px[k][2];
        *ys[k] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        sb += b;
        sg += g;
        sr += r;
      }
      // Adding 2 rounds the average of four, so a sum of 6 gives 2. The weights of U and of V each
      // add up to 0, which puts grey at exactly 128.
      const std::int32_t ab = (sb + 2) >> 2, ag = (sg + 2) >> 2, ar = (sr + 2) >> 2;
      u_row[col / 2] = static_cast<std::uint8_t>(((-38 * ar - 74 * ag + 112 * ab + 128) >> 8) + 128);
      v_row[col / 2] = static_cast<std::uint8_t>(((112 * ar - 94 * ag - 18 * ab + 128) >> 8) + 128);
    }
  }
}

namespace {

inline std::uint8_t clamp_byte(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

void convert_i420_to_rgba(const I420View& p, std::span<std::uint8_t> rgba) {
  const std::size_t w = p.width;
  const std::size_t h = p.height;
  if (rgba.size() < w * h * 4) return;
  std::uint8_t* out = rgba.data();
  for (std::size_t j = 0; j < h / 2; ++j) {
    const std::uint8_t* u_row = p.u + j * p.uv_stride;
    const std::uint8_t* v_row = p.v + j * p.uv_stride;
    for (std::size_t dy = 0; dy < 2; ++dy) {
      const std::size_t row = 2 * j + dy;
      const std::uint8_t* y_row = p.y + row * p.y_stride;
      std::uint8_t* dst = out + row * w * 4;
      for (std::size_t i = 0; i < w / 2; ++i) {
        const std::int32_t d = static_cast<std::int32_t>(u_row[i]) - 128;
        const std::int32_t e = static_cast<std::int32_t>(v_row[i]) - 128;
        // These chroma terms serve both pixels of the pair and already hold the rounding 128, so
        // it must not be added again below.
        const std::int32_t rv = 409 * e + 128;
        const std::int32_t gv = -100 * d - 208 * e + 128;
        const std::int32_t bv = 516 * d + 128;
        for (std::size_t dx = 0; dx < 2; ++dx, dst += 4) {
          // Luma outside 16..235 is why the results are clamped: Y 255 gives 298 * 239, which
          // shifts down to 278.
          const std::int32_t c = 298 * (static_cast<std::int32_t>(y_row[2 * i + dx]) - 16);
          dst[0] = clamp_byte((c + rv) >> 8);
          dst[1] = clamp_byte((c + gv) >> 8);
          dst[2] = clamp_byte((c + bv) >> 8);
          dst[3] = 255;
        }
      }
      // An odd width leaves the last column unconverted: transparent black.
      if (w % 2 != 0) std::fill_n(dst, 4, std::uint8_t{0});
    }
  }
  // An odd height leaves the last row unconverted.
  if (h % 2 != 0) std::fill_n(out + (h - 1) * w * 4, w * 4, std::uint8_t{0});
}

std::vector<std::uint8_t> convert_i420_to_rgba(const I420View& p) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(p.width) * p.height * 4);
  convert_i420_to_rgba(p, out);
  return out;
}

}  // namespace qk_encode
