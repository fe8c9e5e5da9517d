// The picture scaler: worked values of its sampling, equal sizes as a pure reordering, a
// floating-point bilinear reference within rounding, the SSE2 and AVX2 kernels against the
// scalar one at odd sizes, crops and extreme ratios, the one pass from I420 planes against
// converting to RGBA and then scaling, and the steady state without allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "qk_encode/picture_scale.h"
#include "support/kernel_noise.h"

namespace qk_encode {
namespace {

using test_support::fast_kernels;
using test_support::Noise;

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> bytes;

  Picture(std::uint32_t w, std::uint32_t h, std::size_t pad = 0, std::uint8_t fill = 0)
      : width(w), height(h), stride(std::size_t{w} * 4 + pad), bytes(stride * h, fill) {}
  RgbaView view() const { return {bytes.data(), stride, width, height}; }
  std::uint8_t* px(std::uint32_t x, std::uint32_t y) { return bytes.data() + y * stride + std::size_t{x} * 4; }
  const std::uint8_t* px(std::uint32_t x, std::uint32_t y) const {
    return bytes.data() + y * stride + std::size_t{x} * 4;
  }
};

Picture grey_row(std::initializer_list<std::uint8_t> values, bool vertical = false) {
  const auto n = static_cast<std::uint32_t>(values.size());
  Picture p(vertical ? 1 : n, vertical ? n : 1);
  std::uint32_t i = 0;
  for (std::uint8_t v : values) {
    std::uint8_t* q = vertical ? p.px(0, i) : p.px(i, 0);
    q[0] = q[1] = q[2] = v;
    q[3] = 255;
    ++i;
  }
  return p;
}

Picture scaled(const RgbaView& src, std::uint32_t w, std::uint32_t h, PixelOrder order, ConvertKernel kernel,
               std::size_t pad = 0) {
  Picture out(w, h, pad, 0x5a);
  PictureScaler scaler;
  scaler.scale(src, out.bytes.data(), out.stride, w, h, order, kernel);
  return out;
}

TEST(PictureScaler, WorkedValuesAlongEitherAxis) {
  struct Case {
    std::initializer_list<std::uint8_t> in;
    std::uint32_t out_len;
    std::vector<int> want;
  };
  const Case cases[] = {
      // Twice as long: centres at -0.25 (kept at 0), 0.25, 0.75 and 1.25 (kept at 1).
      {{0, 255}, 4, {0, 64, 191, 255}},
      // Half as long: centres at 0.5 and 2.5, half way between two pixels each.
      {{0, 100, 200, 255}, 2, {50, 228}},
      // One pixel stretched, and a picture brought down to one: its middle.
      {{77}, 3, {77, 77, 77}},
      {{0, 100, 200}, 1, {100}},
      // A third longer: centres at -0.125, 0.625, 1.375 and 2.125, the outer two kept inside.
      {{0, 255, 0}, 4, {0, 159, 159, 0}},
  };
  for (const Case& c : cases) {
    for (bool vertical : {false, true}) {
      const Picture in = grey_row(c.in, vertical);
      const Picture out = scaled(in.view(), vertical ? 1 : c.out_len, vertical ? c.out_len : 1, PixelOrder::Rgbx,
                                 ConvertKernel::Scalar);
      std::vector<int> got;
      for (std::uint32_t i = 0; i < c.out_len; ++i) got.push_back(vertical ? out.px(0, i)[0] : out.px(i, 0)[0]);
      EXPECT_EQ(got, c.want) << (vertical ? "rows" : "columns") << " to " << c.out_len;
    }
  }
}

TEST(PictureScaler, EqualSizesReorderEveryPixelAndLeaveRowPaddingAlone) {
  Noise noise(3);
  Picture src(37, 5, 12);
  noise.fill(src.bytes);  // alpha too: the output's fourth byte is 255 whatever it was
  std::vector<ConvertKernel> kernels = fast_kernels();
  kernels.push_back(ConvertKernel::Scalar);
  for (ConvertKernel k : kernels) {
    for (PixelOrder order : {PixelOrder::Bgrx, PixelOrder::Rgbx}) {
      const Picture out = scaled(src.view(), 37, 5, order, k, 8);
      for (std::uint32_t y = 0; y < 5; ++y) {
        for (std::uint32_t x = 0; x < 37; ++x) {
          const std::uint8_t* s = src.px(x, y);
          const std::uint8_t* d = out.px(x, y);
          const bool bgrx = order == PixelOrder::Bgrx;
          ASSERT_EQ(d[0], bgrx ? s[2] : s[0]) << to_string(k) << " " << x << "," << y;
          ASSERT_EQ(d[1], s[1]);
          ASSERT_EQ(d[2], bgrx ? s[0] : s[2]);
          ASSERT_EQ(d[3], 255);
        }
        for (std::size_t b = 37 * 4; b < out.stride; ++b) ASSERT_EQ(out.bytes[y * out.stride + b], 0x5a);
      }
    }
  }
}

// The bilinear picture in floating point: each output within the rounding of the two 8-bit
// steps and the 1/256 weights. Catches a table that picks the wrong pixels or weights.
TEST(PictureScaler, StaysWithinRoundingOfFloatingPointBilinear) {
  Noise noise(11);
  struct Size {
    std::uint32_t sw, sh, dw, dh;
  };
  for (const Size s : {Size{64, 48, 41, 31}, Size{40, 30, 97, 61}, Size{19, 7, 19, 23}, Size{255, 3, 16, 2}}) {
    Picture src(s.sw, s.sh);
    noise.fill(src.bytes);
    const Picture out = scaled(src.view(), s.dw, s.dh, PixelOrder::Rgbx, ConvertKernel::Scalar);
    auto centre = [](std::uint32_t i, std::uint32_t from, std::uint32_t to) {
      return std::clamp((i + 0.5) * from / to - 0.5, 0.0, double(from - 1));
    };
    int worst = 0;
    for (std::uint32_t y = 0; y < s.dh; ++y) {
      const double cy = centre(y, s.sh, s.dh);
      const auto y0 = static_cast<std::uint32_t>(cy), y1 = std::min(y0 + 1, s.sh - 1);
      for (std::uint32_t x = 0; x < s.dw; ++x) {
        const double cx = centre(x, s.sw, s.dw);
        const auto x0 = static_cast<std::uint32_t>(cx), x1 = std::min(x0 + 1, s.sw - 1);
        for (int c = 0; c < 3; ++c) {
          auto at = [&](std::uint32_t px, std::uint32_t py) { return double(src.px(px, py)[c]); };
          const double top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * (cx - x0);
          const double bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * (cx - x0);
          const double want = top + (bottom - top) * (cy - y0);
          worst = std::max(worst, std::abs(int(out.px(x, y)[c]) - int(std::lround(want))));
        }
      }
    }
    EXPECT_LE(worst, 2) << s.sw << "x" << s.sh << " to " << s.dw << "x" << s.dh;
  }
}

TEST(PictureScaler, KernelsGiveTheScalarBytesAtOddSizesCropsAndExtremeRatios) {
  Noise noise(29);
  struct Size {
    std::uint32_t sw, sh, dw, dh;
  };
  const Size sizes[] = {{1920, 1080, 1842, 1036},
                        {1920, 1080, 1556, 875},
                        {2560, 1440, 1556, 875},
                        {1280, 720, 1556, 875},
                        {1921, 1081, 1921, 1081},
                        {33, 17, 33, 17},
                        {1, 1, 1, 1},
                        {1, 1, 37, 19},
                        {3, 1, 1000, 1},
                        {1, 1000, 1, 3},
                        {1920, 1080, 7, 3},
                        {7, 5, 1920, 1080},
                        {17, 9, 16, 8},
                        {31, 3, 33, 5},
                        {2, 2, 3, 3},
                        {64, 2, 9, 1},
                        // Ratios where groups of eight columns reach just past sixteen source
                        // pixels or just within them, mixed along a row.
                        {1900, 10, 1000, 5},
                        {1920, 8, 1024, 4},
                        {1000, 4, 531, 3},
                        // Three times as large: every third column and row lies on a source
                        // pixel (its right neighbour's weight 0).
                        {640, 360, 1920, 1080}};
  for (ConvertKernel k : fast_kernels()) {
    for (const Size& s : sizes) {
      // A crop: the picture is the inner part of a larger one, its rows padded.
      Picture big(s.sw + 5, s.sh + 2, 16);
      noise.fill(big.bytes);
      RgbaView crop{big.px(3, 1), big.stride, s.sw, s.sh};
      for (PixelOrder order : {PixelOrder::Bgrx, PixelOrder::Rgbx}) {
        const Picture want = scaled(crop, s.dw, s.dh, order, ConvertKernel::Scalar, 4);
        const Picture got = scaled(crop, s.dw, s.dh, order, k, 4);
        ASSERT_EQ(got.bytes, want.bytes) << to_string(k) << " " << s.sw << "x" << s.sh << " to " << s.dw << "x" << s.dh
                                         << (order == PixelOrder::Bgrx ? " BGRX" : " RGBX");
      }
    }
  }
}

// An I420 picture of noise (extremes included, so the conversion clamps), its rows padded.
struct Planes {
  std::uint32_t width = 0, height = 0, y_stride = 0, uv_stride = 0;
  std::vector<std::uint8_t> y, u, v;

