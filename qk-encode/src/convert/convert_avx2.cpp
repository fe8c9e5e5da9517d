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

// One channel of sixteen pixels as 16-bit lanes: base + (fine + chroma >> 8), where the
// scalar formula (298 * y' + k * c + 128 >> 8) is split into its multiples of 256 (base) and
// the rest, so that the sum shifted stays inside 16 bits (the terms may wrap on the way).
inline __m256i channel16(__m256i base, __m256i fine, __m256i chroma) {
  return _mm256_add_epi16(base, _mm256_srai_epi16(_mm256_add_epi16(fine, chroma), 8));
}

inline __m256i set16(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }

}  // namespace

std::size_t i420_to_rgba_pairs_avx2(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                                    std::uint8_t* rgba, std::size_t pairs) {
  // With y' = y - 16, d = u - 128, e = v - 128 and 298 = 256 + 42, 409 = 256 + 153,
  // -208 = -256 + 48, 516 = 512 + 4:
  //   R = y' + e  + (42 y' + 153 e + 128 >> 8)
  //   G = y' - e  + (42 y' - 100 d + 48 e + 128 >> 8)
  //   B = y' + 2d + (42 y' + 4 d + 128 >> 8)
  // exactly, each shifted sum inside 16 bits. The even and the odd pixels of sixteen pairs are
  // two registers whose lanes line up with the pairs' chroma, so the chroma terms (with the
  // offsets of y, u and v folded in) are made once for both.
  constexpr std::size_t STEP = 16;  // pairs per turn: 32 pixels
  const std::size_t n = pairs - pairs % STEP;
  const __m256i low = set16(0x00ff);
  const __m256i k42 = set16(42);
  const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xff));
  // Per 128 bits: the even pixels' bytes, then the odd ones', into pixel order.
  const __m256i interleave = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10,
                                              3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  for (std::size_t i = 0; i < n; i += STEP) {
    const __m256i yv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i * 2));
    const __m256i uw = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i)));
    const __m256i vw = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i)));
    // 42 y' = 42 y - 672 goes into each chroma term.
    const __m256i r_base = _mm256_sub_epi16(vw, set16(144));                        // e - 16
    const __m256i g_base = _mm256_sub_epi16(set16(112), vw);                        // -e - 16
    const __m256i b_base = _mm256_sub_epi16(_mm256_add_epi16(uw, uw), set16(272));  // 2d - 16
    const __m256i r_chroma = _mm256_add_epi16(_mm256_mullo_epi16(vw, set16(153)), set16(128 - 672 - 153 * 128));
    const __m256i g_chroma =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(uw, set16(-100)), _mm256_mullo_epi16(vw, set16(48))),
                         set16(128 - 672 + 100 * 128 - 48 * 128));
    const __m256i b_chroma = _mm256_add_epi16(_mm256_slli_epi16(uw, 2), set16(128 - 672 - 4 * 128));
    __m256i r[2], g[2], b[2];
    for (int odd = 0; odd < 2; ++odd) {
      const __m256i yw = odd == 0 ? _mm256_and_si256(yv, low) : _mm256_srli_epi16(yv, 8);
      const __m256i fine = _mm256_mullo_epi16(yw, k42);
      r[odd] = channel16(_mm256_add_epi16(yw, r_base), fine, r_chroma);
      g[odd] = channel16(_mm256_add_epi16(yw, g_base), fine, g_chroma);
      b[odd] = channel16(_mm256_add_epi16(yw, b_base), fine, b_chroma);
    }
    // Clamped to bytes, each channel of the 32 pixels in order (0-15 | 16-31).
    const __m256i rr = _mm256_shuffle_epi8(_mm256_packus_epi16(r[0], r[1]), interleave);
    const __m256i gg = _mm256_shuffle_epi8(_mm256_packus_epi16(g[0], g[1]), interleave);
    const __m256i bb = _mm256_shuffle_epi8(_mm256_packus_epi16(b[0], b[1]), interleave);
    const __m256i rg_a = _mm256_unpacklo_epi8(rr, gg), rg_b = _mm256_unpackhi_epi8(rr, gg);
    const __m256i ba_a = _mm256_unpacklo_epi8(bb, alpha), ba_b = _mm256_unpackhi_epi8(bb, alpha);
    // rg_a/ba_a: pixels 0-7 | 16-23; rg_b/ba_b: 8-15 | 24-31.
    const __m256i p0 = _mm256_unpacklo_epi16(rg_a, ba_a);  // 0-3 | 16-19
    const __m256i p1 = _mm256_unpackhi_epi16(rg_a, ba_a);  // 4-7 | 20-23
    const __m256i p2 = _mm256_unpacklo_epi16(rg_b, ba_b);  // 8-11 | 24-27
    const __m256i p3 = _mm256_unpackhi_epi16(rg_b, ba_b);  // 12-15 | 28-31
    auto* out = reinterpret_cast<__m256i*>(rgba + i * 8);
    _mm256_storeu_si256(out, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
  }
  return n;
}

}  // namespace qk_encode::convert_detail
