/*
 * Converts between BGRA or BGRX and I420 with row kernels picked at run time. A conversion lowers
 * the wanted kernel to one the processor can run, lets it convert a leading run of column pairs in
 * each row, and finishes the row with the scalar kernel. Overloads without a kernel argument take
 * the process-wide choice, an atomic that starts at the best usable kernel and can be changed
 * between conversions. Arguments that fail the size checks make a conversion return silently with
 * its output untouched.
 */
#include "qk_encode/convert.h"

#include <algorithm>
#include <atomic>

#include "convert/convert_kernels.h"

namespace qk_encode {
namespace convert_detail {

// The reference formulas, used both as a kernel of their own and for the pairs a vector kernel
// leaves over. Zero pairs is valid and touches nothing. Pure red gives Y 82, U 90 and V 240.
std::size_t bgra_to_i420_pairs_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                                      std::uint8_t* y_bottom, std::uint8_t* u, std::uint8_t* v, std::size_t pairs) {
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::size_t col = i * 2;
    const std::uint8_t* px[4] = {top + col * 4, top + col * 4 + 4, bottom + col * 4, bottom + col * 4 + 4};
    std::uint8_t* ys[4] = {y_top + col, y_top + col + 1, y_bottom + col, y_bottom + col + 1};
    std::int32_t sb = 0, sg = 0, sr = 0;
    for (int k = 0; k < 4; ++k) {
      const std::int32_t b = px[k][0], g = px[k][1], r = px[k][2];
      *ys[k] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
      sb += b;
      sg += g;
      sr += r;
    }
    // U and V come from the rounded average of the four pixels, while luma was taken from each
    // pixel by itself.
    const std::int32_t ab = (sb + 2) >> 2, ag = (sg + 2) >> 2, ar = (sr + 2) >> 2;
    u[i] = static_cast<std::uint8_t>(((-38 * ar - 74 * ag + 112 * ab + 128) >> 8) + 128);
    v[i] = static_cast<std::uint8_t>(((112 * ar - 94 * ag - 18 * ab + 128) >> 8) + 128);
  }
  return pairs;
}

namespace {

inline std::uint8_t clamp_byte(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

}  // namespace

// Undoes the formulas above up to rounding: Y 82, U 90, V 240 comes back as 255, 1, 0. Red reaches
// 256 before the clamp, so a plain cast would turn it into 0.
std::size_t i420_to_rgba_pairs_scalar(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v,
                                      std::uint8_t* rgba, std::size_t pairs) {
  std::uint8_t* dst = rgba;
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::int32_t d = static_cast<std::int32_t>(u[i]) - 128;
    const std::int32_t e = static_cast<std::int32_t>(v[i]) - 128;
    const std::int32_t rv = 409 * e + 128;
    const std::int32_t gv = -100 * d - 208 * e + 128;
    const std::int32_t bv = 516 * d + 128;
    for (std::size_t dx = 0; dx < 2; ++dx, dst += 4) {
      const std::int32_t c = 298 * (static_cast<std::int32_t>(y[2 * i + dx]) - 16);
      dst[0] = clamp_byte((c + rv) >> 8);
      dst[1] = clamp_byte((c + gv) >> 8);
      dst[2] = clamp_byte((c + bv) >> 8);
      dst[3] = 255;
    }
  }
  return pairs;
}

namespace {

// The init call fills the processor data that the check reads, which matters if this runs before
// the program's constructors have.
bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

}  // namespace

// Guards against running AVX2 instructions on a processor that lacks them, which would end the
// program. The processor is asked once, on the first call, and only an AVX2 request is ever
// lowered.
ConvertKernel usable_kernel(ConvertKernel wanted) {
  static const bool avx2 = cpu_has_avx2();
  if (wanted == ConvertKernel::Avx2 && !avx2) return ConvertKernel::Sse2;
  return wanted;
}

// Does not check the processor itself, so pass the choice through usable_kernel first. Scalar, and
// a value outside the enum, reach the last return.
I420ToRgbaPairs i420_to_rgba_kernel(ConvertKernel k) {
  switch (k) {
    case ConvertKernel::Avx2:
      return i420_to_rgba_pairs_avx2;
    case ConvertKernel::Sse2:
      return i420_to_rgba_pairs_sse2;
    case ConvertKernel::Scalar:
      break;
  }
  return i420_to_rgba_pairs_scalar;
}

}  // namespace convert_detail

namespace {

using namespace convert_detail;

// Built on first use, so it is ready even for a caller that runs during static initialisation.
std::atomic<ConvertKernel>& selected_kernel() {
  static std::atomic<ConvertKernel> kernel{usable_kernel(ConvertKernel::Avx2)};
  return kernel;
}

BgraToI420Pairs bgra_kernel(ConvertKernel k) {
  switch (k) {
    case ConvertKernel::Avx2:
      return bgra_to_i420_pairs_avx2;
    case ConvertKernel::Sse2:
      return bgra_to_i420_pairs_sse2;
    case ConvertKernel::Scalar:
      break;
  }
  return bgra_to_i420_pairs_scalar;
}

}  // namespace

// Relaxed order is enough because the value stands alone and no other data is published through
// it.
ConvertKernel convert_kernel() { return selected_kernel().load(std::memory_order_relaxed); }

// Returns the kernel really stored, which is Sse2 when Avx2 was asked for and is unavailable. A
// conversion already running keeps the kernel it read at its start.
ConvertKernel set_convert_kernel(ConvertKernel kernel) {
  const ConvertKernel used = usable_kernel(kernel);
  selected_kernel().store(used, std::memory_order_relaxed);
  return used;
}

