// Built with AVX2 enabled for this file only; called only when the processor has AVX2.
#include <immintrin.h>

#include "convert/convert_kernels.h"

namespace qk_encode::convert_detail {
namespace {

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

inline __m256i swap_red_blue16(__m256i v) {
  return _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(v, _MM_SHUFFLE(3, 0, 1, 2)), _MM_SHUFFLE(3, 0, 1, 2));
}

inline __m256i reorder8(__m256i x, bool bgrx) {
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  if (!bgrx) return _mm256_or_si256(x, opaque);
  const __m256i low = _mm256_set1_epi32(0xff);
  const __m256i green = _mm256_set1_epi32(0xff00);
  const __m256i blue = _mm256_and_si256(_mm256_srli_epi32(x, 16), low);
  const __m256i red = _mm256_slli_epi32(_mm256_and_si256(x, low), 16);
  return _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(x, green), opaque), _mm256_or_si256(blue, red));
}

}  // namespace

std::size_t blend_rows_avx2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t bytes,
                            std::uint32_t weight) {
  const std::size_t n = bytes - bytes % 32;
  const __m256i keep = _mm256_set1_epi16(static_cast<short>(256 - weight));
  const __m256i take = _mm256_set1_epi16(static_cast<short>(weight));
  const __m256i half = _mm256_set1_epi16(128);
  const __m256i zero = _mm256_setzero_si256();
  auto mix = [&](__m256i x, __m256i y) {
    return _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(x, keep), _mm256_mullo_epi16(y, take)), half), 8);
  };
  for (std::size_t i = 0; i < n; i += 32) {
    const __m256i va = load(a + i), vb = load(b + i);
    // Unpacking and packing both work within each 128-bit half, so the bytes keep their order.
    const __m256i lo = mix(_mm256_unpacklo_epi8(va, zero), _mm256_unpacklo_epi8(vb, zero));
    const __m256i hi = mix(_mm256_unpackhi_epi8(va, zero), _mm256_unpackhi_epi8(vb, zero));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi16(lo, hi));
  }
  return n;
}

std::size_t sample_row_avx2(const std::uint8_t* row, const std::uint32_t* left, const std::uint16_t* weights,
                            std::uint8_t* out, std::size_t n, bool bgrx) {
  constexpr std::size_t STEP = 8;
  const std::size_t count = n - n % STEP;
  const __m256i half = _mm256_set1_epi16(128);
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  auto pair = [&](std::size_t i) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + std::size_t{left[i]} * 4));
  };
  // Pixels i and i + 1: each one's two neighbours as 16-bit lanes (one per 128-bit half),
  // times their weights, which lie side by side in the table.
  auto weighted = [&](std::size_t i) {
    return _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(pair(i), pair(i + 1))), load(weights + i * 8));
  };
  for (std::size_t x = 0; x < count; x += STEP) {
    __m256i four[2];
    for (std::size_t h = 0; h < 2; ++h) {
      const __m256i a = weighted(x + 4 * h), b = weighted(x + 4 * h + 2);
      // Low half: pixels 0 and 2 of the four; high half: 1 and 3.
      __m256i sum = _mm256_add_epi16(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
      sum = _mm256_srli_epi16(_mm256_add_epi16(sum, half), 8);
      four[h] = bgrx ? swap_red_blue16(sum) : sum;
    }
    // Low half: pixels 0, 2, 4, 6; high half: 1, 3, 5, 7.
    const __m256i packed = _mm256_packus_epi16(four[0], four[1]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x * 4),
                        _mm256_or_si256(_mm256_permutevar8x32_epi32(packed, order), opaque));
  }
  return count;
}

std::size_t reorder_row_avx2(const std::uint8_t* rgba, std::uint8_t* out, std::size_t n, bool bgrx) {
  const std::size_t count = n - n % 8;
  for (std::size_t x = 0; x < count; x += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x * 4), reorder8(load(rgba + x * 4), bgrx));
  return count;
}

}  // namespace qk_encode::convert_detail
