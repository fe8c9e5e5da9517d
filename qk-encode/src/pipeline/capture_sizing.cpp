/*
 * Holds the arithmetic behind the capture pipeline: encoder size, starting bitrate, picture
 * interval, bitrate adaptation and the fitting of pictures to the encoder. The adapter works in
 * two stages: reports move an internal target, and a change is handed out only once that target is
 * far enough from the bitrate in use. Fitting crops or shrinks a picture but never enlarges it.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "qk_encode/pipeline/capture_sizing.h"

namespace qk_encode::pipeline {
namespace {

constexpr std::uint32_t MIN_BITRATE = 2'000'000;
constexpr std::uint32_t MAX_BITRATE = 30'000'000;

// Single-precision value back to u32: negative (or NaN) gives 0, too large gives the maximum.
std::uint32_t saturate_u32(float v) {
  // Written as a negated comparison so that NaN, which fails every ordering test, also gives 0.
  // Converting NaN or an out-of-range float to an integer would be undefined.
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::uint32_t clamp_bitrate(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, MIN_BITRATE, MAX_BITRATE));
}

}  // namespace

// Rounds down to an even number but never below 2: 0 and 1 give 2, and 1919 gives 1918.
std::uint32_t even_size(std::uint32_t v) { return v < 3 ? 2 : v & ~1u; }

// Only shrinks: a limit at or above the height changes nothing. 2560x1440 with a limit of 1080
// gives 2560 * 1080 / 1440 = 1920 wide. Both sides are then rounded down to even numbers, so
// 1366x768 limited to 720 goes from 1280.6 to 1280.
std::pair<std::uint32_t, std::uint32_t> encoder_size(std::uint32_t width, std::uint32_t height,
                                                     std::optional<std::uint32_t> max_height) {
  std::uint64_t w = width;
  std::uint64_t h = height;
  if (max_height && *max_height < h && h > 0) {
    w = w * *max_height / h;
    h = *max_height;
  }
  return {static_cast<std::uint32_t>(w) & ~1u, static_cast<std::uint32_t>(h) & ~1u};
}

// Allows a tenth of a bit per pixel: 1920x1080 at 30 fps gives 6,220,800. Preset 1 raises that to
// about 9.95 million and preset 3 lowers it to about 3.42 million. The limits apply before and
// after the factor, so presets scale the clamped base.
std::uint32_t initial_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint8_t preset) {
  const std::uint64_t raw = static_cast<std::uint64_t>(width) * height * fps / 10;
  const std::uint32_t base = clamp_bitrate(raw);
  switch (preset) {
    case 1:
      return clamp_bitrate(saturate_u32(static_cast<float>(base) * 1.6f));
    case 3:
      return clamp_bitrate(saturate_u32(static_cast<float>(base) * 0.55f));
    default:
      return base;
  }
}

// Rounded to the nearest nanosecond: 60 fps gives 16,666,667. A rate of 0 counts as 1, which
// avoids a division by zero.
std::chrono::nanoseconds frame_interval(std::uint32_t fps) {
  const double secs = 1.0 / static_cast<double>(std::max<std::uint32_t>(fps, 1));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(secs * 1e9)));
}

// One bad report cuts the target by a quarter, while a raise by a quarter needs two good reports
// in a row, and the next raise two more. A report between the two bands keeps the target but
// breaks the run. From 10,000,000, a bad report gives 7,500,000 and two good ones give 12,500,000.
void BitrateAdapter::on_report(const QualityReport& report) {
  const std::uint64_t total = static_cast<std::uint64_t>(report.frames_received) + report.frames_dropped;
  // A report without any frames counts as no loss, which avoids dividing zero by zero; its
  // round-trip time still decides.
  const float loss = total == 0 ? 0.0f : static_cast<float>(report.frames_dropped) / static_cast<float>(total);
  const float rtt_ms = static_cast<float>(report.rtt_us) / 1000.0f;
  if (rtt_ms > 150.0f || loss > 0.05f) {
    target_ = std::max(saturate_u32(static_cast<float>(target_) * 0.75f), MIN_BITRATE);
    good_report_ = false;
  } else if (rtt_ms < 80.0f && loss < 0.01f) {
    if (good_report_) {
      target_ = std::min(saturate_u32(static_cast<float>(target_) * 1.25f), MAX_BITRATE);
      good_report_ = false;
    } else {
      good_report_ = true;
    }
  } else {
    good_report_ = false;
  }
}

// Cuts pass once they exceed 5 percent of the current bitrate, raises only above 40 percent. From
// 10,000,000, a first raise to 12,500,000 is held back, and the second, to 15,625,000, is handed
// out. Smaller steps are not lost, as the target keeps them.
std::optional<std::uint32_t> BitrateAdapter::take_change() {
  if (!adaptive_) return std::nullopt;
  const float current = static_cast<float>(current_);
  const float d = static_cast<float>(target_) - current;
  const bool lower = d < 0.0f && -d > current * 0.05f;
  const bool raise = d > 0.0f && d > current * 0.4f;
  if (!lower && !raise) return std::nullopt;
  current_ = target_;
  return current_;
}

tl::expected<qk_capture::CapturedFrame, std::string> fit_frame(qk_capture::CapturedFrame frame, std::uint32_t ew,
                                                               std::uint32_t eh) {
  const std::uint32_t fw = frame.width;
  const std::uint32_t fh = frame.height;
  if (fw < ew || fh < eh) {
    return tl::unexpected(fmt::format("capture resolution changed ({}x{} < encoder {}x{})", fw, fh, ew, eh));
  }
  // A picture of the right size passes through untouched, which is also the only way one carrying
  // just I420 gets through.
  if (fw == ew && fh == eh) return frame;
  // The source converts to I420 only at the encoder size; BGRA is all that can be resized.
  if (frame.pixels.size() != static_cast<std::size_t>(fw) * 4 * fh) {
    return tl::unexpected(fmt::format("captured picture {}x{} has no pixels to fit to encoder {}x{}", fw, fh, ew, eh));
  }

  // Only these fields carry over. captured_at is not among them, and the capture loop sets it on
  // the result.
  qk_capture::CapturedFrame out;
  out.width = ew;
  out.height = eh;
  out.frame_no = frame.frame_no;
  out.timestamp_us = frame.timestamp_us;
  out.pixels.resize(static_cast<std::size_t>(ew) * 4 * eh);
  const std::size_t src_stride = static_cast<std::size_t>(fw) * 4;
  const std::size_t dst_stride = static_cast<std::size_t>(ew) * 4;

  // A difference of at most one pixel each way, as even rounding leaves, is cropped at the right
  // and bottom edges. This keeps pixels sharp where averaging would blur them. The subtractions
  // cannot wrap, since smaller pictures were turned away above.
  if (fw - ew < 2 && fh - eh < 2) {
    for (std::size_t y = 0; y < eh; ++y) {
      std::copy_n(frame.pixels.data() + y * src_stride, dst_stride, out.pixels.data() + y * dst_stride);
    }
    return out;
  }

  // Column boxes are the same for every row: work them out once.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> columns(ew);
  // Each output column averages the source columns from x0 up to but not including x1. Shrinking 5
  // columns to 2 gives 0 to 2 and 2 to 5, so the boxes meet without gap or overlap.
  for (std::uint64_t x = 0; x < ew; ++x) {
    const std::uint64_t x0 = x * fw / ew;
    const std::uint64_t x1 = std::min<std::uint64_t>(fw, std::max((x + 1) * fw / ew, x0 + 1));
    columns[x] = {static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(x1)};
  }
  for (std::uint64_t y = 0; y < eh; ++y) {
    const std::uint64_t y0 = y * fh / eh;
    const std::uint64_t y1 = std::min<std::uint64_t>(fh, std::max((y + 1) * fh / eh, y0 + 1));
    std::uint8_t* dst = out.pixels.data() + y * dst_stride;
    for (std::uint64_t x = 0; x < ew; ++x, dst += 4) {
      const auto [x0, x1] = columns[x];
      std::uint64_t sb = 0, sg = 0, sr = 0;
      for (std::uint64_t sy = y0; sy < y1; ++sy) {
        const std::uint8_t* src = frame.pixels.data() + sy * src_stride + std::size_t{x0} * 4;
        for (std::uint32_t sx = x0; sx < x1; ++sx, src += 4) {
          sb += src[0];
          sg += src[1];
          sr += src[2];
        }
      }
      // The divisor is the number of source pixels in the box, so each channel becomes their
      // average, rounded down. Alpha is not averaged but set to opaque.
      const std::uint64_t count = std::max<std::uint64_t>((y1 - y0) * (x1 - x0), 1);
      dst[0] = static_cast<std::uint8_t>(sb / count);
      dst[1] = static_cast<std::uint8_t>(sg / count);
      dst[2] = static_cast<std::uint8_t>(sr / count);
      dst[3] = 255;
    }
  }
  return out;
}

}  // namespace qk_encode::pipeline