  Planes(std::uint32_t w, std::uint32_t h, Noise& noise)
      : width(w), height(h), y_stride(w + 7), uv_stride((w + 1) / 2 + 3) {
    y.resize(std::size_t{y_stride} * h);
    u.resize(std::size_t{uv_stride} * ((h + 1) / 2));
    v.resize(u.size());
    noise.fill(y);
    noise.fill(u);
    noise.fill(v);
  }
  I420View view() const { return {y.data(), u.data(), v.data(), y_stride, uv_stride, width, height}; }
};

// The reference path: the whole picture to RGBA with the scalar formulas, then the rectangle
// of it scaled by the scalar kernel.
Picture converted_then_scaled(const Planes& src, const PictureRect& crop, std::uint32_t w, std::uint32_t h,
                              PixelOrder order) {
  Picture rgba(src.width, src.height);
  convert_i420_to_rgba(src.view(), rgba.bytes, ConvertKernel::Scalar);
  const RgbaView part{rgba.px(crop.x, crop.y), rgba.stride, crop.width, crop.height};
  return scaled(part, w, h, order, ConvertKernel::Scalar, 4);
}

TEST(PictureScaler, FromPlanesEveryKernelGivesTheBytesOfConvertingThenScaling) {
  Noise noise(41);
  struct Case {
    std::uint32_t iw, ih;  // the picture
    PictureRect crop;
    std::uint32_t dw, dh;
  };
  const Case cases[] = {
      // The window's usual cases: the whole picture fitted into a smaller area, or into a larger one.
      {1920, 1080, {0, 0, 1920, 1080}, 1842, 1036},
      {1280, 720, {0, 0, 1280, 720}, 1556, 875},
      // Actual size: an even, an odd and a one-pixel crop, unscaled.
      {1920, 1080, {318, 123, 1284, 834}, 1284, 834},
      {1921, 1081, {317, 121, 1283, 835}, 1283, 835},
      {9, 7, {3, 5, 1, 1}, 1, 1},
      // Odd picture sizes, whose last column and row the conversion leaves black, whole and cropped.
      {1921, 1081, {0, 0, 1921, 1081}, 1921, 1081},
      {33, 17, {0, 0, 33, 17}, 20, 40},
      {33, 17, {1, 1, 32, 16}, 97, 3},
      {1, 1, {0, 0, 1, 1}, 5, 3},
      {3, 3, {0, 0, 3, 3}, 3, 3},
      // Extreme ratios, and one row or column.
      {1920, 1080, {0, 0, 1920, 1080}, 7, 3},
      {7, 5, {0, 0, 7, 5}, 1920, 1080},
      {64, 2, {5, 1, 59, 1}, 9, 1},
      {2, 64, {1, 3, 1, 61}, 1, 200},
      // Three times as large: every third column and row on a source pixel.
      {640, 360, {0, 0, 640, 360}, 1920, 1080},
  };
  std::vector<ConvertKernel> kernels = fast_kernels();
  kernels.push_back(ConvertKernel::Scalar);
  for (const Case& c : cases) {
    const Planes src(c.iw, c.ih, noise);
    for (PixelOrder order : {PixelOrder::Bgrx, PixelOrder::Rgbx}) {
      const Picture want = converted_then_scaled(src, c.crop, c.dw, c.dh, order);
      for (ConvertKernel k : kernels) {
        Picture got(c.dw, c.dh, 4, 0x5a);
        PictureScaler scaler;
        scaler.scale(src.view(), c.crop, got.bytes.data(), got.stride, c.dw, c.dh, order, k);
        ASSERT_EQ(got.bytes, want.bytes) << to_string(k) << " " << c.iw << "x" << c.ih << " crop " << c.crop.x << ","
                                         << c.crop.y << " " << c.crop.width << "x" << c.crop.height << " to " << c.dw
                                         << "x" << c.dh << (order == PixelOrder::Bgrx ? " BGRX" : " RGBX");
      }
    }
  }
}

// One scaler serves pictures and rectangles of changing sizes in turn, as the window's does
// when it is resized or its view mode changes: no row is taken from the picture before.
TEST(PictureScaler, FromPlanesOneScalerFollowsChangingSizesAndPictures) {
  Noise noise(43);
  struct Step {
    std::uint32_t iw, ih;
    PictureRect crop;
    std::uint32_t dw, dh;
  };
  const Step steps[] = {{640, 360, {0, 0, 640, 360}, 500, 281},   {640, 360, {0, 0, 640, 360}, 500, 281},
                        {640, 360, {71, 40, 498, 280}, 498, 280}, {641, 361, {0, 0, 641, 361}, 900, 507},
                        {64, 36, {0, 0, 64, 36}, 500, 281},       {640, 360, {0, 0, 640, 360}, 500, 281}};
  PictureScaler scaler;
  for (const Step& s : steps) {
    const Planes src(s.iw, s.ih, noise);
    const Picture want = converted_then_scaled(src, s.crop, s.dw, s.dh, PixelOrder::Bgrx);
    Picture got(s.dw, s.dh, 4, 0x5a);
    scaler.scale(src.view(), s.crop, got.bytes.data(), got.stride, s.dw, s.dh, PixelOrder::Bgrx);
    ASSERT_EQ(got.bytes, want.bytes) << s.iw << "x" << s.ih << " to " << s.dw << "x" << s.dh;
  }
}

// The byte order may change between pictures of one size (a window moved to another
// renderer): each picture is made in the order it asks for.
TEST(PictureScaler, OneScalerFollowsAChangingByteOrder) {
  Noise noise(59);
  Picture src(640, 360);
  noise.fill(src.bytes);
  const Planes planes(640, 360, noise);
  const PictureRect whole{0, 0, 640, 360};
  for (ConvertKernel k : fast_kernels()) {
    PictureScaler scaler;
    for (PixelOrder order : {PixelOrder::Bgrx, PixelOrder::Rgbx, PixelOrder::Bgrx}) {
      const char* name = order == PixelOrder::Bgrx ? " BGRX" : " RGBX";
      Picture got(500, 281, 4, 0x5a);
      scaler.scale(src.view(), got.bytes.data(), got.stride, 500, 281, order, k);
      ASSERT_EQ(got.bytes, scaled(src.view(), 500, 281, order, ConvertKernel::Scalar, 4).bytes) << to_string(k) << name;
      scaler.scale(planes.view(), whole, got.bytes.data(), got.stride, 500, 281, order, k);
      ASSERT_EQ(got.bytes, converted_then_scaled(planes, whole, 500, 281, order).bytes) << to_string(k) << name;
    }
  }
}

TEST(PictureScaler, FromPlanesARectangleOutsideThePictureOrAnEmptyOneWritesNothing) {
  Noise noise(47);
  const Planes src(64, 36, noise);
  const PictureRect rects[] = {{0, 0, 65, 36}, {1, 0, 64, 36}, {0, 30, 64, 7}, {64, 0, 1, 1}, {0, 0, 0, 10}};
  for (const PictureRect& r : rects) {
    Picture out(16, 16, 0, 0x5a);
    PictureScaler scaler;
    scaler.scale(src.view(), r, out.bytes.data(), out.stride, 16, 16, PixelOrder::Bgrx);
    EXPECT_TRUE(std::all_of(out.bytes.begin(), out.bytes.end(), [](std::uint8_t b) { return b == 0x5a; }))
        << r.x << "," << r.y << " " << r.width << "x" << r.height;
  }
}

TEST(PictureScaler, AStreamOfOneSizeAllocatesNothingAfterTheFirstPicture) {
  Picture src(640, 360);
  Picture out(500, 281);
  PictureScaler scaler;
  scaler.scale(src.view(), out.bytes.data(), out.stride, 500, 281, PixelOrder::Bgrx);
  const std::size_t first = scaler.allocations();
  EXPECT_GT(first, 0u);
  for (int i = 0; i < 10; ++i) scaler.scale(src.view(), out.bytes.data(), out.stride, 500, 281, PixelOrder::Bgrx);
  EXPECT_EQ(scaler.allocations(), first);
  // A smaller window reuses what there is; only a larger one grows the tables.
  scaler.scale(src.view(), out.bytes.data(), out.stride, 400, 200, PixelOrder::Bgrx);
  EXPECT_EQ(scaler.allocations(), first);
  Picture wide(700, 390);
  scaler.scale(src.view(), wide.bytes.data(), wide.stride, 700, 390, PixelOrder::Bgrx);
  EXPECT_GT(scaler.allocations(), first);

  // From planes likewise, scaled or not.
  Noise noise(53);
  const Planes planes(640, 360, noise);
  PictureScaler from_planes;
  auto both = [&] {
    from_planes.scale(planes.view(), {0, 0, 640, 360}, out.bytes.data(), out.stride, 500, 281, PixelOrder::Bgrx);
    from_planes.scale(planes.view(), {70, 40, 500, 281}, out.bytes.data(), out.stride, 500, 281, PixelOrder::Bgrx);
  };
  both();
  const std::size_t planes_first = from_planes.allocations();
  EXPECT_GT(planes_first, 0u);
  for (int i = 0; i < 10; ++i) both();
  EXPECT_EQ(from_planes.allocations(), planes_first);
}

}  // namespace
}  // namespace qk_encode
