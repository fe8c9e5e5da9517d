#pragma once
// The remote picture as the session window draws it. The decoded picture (the decoder's I420
// planes, or RGBA for a picture that came as an image, at the remote screen's own size) is
// made, in one pass, into the image the scene graph is handed: in the byte order the
// window's renderer takes and at the size it is drawn in device pixels, so drawing it is a copy
// and never a conversion or a filtered scale on the UI thread. The frame pump makes it for each
// new picture from what the remote-screen item last published (its stream area, the window's
// device pixel ratio, the view mode, the renderer); the item makes it again itself only when
// one of those changed after the pump made it.
#include <QImage>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <qk_encode/decoded_frame.h>
#include <qk_encode/picture_scale.h>

namespace qk::ui::session {

// "Scale to fit" (0) or "Actual size" (1), the display settings' "Fit remote screens".
enum class ViewMode { ScaleToFit = 0, ActualSize = 1 };

// Everything the drawn picture depends on besides the picture itself.
struct PictureSpec {
  ViewMode mode = ViewMode::ScaleToFit;
  double areaWidth = 0;  // the stream area, logical pixels
  double areaHeight = 0;
  double devicePixelRatio = 1;
  qk_encode::PixelOrder order = qk_encode::PixelOrder::Bgrx;
  bool operator==(const PictureSpec&) const = default;
};

// Where a picture of its own size iw x ih is shown under a spec.
struct PictureLayout {
  float scale = 1;  // logical pixels per picture pixel
  QRectF shown;     // the whole picture as shown, in the area's logical coordinates (may overhang it)
  QRect crop;       // the part of the picture that is drawn (all of it, unless actual size overhangs)
  QSize device;     // the drawn image's size in device pixels; empty when nothing is drawn
  QRectF drawn;     // where that image goes, logical coordinates of the area (not yet on the device grid)
};
PictureLayout layoutPicture(const PictureSpec& spec, int iw, int ih);

// The QImage format of a byte order: RGB32 (B, G, R, 255 in memory) or RGBX8888.
QImage::Format imageFormat(qk_encode::PixelOrder order);

// A decoded picture as a QImage (RGBX8888): over the frame's own buffer, holding the frame until
// its last copy is gone, when it is RGBA; converted into an image of its own when it holds
// planes. A frame whose buffer does not match its size gives a null image.
QImage wrapDecodedFrame(qk_encode::DecodedFrameHandle frame);
// An image's pixels as a decoded picture of its size (a copy, for pictures that come as images).
qk_encode::DecodedFrameHandle frameFromImage(const QImage& image);

// One picture ready for the window.
struct PreparedPicture {
  qk_encode::DecodedFrameHandle source;  // the decoded picture, at the remote screen's size
  QImage image;                          // at the drawn size and format; null when not made
  PictureSpec spec;                      // what `image` was made for
};

// What the window last published for the pictures to come, shared by the UI thread (writes)
// and the frame pump's thread (reads).
class PictureTarget {
 public:
  void set(const PictureSpec& spec) {
    std::lock_guard lock(m_);
    spec_ = spec;
  }
  PictureSpec get() const {
    std::lock_guard lock(m_);
    return spec_;
  }

 private:
  mutable std::mutex m_;
  PictureSpec spec_;
};

// Makes prepared pictures in buffers of its own, reused once the window has let go of the
// images made in them: at most MAX_BUFFERS, so a steady stream allocates no pixels. One thread
// at a time.
class PicturePreparer {
 public:
  static constexpr std::size_t MAX_BUFFERS = 4;

  // A null image when the frame's buffer does not match its size or nothing is drawn.
  PreparedPicture prepare(qk_encode::DecodedFrameHandle frame, const PictureSpec& spec);

  // Pixel buffers made or grown so far.
  std::size_t bufferAllocations() const { return bufferAllocations_; }
  std::size_t scalerAllocations() const { return scaler_.allocations(); }

 private:
  struct Buffer {
    std::vector<std::uint8_t> bytes;
  };
  std::shared_ptr<Buffer> freeBuffer();

  std::vector<std::shared_ptr<Buffer>> buffers_;
  qk_encode::PictureScaler scaler_;
  std::size_t bufferAllocations_ = 0;
};

}  // namespace qk::ui::session
