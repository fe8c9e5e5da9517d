#include "session/picture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "session/remote_input.h"

namespace qk::ui::session {

namespace {

constexpr std::size_t ROW_ALIGN = 64;

// A picture the window can draw at all: its pixels or planes match its size, and a QImage can
// hold it.
bool drawable(const qk_encode::DecodedFrame& f) {
  constexpr auto INT_MAX_VALUE = static_cast<std::uint32_t>(std::numeric_limits<int>::max());
  if (f.width == 0 || f.height == 0 || f.width > INT_MAX_VALUE / 4 || f.height > INT_MAX_VALUE) return false;
  return f.has_rgba() || f.has_planes();
}

void releaseFrame(void* held) { delete static_cast<qk_encode::DecodedFrameHandle*>(held); }

}  // namespace

PictureLayout layoutPicture(const PictureSpec& spec, int iw, int ih) {
  PictureLayout l;
  if (iw <= 0 || ih <= 0) return l;
  const double dpr = spec.devicePixelRatio > 0 ? spec.devicePixelRatio : 1.0;
  const double aw = spec.areaWidth, ah = spec.areaHeight;
  l.scale = spec.mode == ViewMode::ActualSize ? float(1.0 / dpr) : fitScale(aw, ah, iw, ih);
  const double sw = double(l.scale) * iw, sh = double(l.scale) * ih;
  l.shown = QRectF((aw - sw) / 2, (ah - sh) / 2, sw, sh);
  if (!(aw > 0) || !(ah > 0)) return l;
  if (spec.mode == ViewMode::ActualSize) {
    // One picture pixel on each device pixel; what overhangs the area is left out evenly on
    // both sides, as the centred picture would be clipped.
    const int w = int(std::min<double>(iw, std::floor(aw * dpr + 1e-6)));
    const int h = int(std::min<double>(ih, std::floor(ah * dpr + 1e-6)));
    if (w <= 0 || h <= 0) return l;
    l.crop = QRect((iw - w) / 2, (ih - h) / 2, w, h);
    l.device = QSize(w, h);
  } else {
    l.crop = QRect(0, 0, iw, ih);
    l.device = QSize(std::max(1, int(std::lround(sw * dpr))), std::max(1, int(std::lround(sh * dpr))));
  }
  const double dw = l.device.width() / dpr, dh = l.device.height() / dpr;
  l.drawn = QRectF((aw - dw) / 2, (ah - dh) / 2, dw, dh);
  return l;
}

QImage::Format imageFormat(qk_encode::PixelOrder order) {
  return order == qk_encode::PixelOrder::Bgrx ? QImage::Format_RGB32 : QImage::Format_RGBX8888;
}

QImage wrapDecodedFrame(qk_encode::DecodedFrameHandle frame) {
  if (!frame || !drawable(*frame)) return {};
  if (!frame->has_rgba()) {
    QImage image(int(frame->width), int(frame->height), QImage::Format_RGBX8888);
    if (image.isNull()) return image;
    const qk_encode::I420View planes = frame->planes();
    const qk_encode::PictureRect whole{0, 0, frame->width, frame->height};
    qk_encode::PictureScaler scaler;
    scaler.scale(planes, whole, image.bits(), std::size_t(image.bytesPerLine()), frame->width, frame->height,
                 qk_encode::PixelOrder::Rgbx);
    return image;
  }
  const uchar* pixels = frame->pixels.data();
  const int width = static_cast<int>(frame->width), height = static_cast<int>(frame->height);
  auto* held = new qk_encode::DecodedFrameHandle(std::move(frame));
  // Read-only: whoever wants to change the pixels gets a copy of their own.
  QImage image(pixels, width, height, qsizetype(width) * 4, QImage::Format_RGBX8888, releaseFrame, held);
  if (image.isNull()) delete held;  // QImage calls the release only for an image it made
  return image;
}

qk_encode::DecodedFrameHandle frameFromImage(const QImage& image) {
  if (image.isNull()) return nullptr;
  const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  auto f = std::make_shared<qk_encode::DecodedFrame>();
  f->width = static_cast<std::uint32_t>(rgba.width());
  f->height = static_cast<std::uint32_t>(rgba.height());
  const std::size_t row = std::size_t{f->width} * 4;
  f->pixels.resize(row * f->height);
  for (std::uint32_t y = 0; y < f->height; ++y) std::memcpy(f->pixels.data() + y * row, rgba.constScanLine(y), row);
  return f;
}

std::shared_ptr<PicturePreparer::Buffer> PicturePreparer::freeBuffer() {
  for (const auto& b : buffers_) {
    if (b.use_count() == 1) {
      // Pairs with the release in the last image's reference drop before we write.
      std::atomic_thread_fence(std::memory_order_acquire);
      return b;
    }
  }
  auto b = std::make_shared<Buffer>();
  // Every buffer is still shown or on its way: this one goes when its image does.
  if (buffers_.size() < MAX_BUFFERS) buffers_.push_back(b);
  return b;
}

PreparedPicture PicturePreparer::prepare(qk_encode::DecodedFrameHandle frame, const PictureSpec& spec) {
  PreparedPicture out;
  out.spec = spec;
  out.source = frame;
  if (!frame || !drawable(*frame)) return out;
  const PictureLayout l = layoutPicture(spec, int(frame->width), int(frame->height));
  if (l.device.isEmpty()) return out;
  const auto dw = static_cast<std::uint32_t>(l.device.width()), dh = static_cast<std::uint32_t>(l.device.height());
  // Rows start on 64 bytes, so that the scaler writes them whole past the cache.
  const std::size_t stride = (std::size_t{dw} * 4 + ROW_ALIGN - 1) / ROW_ALIGN * ROW_ALIGN;
  std::shared_ptr<Buffer> buffer = freeBuffer();
  if (buffer->bytes.capacity() < stride * dh + ROW_ALIGN) ++bufferAllocations_;
  buffer->bytes.resize(stride * dh + ROW_ALIGN);
  uchar* pixels = buffer->bytes.data();
  pixels += (ROW_ALIGN - reinterpret_cast<std::uintptr_t>(pixels) % ROW_ALIGN) % ROW_ALIGN;
  if (frame->has_rgba()) {
    const std::size_t row = std::size_t{frame->width} * 4;
    const qk_encode::RgbaView src{frame->pixels.data() + std::size_t(l.crop.y()) * row + std::size_t(l.crop.x()) * 4,
                                  row, std::uint32_t(l.crop.width()), std::uint32_t(l.crop.height())};
    scaler_.scale(src, pixels, stride, dw, dh, spec.order);
  } else {
    // Straight from the decoder's planes: no RGBA picture in between.
    const qk_encode::PictureRect crop{std::uint32_t(l.crop.x()), std::uint32_t(l.crop.y()),
                                      std::uint32_t(l.crop.width()), std::uint32_t(l.crop.height())};
    scaler_.scale(frame->planes(), crop, pixels, stride, dw, dh, spec.order);
  }
  auto* held = new std::shared_ptr<Buffer>(buffer);
  out.image = QImage(
      static_cast<const uchar*>(pixels), int(dw), int(dh), qsizetype(stride), imageFormat(spec.order),
      [](void* h) { delete static_cast<std::shared_ptr<Buffer>*>(h); }, held);
  if (out.image.isNull()) delete held;
  return out;
}

}  // namespace qk::ui::session
