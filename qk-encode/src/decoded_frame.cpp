/*
 * Tells which pixel forms a frame holds by comparing buffer sizes with its dimensions, and hands
 * them out as plane views or RGBA.
 */
#include "qk_encode/decoded_frame.h"

namespace qk_encode {

std::size_t DecodedFrame::i420_size(std::uint32_t width, std::uint32_t height) {
  // Odd sizes round up: 5x3 takes 15 + 2 * (3 * 2) = 27 bytes.
  const std::size_t chroma = (std::size_t{width} + 1) / 2 * ((std::size_t{height} + 1) / 2);
  return std::size_t{width} * height + 2 * chroma;
}

bool DecodedFrame::has_rgba() const {
  return width != 0 && height != 0 && pixels.size() == std::size_t{width} * height * 4;
}

bool DecodedFrame::has_planes() const { return width != 0 && height != 0 && i420.size() == i420_size(width, height); }

I420View DecodedFrame::planes() const {
  const std::size_t luma = std::size_t{width} * height;
  const std::size_t chroma = (std::size_t{width} + 1) / 2 * ((std::size_t{height} + 1) / 2);
  I420View v;
  // Without planes the view stays default-constructed; otherwise it points into i420.
  if (!has_planes()) return v;
  v.y = i420.data();
  v.u = v.y + luma;
  v.v = v.u + chroma;
  v.y_stride = width;
  v.uv_stride = (width + 1) / 2;
  v.width = width;
  v.height = height;
  return v;
}

std::vector<std::uint8_t> rgba_pixels(const DecodedFrame& frame) {
  // Stored RGBA is preferred, which saves a conversion.
  if (frame.has_rgba()) return frame.pixels;
  if (frame.has_planes()) return convert_i420_to_rgba(frame.planes());
  return {};
}

}  // namespace qk_encode
