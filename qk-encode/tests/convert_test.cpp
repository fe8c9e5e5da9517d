/*
 * Checks the conversions between BGRA and I420 in two steps. Fixed colours and tiny pictures first
 * pin down the values, plane layout, clamping and untouched edges. The ConvertKernels tests then
 * take ConvertKernel::Scalar as the reference and demand the same bytes from the fast kernels,
 * over noise, awkward sizes and padded rows. Buffers are often filled with marker bytes
 * beforehand, so that a byte written by one side and not by the other shows up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "qk_encode/convert.h"
#include "support/kernel_noise.h"

namespace qk_encode {
namespace {

using test_support::fast_kernels;
using test_support::Noise;

// The defaulted comparison lets a table row check all three components with one EXPECT_EQ.
struct Yuv {
  int y, u, v;
  bool operator==(const Yuv&) const = default;
};

// A 2x2 picture of one colour through bgra_to_i420.
Yuv convert_solid(std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a = 255) {
  std::vector<std::uint8_t> bgra;
  for (int i = 0; i < 4; ++i) bgra.insert(bgra.end(), {b, g, r, a});
  std::array<std::uint8_t, 4> y{};
  std::array<std::uint8_t, 1> u{}, v{};
  bgra_to_i420(bgra, 2, 2, y, u, v);
  // One colour must give one luma value. The single chroma sample is the average of four equal
  // pixels, hence the colour's own: for a channel at 255, (4 * 255 + 2) >> 2 = 255.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(y[i], y[0]);
  return {y[0], u[0], v[0]};
}

// The expected values are in video range: black and white give Y 16 and 235, not 0 and 255, and
// colours without a tint have U = V = 128.
TEST(BgraToI420, ColourTable) {
  struct Case {
    const char* name;
    std::uint8_t b, g, r;
    Yuv expected;
  };
  const Case cases[] = {
      {"black", 0, 0, 0, {16, 128, 128}},  {"white", 255, 255, 255, {235, 128, 128}}, {"red", 0, 0, 255, {82, 90, 240}},
      {"green", 0, 255, 0, {144, 54, 34}}, {"blue", 255, 0, 0, {41, 240, 110}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert_solid(c.b, c.g, c.r), c.expected) << c.name;
    // Alpha has no influence.
    EXPECT_EQ(convert_solid(c.b, c.g, c.r, 0), c.expected) << c.name;
  }
}

TEST(BgraToI420, ChromaIsTheRoundedBlockAverage) {
  // Two black and two white pixels: each channel averages (0 + 0 + 255 + 255 + 2) >> 2 = 128.
  const std::vector<std::uint8_t> bgra = {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255};
  std::array<std::uint8_t, 4> y{};
  std::array<std::uint8_t, 1> u{}, v{};
  bgra_to_i420(bgra, 2, 2, y, u, v);
  // Luma is kept per pixel, so the black and white diagonals survive as 16 and 235. The whole
  // block shares one U and one V, neutral here because its average is grey.
  EXPECT_EQ(y[0], 16);
  EXPECT_EQ(y[1], 235);
  EXPECT_EQ(y[2], 235);
  EXPECT_EQ(y[3], 16);
  EXPECT_EQ(u[0], 128);
  EXPECT_EQ(v[0], 128);
}

TEST(BgraToI420, PlanesFollowTheBlocks) {
  // 4x2: left block red, right block blue; planes have strides 4, 2, 2.
  std::vector<std::uint8_t> bgra;
  for (int row = 0; row < 2; ++row) {
    // In B, G, R, A order this row is two red pixels, then two blue ones.
    bgra.insert(bgra.end(), {0, 0, 255, 255, 0, 0, 255, 255, 255, 0, 0, 255, 255, 0, 0, 255});
  }
  std::array<std::uint8_t, 8> y{};
  std::array<std::uint8_t, 2> u{}, v{};
  bgra_to_i420(bgra, 4, 2, y, u, v);
  // Luma runs along whole rows, two values of 82 and two of 41 in each, while chroma has one
  // sample per block. Red gives U 90 and V 240, blue gives 240 and 110, so swapped planes or
  // blocks would be noticed.
  EXPECT_EQ((std::array<std::uint8_t, 8>{82, 82, 41, 41, 82, 82, 41, 41}), y);
  EXPECT_EQ((std::array<std::uint8_t, 2>{90, 240}), u);
  EXPECT_EQ((std::array<std::uint8_t, 2>{240, 110}), v);
}

struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

Rgba convert_yuv(std::uint8_t y, std::uint8_t u, std::uint8_t v) {
  const std::array<std::uint8_t, 4> yp{y, y, y, y};
  // Both rows of the picture share one chroma sample, so the strides are 2 for luma and 1 for
  // chroma. The view only points at yp and the parameters, which live until this function returns.
  I420View view{yp.data(), &u, &v, 2, 1, 2, 2};
  const auto out = convert_i420_to_rgba(view);
  EXPECT_EQ(out.size(), 16u);
  // Four pixels of four bytes make the 16 checked above; the first pixel stands for all, as they
  // have the same input.
  return {out[0], out[1], out[2], out[3]};
}

// With neutral chroma only Y counts: 16 becomes 0 and 235 becomes 255, as (235 - 16) * 255 / 219 =
// 255. Alpha is 255 in every row, as I420 carries none.
TEST(I420ToRgba, ColourTableAndClamping) {
  struct Case {
    const char* name;
    std::uint8_t y, u, v;
    Rgba expected;
  };
  const Case cases[] = {
      {"black", 16, 128, 128, {0, 0, 0, 255}},
      {"white", 235, 128, 128, {255, 255, 255, 255}},
      // The encoder's red, green and blue come back close to the originals.
      {"red", 82, 90, 240, {255, 1, 0, 255}},
      {"green", 144, 54, 34, {0, 254, 0, 255}},
      {"blue", 41, 240, 110, {0, 0, 255, 255}},
      // Below 16 and above 235 clamp to 0 and 255.
      {"below black", 0, 128, 128, {0, 0, 0, 255}},
      {"above white", 255, 128, 128, {255, 255, 255, 255}},
      // Extreme chroma clamps per channel.
      {"extreme", 128, 255, 255, {255, 0, 255, 255}},
      {"extreme low", 128, 0, 0, {0, 255, 0, 255}},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_yuv(c.y, c.u, c.v), c.expected) << c.name;
}

TEST(I420ToRgba, StridesAndOddSizesLeaveTheLastColumnAndRowZero) {
  // 3x3 picture with padded planes (strides 8 and 5): only the top-left 2x2 is converted.
  std::vector<std::uint8_t> y(8 * 3, 235), u(5 * 2, 128), v(5 * 2, 128);
  // Three rows of luma need two rows of chroma, (3 + 1) / 2, which is why u and v hold 5 * 2
  // bytes.
  I420View view{y.data(), u.data(), v.data(), 8, 5, 3, 3};
  const auto out = convert_i420_to_rgba(view);
  ASSERT_EQ(out.size(), 3u * 3u * 4u);
  // The output has no row padding, whatever the strides of the input: pixel (2, 2) starts at (2 *
  // 3 + 2) * 4 = 32, the last four of 36 bytes.
  auto at = [&](int x, int yy) {
    const std::size_t i = (static_cast<std::size_t>(yy) * 3 + x) * 4;
    return Rgba{out[i], out[i + 1], out[i + 2], out[i + 3]};
  };
  EXPECT_EQ(at(0, 0), (Rgba{255, 255, 255, 255}));
  EXPECT_EQ(at(1, 1), (Rgba{255, 255, 255, 255}));
  // The edge is zero in alpha as well, so it is transparent, unlike a converted black pixel with
  // its alpha of 255.
  EXPECT_EQ(at(2, 0), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(at(2, 2), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(at(0, 2), (Rgba{0, 0, 0, 0}));
}

TEST(I420ToRgba, AReusedBufferNeedsNoClearing) {
  // Random planes of odd sizes and padded strides: writing into a buffer full of leftovers gives
  // exactly what a fresh, zeroed buffer gets, the unconverted edge included.
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after a few steps. The
    // fixed seed gives the same planes on each run.
    return static_cast<std::uint8_t>(seed >> 24);
  };
  for (auto [w, h] : {std::pair{17u, 9u}, std::pair{16u, 8u}, std::pair{1u, 1u}, std::pair{33u, 2u}}) {
    // For 17x9 this gives a luma stride of 22 and a chroma stride of 9 + 3 = 12. In the 1x1
    // picture there is no full 2x2 block, so the whole output is edge and has to be zeroed.
    const std::uint32_t ys = w + 5, cs = (w + 1) / 2 + 3;
    std::vector<std::uint8_t> y(ys * h), u(cs * ((h + 1) / 2)), v(cs * ((h + 1) / 2));
    for (auto* plane : {&y, &u, &v}) {
      for (auto& b : *plane) b = next();
    }
    I420View view{y.data(), u.data(), v.data(), ys, cs, w, h};
    const auto fresh = convert_i420_to_rgba(view);
    std::vector<std::uint8_t> reused(fresh.size(), 0xa5);
    convert_i420_to_rgba(view, reused);
    EXPECT_EQ(reused, fresh) << w << "x" << h;
  }
}

// Sizes around the kernels' steps (16 and 32 pixels), odd ones, and a full-size picture.
constexpr std::pair<std::uint32_t, std::uint32_t> KERNEL_SIZES[] = {
    {1, 1},   {2, 2},  {3, 5},  {14, 2},  {16, 4}, {17, 3},  {30, 6},  {31, 7},     {32, 2},     {33, 9},
    {46, 10}, {48, 2}, {63, 5}, {64, 64}, {66, 4}, {97, 13}, {130, 6}, {1366, 768}, {1921, 1081}};

TEST(ConvertKernels, BgraToI420MatchesTheScalarFormulasExactly) {
  Noise noise(7);
  for (ConvertKernel kernel : fast_kernels()) {
    for (auto [w, h] : KERNEL_SIZES) {
      std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
      noise.fill(bgra);
      // For 1x1, luma / 4 is 0; the extra byte keeps the chroma planes from being empty and
      // catches a write just past the samples in even sizes.
      const std::size_t luma = static_cast<std::size_t>(w) * h;
      // Planes start from the same leftovers, so bytes a conversion leaves alone compare too.
      std::vector<std::uint8_t> y0(luma, 0x5a), u0(luma / 4 + 1, 0x5a), v0(luma / 4 + 1, 0x5a);
      auto y1 = y0, u1 = u0, v1 = v0;
      bgra_to_i420(bgra, w, h, y0, u0, v0, ConvertKernel::Scalar);
      bgra_to_i420(bgra, w, h, y1, u1, v1, kernel);
      EXPECT_EQ(y1, y0) << to_string(kernel) << " " << w << "x" << h;
      EXPECT_EQ(u1, u0) << to_string(kernel) << " " << w << "x" << h;
      EXPECT_EQ(v1, v0) << to_string(kernel) << " " << w << "x" << h;
    }
  }
}

// Straight from a capture image: rows with padding after them, a fourth byte of noise, and one
// more column and row than the picture (cropped off). The planes must be the ones the packed,
// opaque picture gives.
TEST(ConvertKernels, BgrxRowsWithPaddingGiveThePackedPicturesPlanes) {
  Noise noise(23);
  std::vector<ConvertKernel> kernels = fast_kernels();
  // Scalar is tested too, since the reference comes from bgra_to_i420 and bgrx_to_i420 is a
  // separate way in, with its own stride and crop.
  kernels.push_back(ConvertKernel::Scalar);
  for (ConvertKernel kernel : kernels) {
    for (auto [sw, sh] : KERNEL_SIZES) {
      // Clearing the lowest bit rounds down to even: 1921x1081 becomes 1920x1080 and loses a
      // column and a row, 16x4 loses nothing, and 1x1 becomes 0x0 and is skipped.
      const std::uint32_t w = sw & ~1u, h = sh & ~1u;
      if (w == 0 || h == 0) continue;
      for (std::size_t pad : {std::size_t{0}, std::size_t{12}, std::size_t{64}}) {
        // The stride is in bytes and counts the cropped column: 17 pixels with 12 bytes of padding
        // make 80, although only 16 pixels are converted.
        const std::size_t stride = std::size_t{sw} * 4 + pad;
        std::vector<std::uint8_t> image(stride * sh);
        noise.fill(image);
        std::vector<std::uint8_t> packed(std::size_t{w} * h * 4);
        for (std::size_t row = 0; row < h; ++row) {
          for (std::size_t x = 0; x < w; ++x) {
            // Only B, G and R are copied; the fourth byte is set to 255 instead. If a kernel let
            // the noise in that byte leak into a plane, the results would differ.
            std::copy_n(image.data() + row * stride + x * 4, 3, packed.data() + (row * w + x) * 4);
            packed[(row * w + x) * 4 + 3] = 255;
          }
        }
        const std::size_t luma = std::size_t{w} * h;
        std::vector<std::uint8_t> y(luma), u(luma / 4), v(luma / 4);
        bgra_to_i420(packed, w, h, y, u, v, ConvertKernel::Scalar);
        // bgrx_to_i420 fills one buffer with Y, U and V back to back, so the reference planes are
        // joined in that order: 64 + 16 + 16 = 96 bytes for 16x4.
        std::vector<std::uint8_t> expected = y;
        expected.insert(expected.end(), u.begin(), u.end());
        expected.insert(expected.end(), v.begin(), v.end());
        std::vector<std::uint8_t> got(expected.size(), 0x3c);
        bgrx_to_i420(image.data(), stride, w, h, got, kernel);
        ASSERT_EQ(got, expected) << to_string(kernel) << " " << w << "x" << h << " of " << sw << "x" << sh << " stride "
                                 << stride;
      }
    }
  }
}

TEST(ConvertKernels, I420ToRgbaMatchesTheScalarFormulasExactlyAtAnyStride) {
  Noise noise(11);
  for (ConvertKernel kernel : fast_kernels()) {
    for (auto [w, h] : KERNEL_SIZES) {
      for (std::uint32_t pad : {0u, 3u, 17u}) {
        // Chroma rows have at least one spare byte, even with pad 0. For w = 17 and pad 3 the
        // strides are 20 and 9 + 1 + 1 = 11, so rows start at odd addresses too.
        const std::uint32_t ys = w + pad, cs = (w + 1) / 2 + pad / 2 + 1;
        std::vector<std::uint8_t> y(static_cast<std::size_t>(ys) * h), u(static_cast<std::size_t>(cs) * ((h + 1) / 2)),
            v(u.size());
        noise.fill(y);
        noise.fill(u);
        noise.fill(v);
        const I420View view{y.data(), u.data(), v.data(), ys, cs, w, h};
        // The two buffers start with different leftovers, so a byte that both kernels fail to
        // write counts as a mismatch. The unconverted edge must therefore be zeroed by each of
        // them.
        std::vector<std::uint8_t> expected(static_cast<std::size_t>(w) * h * 4, 0xa5), got(expected.size(), 0x3c);
        convert_i420_to_rgba(view, expected, ConvertKernel::Scalar);
        convert_i420_to_rgba(view, got, kernel);
        ASSERT_EQ(got, expected) << to_string(kernel) << " " << w << "x" << h << " stride " << ys;
      }
    }
  }
}

// Every combination of y, u and v, both pixels of a pair: a picture per u, whose pair i has
// v = i and whose rows run through every y.
TEST(ConvertKernels, I420ToRgbaMatchesTheScalarFormulasForEveryColour) {
  // 512 columns make 256 pairs, one for each v, and 256 rows are enough for each y. With 256
  // pictures for u that covers all 2^24 combinations.
  constexpr std::uint32_t W = 512, H = 256;
  std::vector<std::uint8_t> y(std::size_t{W} * H), u(std::size_t{W / 2} * (H / 2)), v(u.size());
  for (std::uint32_t row = 0; row < H; ++row) {
    // The sum wraps at 256, so going down any column meets each y once. Even and odd columns both
    // do so, which covers either pixel of a pair.
    for (std::uint32_t x = 0; x < W; ++x) y[std::size_t{row} * W + x] = static_cast<std::uint8_t>(row + x);
  }
  // Each chroma row counts from 0 to 255 again, so pair i keeps v = i over the full height of the
  // picture.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i % (W / 2));
  std::vector<std::uint8_t> expected(std::size_t{W} * H * 4), got(expected.size());
  for (std::uint32_t chroma = 0; chroma < 256; ++chroma) {
    // Only u changes from picture to picture. The size is even, so there is no edge and both
    // outputs are overwritten in full each time.
    std::fill(u.begin(), u.end(), static_cast<std::uint8_t>(chroma));
    const I420View view{y.data(), u.data(), v.data(), W, W / 2, W, H};
    convert_i420_to_rgba(view, expected, ConvertKernel::Scalar);
    for (ConvertKernel kernel : fast_kernels()) {
      convert_i420_to_rgba(view, got, kernel);
      ASSERT_EQ(got, expected) << to_string(kernel) << " u " << chroma;
    }
  }
}

TEST(ConvertKernels, TheDefaultIsTheFastestTheProcessorHas) {
  const ConvertKernel before = convert_kernel();
  EXPECT_NE(before, ConvertKernel::Scalar);
  EXPECT_EQ(set_convert_kernel(ConvertKernel::Scalar), ConvertKernel::Scalar);
  EXPECT_EQ(convert_kernel(), ConvertKernel::Scalar);
  // The choice outlasts the call, so it is put back for the tests that run later in the same
  // process. The checks above are EXPECTs, which do not leave the test, so this line is reached
  // even when one fails.
  set_convert_kernel(before);
  EXPECT_EQ(convert_kernel(), before);
}

}  // namespace
}  // namespace qk_encode