const char* to_string(ConvertKernel kernel) {
  switch (kernel) {
    case ConvertKernel::Scalar:
      return "scalar";
    case ConvertKernel::Sse2:
      return "SSE2";
    case ConvertKernel::Avx2:
      return "AVX2";
  }
  return "scalar";
}

namespace {

// The top-left width x height of pixels whose rows lie `stride` bytes apart, into planes without
// row padding.
void bgra_rows_to_i420(const std::uint8_t* bgra, std::size_t stride, std::size_t w, std::size_t h, std::uint8_t* y,
                       std::uint8_t* u, std::uint8_t* v, ConvertKernel kernel) {
  const std::size_t cw = w / 2;
  // Lowered here because the public overloads pass on the caller's explicit kernel unchecked.
  const BgraToI420Pairs fast = bgra_kernel(usable_kernel(kernel));
  for (std::size_t row = 0; row + 1 < h; row += 2) {
    // Source rows advance by stride, which may include padding, but luma rows by w and chroma rows
    // by cw.
    const std::uint8_t* top = bgra + row * stride;
    const std::uint8_t* bottom = top + stride;
    std::uint8_t* y_top = y + row * w;
    std::uint8_t* y_bottom = y_top + w;
    std::uint8_t* u_row = u + (row / 2) * cw;
    std::uint8_t* v_row = v + (row / 2) * cw;
    // A vector kernel stops at a multiple of its step. For width 1366 there are 683 pairs: AVX2
    // does 672, and the scalar call starts at column 1344 for the other 11. After the scalar
    // kernel nothing is left.
    const std::size_t done = fast(top, bottom, y_top, y_bottom, u_row, v_row, cw);
    const std::size_t col = done * 2;
    bgra_to_i420_pairs_scalar(top + col * 4, bottom + col * 4, y_top + col, y_bottom + col, u_row + done, v_row + done,
                              cw - done);
  }
}

}  // namespace

void bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> y, std::span<std::uint8_t> u, std::span<std::uint8_t> v,
                  ConvertKernel kernel) {
  const std::size_t w = width;
  const std::size_t h = height;
  if (bgra.size() < w * h * 4 || y.size() < w * h || u.size() < (w * h) / 4 || v.size() < (w * h) / 4) return;
  bgra_rows_to_i420(bgra.data(), w * 4, w, h, y.data(), u.data(), v.data(), kernel);
}

// Writes Y, U and V one after the other into a single buffer; 1280x720 needs 921600 + 2 * 230400 =
// 1382400 bytes. The source comes without a length, so the caller must make sure that its rows are
// readable.
void bgrx_to_i420(const std::uint8_t* bgrx, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> i420, ConvertKernel kernel) {
  const std::size_t w = width;
  const std::size_t h = height;
  // A stride below w * 4 would make neighbouring rows overlap, so it is refused along with a null
  // source.
  if (bgrx == nullptr || stride < w * 4 || i420.size() < w * h + 2 * ((w * h) / 4)) return;
  std::uint8_t* y = i420.data();
  std::uint8_t* u = y + w * h;
  std::uint8_t* v = u + (w * h) / 4;
  bgra_rows_to_i420(bgrx, stride, w, h, y, u, v, kernel);
}

void bgrx_to_i420(const std::uint8_t* bgrx, std::size_t stride, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> i420) {
  bgrx_to_i420(bgrx, stride, width, height, i420, convert_kernel());
}

void bgra_to_i420(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height,
                  std::span<std::uint8_t> y, std::span<std::uint8_t> u, std::span<std::uint8_t> v) {
  bgra_to_i420(bgra, width, height, y, u, v, convert_kernel());
}

// Only the output size is checked; the planes and strides in p must already cover the picture.
void convert_i420_to_rgba(const I420View& p, std::span<std::uint8_t> rgba, ConvertKernel kernel) {
  const std::size_t w = p.width;
  const std::size_t h = p.height;
  if (rgba.size() < w * h * 4) return;
  const I420ToRgbaPairs fast = i420_to_rgba_kernel(usable_kernel(kernel));
  std::uint8_t* out = rgba.data();
  const std::size_t pairs = w / 2;
  const std::size_t rows = h - h % 2;
  for (std::size_t row = 0; row < rows; ++row) {
    const std::uint8_t* y_row = p.y + row * p.y_stride;
    // Two luma rows in turn read the same chroma row: rows 4 and 5 both use chroma row 2.
    const std::uint8_t* u_row = p.u + (row / 2) * p.uv_stride;
    const std::uint8_t* v_row = p.v + (row / 2) * p.uv_stride;
    std::uint8_t* dst = out + row * w * 4;
    const std::size_t done = fast(y_row, u_row, v_row, dst, pairs);
    // One pair is 2 luma bytes, 1 byte each of U and V, and 8 RGBA bytes, hence the different
    // offsets.
    i420_to_rgba_pairs_scalar(y_row + done * 2, u_row + done, v_row + done, dst + done * 8, pairs - done);
    // An odd width leaves the last column unconverted: transparent black.
    if (w % 2 != 0) std::fill_n(dst + pairs * 8, 4, std::uint8_t{0});
  }
  // An odd height leaves the last row unconverted.
  if (h % 2 != 0) std::fill_n(out + (h - 1) * w * 4, w * 4, std::uint8_t{0});
}

void convert_i420_to_rgba(const I420View& p, std::span<std::uint8_t> rgba) {
  convert_i420_to_rgba(p, rgba, convert_kernel());
}

std::vector<std::uint8_t> convert_i420_to_rgba(const I420View& p) {
  // The cast comes first so that the whole product is formed in size_t; the result then passes the
  // size check exactly.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(p.width) * p.height * 4);
  convert_i420_to_rgba(p, out);
  return out;
}

}  // namespace qk_encode
