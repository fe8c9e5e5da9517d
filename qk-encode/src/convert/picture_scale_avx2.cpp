// Built with AVX2 enabled for this file only; called only when the processor has AVX2.
#include <immintrin.h>

#include <cstdint>

#include "convert/convert_kernels.h"

namespace qk_encode::convert_detail {
namespace {

inline __m256i load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// An output row whose start lies on 32 bytes is written past the cache (the caller fences once
// the picture is done): the picture is far larger than the cache and never read back here, and
// its lines need not be fetched first.
inline bool streams(const void* out) { return (reinterpret_cast<std::uintptr_t>(out) & 31) == 0; }
inline void store(std::uint8_t* out, __m256i v, bool stream) {
  if (stream) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(out), v);
  } else {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
}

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
  // a * (256 - w) + b * w + 128 >> 8 is a + ((b - a) * w + 128 >> 8), and that rounded shift is
  // what a signed multiply-high with rounding gives of (b - a) and w * 128 (w below 256).
  if (weight > 255) return 0;
  const std::size_t n = bytes - bytes % 32;
  const __m256i step = _mm256_set1_epi16(static_cast<short>(weight * 128));
  const __m256i zero = _mm256_setzero_si256();
  auto mix = [&](__m256i x, __m256i y) {
    return _mm256_add_epi16(x, _mm256_mulhrs_epi16(_mm256_sub_epi16(y, x), step));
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

std::size_t sample_row_avx2(const std::uint8_t* row, const SampleColumns& columns, std::uint8_t* out, std::size_t n,
                            bool bgrx) {
  constexpr std::size_t STEP = 8;
  const std::size_t count = n - n % STEP;
  const std::uint32_t* left = columns.left;
  const std::uint16_t* weights = columns.weights;
  // Held here: the stores below could otherwise alias the tables' pointers.
  const std::uint8_t* near = columns.near;
  const std::uint8_t* picks = columns.picks;
  const std::uint8_t* mix = columns.mix;
  const __m256i half = _mm256_set1_epi16(128);
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i k128 = _mm256_set1_epi16(128);
  const __m256i restore = _mm256_set1_epi32(0x7f808080);
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const bool stream = streams(out);
  auto pair = [&](std::size_t i) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + std::size_t{left[i]} * 4));
  };
  // Pixels i and i + 1: each one's two neighbours as 16-bit lanes (one per 128-bit half),
  // times their weights, which lie side by side in the table.
  auto weighted = [&](std::size_t i) {
    return _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm_unpacklo_epi64(pair(i), pair(i + 1))), load(weights + i * 8));
  };
  for (std::size_t x = 0; x < count; x += STEP) {
    const std::size_t g = x / STEP;
    if (near[g] != 0) {
      // Each pair of columns reads four pixels from its first left pixel on; from them the
      // shuffles take each channel's left and right byte side by side, in the order made. As
      // signed bytes less 128 and against the weights a = 256 - f and b = f, the multiply-add
      // gives a * p + b * q - 32768 (a + b is 256), and the multiply-high by 128 with rounding
      // (s + 128 >> 8) is the channel less 128, which the pack keeps and the last xor restores
      // (and makes the fourth byte, none picked, 255).
      auto windows = [&](std::size_t a, std::size_t b) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + std::size_t{left[a]} * 4));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + std::size_t{left[b]} * 4));
        return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
      };
      auto column = [&](__m256i window, std::size_t at) {
        const __m256i pq = _mm256_xor_si256(_mm256_shuffle_epi8(window, load(picks + at)), bias);
        return _mm256_mulhrs_epi16(_mm256_maddubs_epi16(load(mix + at), pq), k128);
      };
      // Columns 0, 1 | 4, 5 and 2, 3 | 6, 7; packed, 0-3 | 4-7 in order.
      const __m256i lo = column(windows(x, x + 4), g * 64);
      const __m256i hi = column(windows(x + 2, x + 6), g * 64 + 32);
      store(out + x * 4, _mm256_xor_si256(_mm256_packs_epi16(lo, hi), restore), stream);
      continue;
    }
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
    store(out + x * 4, _mm256_or_si256(_mm256_permutevar8x32_epi32(packed, order), opaque), stream);
  }
  return count;
}

std::size_t reorder_row_avx2(const std::uint8_t* rgba, std::uint8_t* out, std::size_t n, bool bgrx) {
  const std::size_t count = n - n % 8;
  const bool stream = streams(out);
  for (std::size_t x = 0; x < count; x += 8) store(out + x * 4, reorder8(load(rgba + x * 4), bgrx), stream);
  return count;
}

}  // namespace qk_encode::convert_detail
