// Built with AVX2 enabled for this file only; called only when the processor has AVX2.
#include <immintrin.h>

#include "convert/convert_kernels.h"

namespace qk_encode::convert_detail {
namespace {

inline int pack16(int lo, int hi) {
  return static_cast<int>(static_cast<std::uint32_t>(hi) << 16 | (static_cast<std::uint32_t>(lo) & 0xffffu));
}

inline void split(__m256i px, __m256i& br, __m256i& ga) {
  br = _mm256_and_si256(px, _mm256_set1_epi16(0x00ff));
  ga = _mm256_srli_epi16(px, 8);
}

inline __m256i luma8(__m256i br, __m256i ga) {
  const __m256i s = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(pack16(25, 66))),
                                     _mm256_madd_epi16(ga, _mm256_set1_epi32(129)));
  return _mm256_srli_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(128)), 8);
}

// Pair sums within each 128-bit half: pairs (0, 1, 4, 5 | 2, 3, 6, 7) of a's and b's pixels.
inline __m256i pair_sums(__m256i a, __m256i b) {
  const __m256 fa = _mm256_castsi256_ps(a);
  const __m256 fb = _mm256_castsi256_ps(b);
  return _mm256_add_epi16(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0))),
                          _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1))));
}

inline __m256i average(__m256i sum) { return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(2)), 2); }

inline __m256i chroma8(__m256i br, __m256i ga, int kb, int kr, int kg) {
  const __m256i s = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(pack16(kb, kr))),
                                     _mm256_madd_epi16(ga, _mm256_set1_epi32(pack16(kg, 0))));
  return _mm256_srai_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(128)), 8);
}

// Sixteen chroma results (two registers in pair_sums order) to 16 bytes in column order.
inline __m128i chroma_bytes(__m256i a, __m256i b) {
  __m256i w = _mm256_add_epi16(_mm256_packs_epi32(a, b), _mm256_set1_epi16(128));
  w = _mm256_packus_epi16(w, w);
  // Low half: pairs 0,1 4,5 8,9 12,13; high half: 2,3 6,7 10,11 14,15 (as 16-bit words).
  return _mm_unpacklo_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
}

}  // namespace

std::size_t bgra_to_i420_pairs_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                                    std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v, std::size_t pairs) {
  constexpr std::size_t STEP = 16;  // pairs per turn: 32 pixels of each row
  const std::size_t n = pairs - pairs % STEP;
  const __m256i k16 = _mm256_set1_epi16(16);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (std::size_t i = 0; i < n; i += STEP) {
    __m256i br_t[4], ga_t[4], br_b[4], ga_b[4];
    for (int k = 0; k < 4; ++k) {
      split(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + i * 8 + k * 32)), br_t[k], ga_t[k]);
      split(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + i * 8 + k * 32)), br_b[k], ga_b[k]);
    }
    auto luma_row = [&](const __m256i* br, const __m256i* ga) {
      const __m256i a = _mm256_add_epi16(_mm256_packs_epi32(luma8(br[0], ga[0]), luma8(br[1], ga[1])), k16);
      const __m256i b = _mm256_add_epi16(_mm256_packs_epi32(luma8(br[2], ga[2]), luma8(br[3], ga[3])), k16);
      return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order);
    };
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_top + i * 2), luma_row(br_t, ga_t));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_bottom + i * 2), luma_row(br_b, ga_b));

    __m256i us[2], vs[2];
    for (int h = 0; h < 2; ++h) {
      const __m256i br = average(
          pair_sums(_mm256_add_epi16(br_t[2 * h], br_b[2 * h]), _mm256_add_epi16(br_t[2 * h + 1], br_b[2 * h + 1])));
      const __m256i ga = average(
          pair_sums(_mm256_add_epi16(ga_t[2 * h], ga_b[2 * h]), _mm256_add_epi16(ga_t[2 * h + 1], ga_b[2 * h + 1])));
      us[h] = chroma8(br, ga, 112, -38, -74);
      vs[h] = chroma8(br, ga, -18, 112, -94);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i), chroma_bytes(us[0], us[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i), chroma_bytes(vs[0], vs[1]));
  }
  return n;
}

namespace {

inline __m256i channel8(__m256i ab, int ka, int kb) {
  const __m256i s = _mm256_madd_epi16(ab, _mm256_set1_epi32(pack16(ka, kb)));
  return _mm256_srai_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(128)), 8);
}

