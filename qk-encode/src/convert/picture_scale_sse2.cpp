/*
 * Blends, samples and reorders picture rows sixteen bytes at a time with SSE2. Each kernel works
 * through the whole groups in its row and returns how many bytes or pixels that was, leaving the
 * remainder to the caller. The results equal those of the scalar versions, because the weights and
 * the rounding are the same. Sampled and reordered rows may bypass the cache, so a store fence has
 * to follow before the picture is handed on.
 */
#include <emmintrin.h>

#include <cstdint>

#include "convert/convert_kernels.h"

namespace qk_encode::convert_detail {
namespace {

inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// As in the AVX2 kernels: an output row that starts on 16 bytes is written past the cache.
inline bool streams(const void* out) { return (reinterpret_cast<std::uintptr_t>(out) & 15) == 0; }
inline void store(std::uint8_t* out, __m128i v, bool stream) {
  // The streaming store faults on an address not aligned to 16 bytes. One check per row is enough,
  // as steps of 16 bytes keep the alignment of the start.
  if (stream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(out), v);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  }
}

// R, G, B, A per pixel in 16-bit lanes to B, G, R, A.
inline __m128i swap_red_blue16(__m128i v) {
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(3, 0, 1, 2)), _MM_SHUFFLE(3, 0, 1, 2));
}

// RGBA pixels in 32-bit lanes to B, G, R, 255 or R, G, B, 255.
inline __m128i reorder4(__m128i x, bool bgrx) {
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
  if (!bgrx) return _mm_or_si128(x, opaque);
  const __m128i low = _mm_set1_epi32(0xff);
  const __m128i green = _mm_set1_epi32(0xff00);
  const __m128i blue = _mm_and_si128(_mm_srli_epi32(x, 16), low);
  const __m128i red = _mm_slli_epi32(_mm_and_si128(x, low), 16);
  return _mm_or_si128(_mm_or_si128(_mm_and_si128(x, green), opaque), _mm_or_si128(blue, red));
}

}  // namespace

std::size_t blend_rows_sse2(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out, std::size_t bytes,
                            std::uint32_t weight) {
  const std::size_t n = bytes - bytes % 16;
  const __m128i keep = _mm_set1_epi16(static_cast<short>(256 - weight));
  const __m128i take = _mm_set1_epi16(static_cast<short>(weight));
  const __m128i half = _mm_set1_epi16(128);
  const __m128i zero = _mm_setzero_si128();
  // At most 255 * 256 + 128 in a 16-bit lane: no carry is lost.
  auto mix = [&](__m128i x, __m128i y) {
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(x, keep), _mm_mullo_epi16(y, take)), half), 8);
  };
  for (std::size_t i = 0; i < n; i += 16) {
    const __m128i va = load(a + i), vb = load(b + i);
    const __m128i lo = mix(_mm_unpacklo_epi8(va, zero), _mm_unpacklo_epi8(vb, zero));
    const __m128i hi = mix(_mm_unpackhi_epi8(va, zero), _mm_unpackhi_epi8(vb, zero));
    // An ordinary store, since the blended row is read back at once by the sampler.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
  }
  return n;
}

std::size_t sample_row_sse2(const std::uint8_t* row, const SampleColumns& columns, std::uint8_t* out, std::size_t n,
                            bool bgrx) {
  const std::uint32_t* left = columns.left;
  const std::uint16_t* weights = columns.weights;
  constexpr std::size_t STEP = 4;
  const std::size_t count = n - n % STEP;
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi16(128);
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
  const bool stream = streams(out);
  // Pixel i's two neighbours as 16-bit lanes, times their weights.
  auto weighted = [&](std::size_t i) {
    // Loads eight bytes, the left pixel and the one after it, which is why the row carries a spare
    // pixel at its end.
    const __m128i pair = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + std::size_t{left[i]} * 4));
    return _mm_mullo_epi16(_mm_unpacklo_epi8(pair, zero), load(weights + i * 8));
  };
  for (std::size_t x = 0; x < count; x += STEP) {
    __m128i two[2];
    for (std::size_t h = 0; h < 2; ++h) {
      const __m128i a = weighted(x + 2 * h), b = weighted(x + 2 * h + 1);
      // The low halves hold the left products and the high halves the right ones, so one addition
      // completes both pixels, in order.
      __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
      // Each pair of weights adds up to 256, so a lane reaches at most 65408 and the logical shift
      // treats it as unsigned.
      sum = _mm_srli_epi16(_mm_add_epi16(sum, half), 8);
      two[h] = bgrx ? swap_red_blue16(sum) : sum;
    }
    store(out + x * 4, _mm_or_si128(_mm_packus_epi16(two[0], two[1]), opaque), stream);
  }
  return count;
}

std::size_t reorder_row_sse2(const std::uint8_t* rgba, std::uint8_t* out, std::size_t n, bool bgrx) {
  // Of 10 pixels this takes 8; the other two are left to the caller.
  const std::size_t count = n - n % 4;
  const bool stream = streams(out);
  for (std::size_t x = 0; x < count; x += 4) store(out + x * 4, reorder4(load(rgba + x * 4), bgrx), stream);
  return count;
}

}  // namespace qk_encode::convert_detail
