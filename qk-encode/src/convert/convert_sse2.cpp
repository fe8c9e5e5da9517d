#include <emmintrin.h>

#include "convert/convert_kernels.h"

namespace qk_encode::convert_detail {
namespace {

// Two 16-bit coefficients in one 32-bit lane (lo in the low half), as madd pairs them.
inline int pack16(int lo, int hi) {
  return static_cast<int>(static_cast<std::uint32_t>(hi) << 16 | (static_cast<std::uint32_t>(lo) & 0xffffu));
}

// Four BGRA pixels as 16-bit lanes: (B, R) and (G, A) per pixel.
inline void split(__m128i px, __m128i& br, __m128i& ga) {
  br = _mm_and_si128(px, _mm_set1_epi16(0x00ff));
  ga = _mm_srli_epi16(px, 8);
}

// (66 R + 129 G + 25 B + 128) >> 8 per pixel, in 32-bit lanes.
inline __m128i luma4(__m128i br, __m128i ga) {
  const __m128i s =
      _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(pack16(25, 66))), _mm_madd_epi16(ga, _mm_set1_epi32(129)));
  return _mm_srli_epi32(_mm_add_epi32(s, _mm_set1_epi32(128)), 8);
}

// Sums of horizontally adjacent pixels of a and b (four pixels each): four pairs.
inline __m128i pair_sums(__m128i a, __m128i b) {
  const __m128 fa = _mm_castsi128_ps(a);
  const __m128 fb = _mm_castsi128_ps(b);
  return _mm_add_epi16(_mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                       _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

// (sum + 2) >> 2 per 16-bit lane: the rounded average of four samples.
inline __m128i average(__m128i sum) { return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(2)), 2); }

// (kb B + kr R + kg G + 128) >> 8 (arithmetic) per pair from averaged (B, R) and (G, A) lanes.
inline __m128i chroma4(__m128i br, __m128i ga, int kb, int kr, int kg) {
  const __m128i s = _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(pack16(kb, kr))),
                                  _mm_madd_epi16(ga, _mm_set1_epi32(pack16(kg, 0))));
  return _mm_srai_epi32(_mm_add_epi32(s, _mm_set1_epi32(128)), 8);
}

}  // namespace

std::size_t bgra_to_i420_pairs_sse2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                                    std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v, std::size_t pairs) {
  constexpr std::size_t STEP = 8;  // pairs per turn: 16 pixels of each row
  const std::size_t n = pairs - pairs % STEP;
  const __m128i k16 = _mm_set1_epi16(16);
  const __m128i k128 = _mm_set1_epi16(128);
  for (std::size_t i = 0; i < n; i += STEP) {
    __m128i br_t[4], ga_t[4], br_b[4], ga_b[4];
    for (int k = 0; k < 4; ++k) {
      split(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top + i * 8 + k * 16)), br_t[k], ga_t[k]);
      split(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + i * 8 + k * 16)), br_b[k], ga_b[k]);
    }
    const __m128i yt =
        _mm_packus_epi16(_mm_add_epi16(_mm_packs_epi32(luma4(br_t[0], ga_t[0]), luma4(br_t[1], ga_t[1])), k16),
                         _mm_add_epi16(_mm_packs_epi32(luma4(br_t[2], ga_t[2]), luma4(br_t[3], ga_t[3])), k16));
    const __m128i yb =
        _mm_packus_epi16(_mm_add_epi16(_mm_packs_epi32(luma4(br_b[0], ga_b[0]), luma4(br_b[1], ga_b[1])), k16),
                         _mm_add_epi16(_mm_packs_epi32(luma4(br_b[2], ga_b[2]), luma4(br_b[3], ga_b[3])), k16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top + i * 2), yt);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom + i * 2), yb);

    __m128i us[2], vs[2];
    for (int h = 0; h < 2; ++h) {
      const __m128i br =
          average(pair_sums(_mm_add_epi16(br_t[2 * h], br_b[2 * h]), _mm_add_epi16(br_t[2 * h + 1], br_b[2 * h + 1])));
      const __m128i ga =
          average(pair_sums(_mm_add_epi16(ga_t[2 * h], ga_b[2 * h]), _mm_add_epi16(ga_t[2 * h + 1], ga_b[2 * h + 1])));
      us[h] = chroma4(br, ga, 112, -38, -74);
      vs[h] = chroma4(br, ga, -18, 112, -94);
    }
    const __m128i u16 = _mm_add_epi16(_mm_packs_epi32(us[0], us[1]), k128);
    const __m128i v16 = _mm_add_epi16(_mm_packs_epi32(vs[0], vs[1]), k128);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + i), _mm_packus_epi16(u16, u16));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v + i), _mm_packus_epi16(v16, v16));
  }
  return n;
}