// R, G and B of sixteen pixels (in order) as saturated 16-bit lanes.
inline void rgb16(__m256i y, __m256i d, __m256i e, __m256i& r, __m256i& g, __m256i& b) {
  const __m256i ye_lo = _mm256_unpacklo_epi16(y, e), ye_hi = _mm256_unpackhi_epi16(y, e);
  const __m256i yd_lo = _mm256_unpacklo_epi16(y, d), yd_hi = _mm256_unpackhi_epi16(y, d);
  r = _mm256_packs_epi32(channel8(ye_lo, 298, 409), channel8(ye_hi, 298, 409));
  b = _mm256_packs_epi32(channel8(yd_lo, 298, 516), channel8(yd_hi, 298, 516));
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i e1_lo = _mm256_unpacklo_epi16(e, one), e1_hi = _mm256_unpackhi_epi16(e, one);
  const __m256i k_yd = _mm256_set1_epi32(pack16(298, -100));
  const __m256i k_e = _mm256_set1_epi32(pack16(-208, 128));
  const __m256i g_lo = _mm256_add_epi32(_mm256_madd_epi16(yd_lo, k_yd), _mm256_madd_epi16(e1_lo, k_e));
  const __m256i g_hi = _mm256_add_epi32(_mm256_madd_epi16(yd_hi, k_yd), _mm256_madd_epi16(e1_hi, k_e));
  g = _mm256_packs_epi32(_mm256_srai_epi32(g_lo, 8), _mm256_srai_epi32(g_hi, 8));
}

}  // namespace

std::size_t i420_to_rgba_pairs_avx2(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                                    std::uint8_t* rgba, std::size_t pairs) {
  constexpr std::size_t STEP = 16;  // pairs per turn: 32 pixels
  const std::size_t n = pairs - pairs % STEP;
  const __m256i k16 = _mm256_set1_epi16(16);
  const __m256i k128 = _mm256_set1_epi16(128);
  const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xff));
  for (std::size_t i = 0; i < n; i += STEP) {
    const __m256i yv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i * 2));
    const __m128i uv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
    const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    __m256i r[2], g[2], b[2];
    for (int h = 0; h < 2; ++h) {
      const __m128i y8 = h == 0 ? _mm256_castsi256_si128(yv) : _mm256_extracti128_si256(yv, 1);
      const __m128i u8 = h == 0 ? _mm_unpacklo_epi8(uv, uv) : _mm_unpackhi_epi8(uv, uv);
      const __m128i v8 = h == 0 ? _mm_unpacklo_epi8(vv, vv) : _mm_unpackhi_epi8(vv, vv);
      rgb16(_mm256_sub_epi16(_mm256_cvtepu8_epi16(y8), k16), _mm256_sub_epi16(_mm256_cvtepu8_epi16(u8), k128),
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(v8), k128), r[h], g[h], b[h]);
    }
    // Halves: low 128 bits pixels 0-7 and 16-23, high 128 bits 8-15 and 24-31.
    const __m256i rb = _mm256_packus_epi16(r[0], r[1]);
    const __m256i gb = _mm256_packus_epi16(g[0], g[1]);
    const __m256i bb = _mm256_packus_epi16(b[0], b[1]);
    const __m256i rg_a = _mm256_unpacklo_epi8(rb, gb), rg_b = _mm256_unpackhi_epi8(rb, gb);
    const __m256i ba_a = _mm256_unpacklo_epi8(bb, alpha), ba_b = _mm256_unpackhi_epi8(bb, alpha);
    // rg_a/ba_a: pixels 0-7 | 8-15; rg_b/ba_b: 16-23 | 24-31.
    const __m256i p0 = _mm256_unpacklo_epi16(rg_a, ba_a);  // 0-3 | 8-11
    const __m256i p1 = _mm256_unpackhi_epi16(rg_a, ba_a);  // 4-7 | 12-15
    const __m256i p2 = _mm256_unpacklo_epi16(rg_b, ba_b);  // 16-19 | 24-27
    const __m256i p3 = _mm256_unpackhi_epi16(rg_b, ba_b);  // 20-23 | 28-31
    auto* out = reinterpret_cast<__m256i*>(rgba + i * 8);
    _mm256_storeu_si256(out, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
  }
  return n;
}

}  // namespace qk_encode::convert_detail
