#include "shell/frame_image.h"

#include <limits>

namespace qk_ui::shell {

namespace {
void release_frame(void* held) { delete static_cast<qk_encode::DecodedFrameHandle*>(held); }
}  // namespace

QImage wrap_decoded_frame(qk_encode::DecodedFrameHandle frame) {
  if (!frame || frame->width == 0 || frame->height == 0) return {};
  constexpr auto INT_MAX_VALUE = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
  if (frame->width > INT_MAX_VALUE / 4 || frame->height > INT_MAX_VALUE) return {};
  const qsizetype row = static_cast<qsizetype>(frame->width) * 4;
  if (frame->pixels.size() != static_cast<std::size_t>(row) * frame->height) return {};
  const uchar* pixels = frame->pixels.data();
  const int width = static_cast<int>(frame->width), height = static_cast<int>(frame->height);
  auto* held = new qk_encode::DecodedFrameHandle(std::move(frame));
  // Read-only: whoever wants to change the pixels gets a copy of their own.
  QImage image(pixels, width, height, row, QImage::Format_RGBX8888, release_frame, held);
  if (image.isNull()) delete held;  // QImage calls the release only for an image it made
  return image;
}

}  // namespace qk_ui::shell