namespace {

// One colour channel of four pixels: (a * ka + b * kb + 128) >> 8 from interleaved 16-bit (a, b).
inline __m128i channel4(__m128i ab, int ka, int kb) {
  const __m128i s = _mm_madd_epi16(ab, _mm_set1_epi32(pack16(ka, kb)));
  return _mm_srai_epi32(_mm_add_epi32(s, _mm_set1_epi32(128)), 8);
}

// R, G and B of eight pixels as saturated 16-bit lanes from Y - 16 and the pixels' D and E.
inline void rgb8(__m128i y, __m128i d, __m128i e, __m128i& r, __m128i& g, __m128i& b) {
  const __m128i ye_lo = _mm_unpacklo_epi16(y, e), ye_hi = _mm_unpackhi_epi16(y, e);
  const __m128i yd_lo = _mm_unpacklo_epi16(y, d), yd_hi = _mm_unpackhi_epi16(y, d);
  r = _mm_packs_epi32(channel4(ye_lo, 298, 409), channel4(ye_hi, 298, 409));
  b = _mm_packs_epi32(channel4(yd_lo, 298, 516), channel4(yd_hi, 298, 516));
  // G = (298 Y' - 100 D - 208 E + 128) >> 8: the E term is added before the shift.
  const __m128i one = _mm_set1_epi16(1);
  const __m128i e1_lo = _mm_unpacklo_epi16(e, one), e1_hi = _mm_unpackhi_epi16(e, one);
  const __m128i k_yd = _mm_set1_epi32(pack16(298, -100));
  const __m128i k_e = _mm_set1_epi32(pack16(-208, 128));
  const __m128i g_lo = _mm_add_epi32(_mm_madd_epi16(yd_lo, k_yd), _mm_madd_epi16(e1_lo, k_e));
  const __m128i g_hi = _mm_add_epi32(_mm_madd_epi16(yd_hi, k_yd), _mm_madd_epi16(e1_hi, k_e));
  g = _mm_packs_epi32(_mm_srai_epi32(g_lo, 8), _mm_srai_epi32(g_hi, 8));
}

}  // namespace

std::size_t i420_to_rgba_pairs_sse2(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                                    std::uint8_t* rgba, std::size_t pairs) {
  constexpr std::size_t STEP = 8;  // pairs per turn: 16 pixels
  const std::size_t n = pairs - pairs % STEP;
  const __m128i zero = _mm_setzero_si128();
  const __m128i k16 = _mm_set1_epi16(16);
  const __m128i k128 = _mm_set1_epi16(128);
  const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xff));
  for (std::size_t i = 0; i < n; i += STEP) {
    const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i * 2));
    const __m128i uv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + i));
    const __m128i vv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i));
    const __m128i u2 = _mm_unpacklo_epi8(uv, uv);  // each chroma sample for both pixels of its pair
    const __m128i v2 = _mm_unpacklo_epi8(vv, vv);
    __m128i r[2], g[2], b[2];
    for (int h = 0; h < 2; ++h) {
      const __m128i yy = _mm_sub_epi16(h == 0 ? _mm_unpacklo_epi8(yv, zero) : _mm_unpackhi_epi8(yv, zero), k16);
      const __m128i d = _mm_sub_epi16(h == 0 ? _mm_unpacklo_epi8(u2, zero) : _mm_unpackhi_epi8(u2, zero), k128);
      const __m128i e = _mm_sub_epi16(h == 0 ? _mm_unpacklo_epi8(v2, zero) : _mm_unpackhi_epi8(v2, zero), k128);
      rgb8(yy, d, e, r[h], g[h], b[h]);
    }
    const __m128i rb = _mm_packus_epi16(r[0], r[1]);
    const __m128i gb = _mm_packus_epi16(g[0], g[1]);
    const __m128i bb = _mm_packus_epi16(b[0], b[1]);
    const __m128i rg_lo = _mm_unpacklo_epi8(rb, gb), rg_hi = _mm_unpackhi_epi8(rb, gb);
    const __m128i ba_lo = _mm_unpacklo_epi8(bb, alpha), ba_hi = _mm_unpackhi_epi8(bb, alpha);
    auto* out = reinterpret_cast<__m128i*>(rgba + i * 8);
    _mm_storeu_si128(out, _mm_unpacklo_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(rg_hi, ba_hi));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(rg_hi, ba_hi));
  }
  return n;
}

}  // namespace qk_encode::convert_detail
