/*
 * Converts a captured frame to I420 and back, giving tests a reference picture that carries colour
 * conversion loss only.
 */
#include "support/media_helpers.h"

#include "qk_encode/convert.h"

namespace qk_encode::test {

std::vector<std::uint8_t> colour_round_trip(const qk_capture::CapturedFrame& frame) {
  const std::size_t luma = static_cast<std::size_t>(frame.width) * frame.height;
  // A quarter of the luma size fits even dimensions: 4x2 gives 8 and 2.
  std::vector<std::uint8_t> y(luma), u(luma / 4), v(luma / 4);
  bgra_to_i420(frame.pixels, frame.width, frame.height, y, u, v);
  I420View view{y.data(), u.data(), v.data(), frame.width, frame.width / 2, frame.width, frame.height};
  return convert_i420_to_rgba(view);
}

}  // namespace qk_encode::test
