/*
 * Draws a blurred rounded rectangle as a scene graph image node. The setters store a value and ask
 * for a repaint; those that alter the pixels go through invalidate(), which also sets dirty_. The
 * next updatePaintNode() with something to show has renderShadow() paint the shape, blur it with
 * boxBlur() and tint it into cache_, then replaces the node. Offset changes leave dirty_ alone, so
 * the kept image is only moved.
 */
#include "items/soft_shadow.h"

#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>
#include <algorithm>
#include <cmath>
#include <vector>

namespace qk::ui {
namespace {

// One pass of a running-average box blur over a single 8-bit channel, along rows or columns.
void boxBlur(std::vector<float>& a, int w, int h, int r, bool horizontal) {
  if (r <= 0) return;
  std::vector<float> line(std::size_t(horizontal ? w : h));
  const int n = horizontal ? w : h;
  const int lines = horizontal ? h : w;
  const float norm = 1.0f / float(2 * r + 1);
  for (int l = 0; l < lines; ++l) {
    auto at = [&](int i) -> float& {
      return horizontal ? a[std::size_t(l) * std::size_t(w) + std::size_t(i)]
                        : a[std::size_t(i) * std::size_t(w) + std::size_t(l)];
    };
    // Samples beyond either end count as zero, so the blur fades out at the image border.
    auto get = [&](int i) { return (i < 0 || i >= n) ? 0.0f : at(i); };
    float sum = 0;
    for (int i = -r; i <= r; ++i) sum += get(i);
    // The window slides: sum covers i - r to i + r, and each step adds the entering sample and
    // drops the leaving one, so the cost per sample does not grow with r. Results go to line first
    // because the samples that leave later must still be unblurred. With r = 1, a lone 255 becomes
    // 85, 85, 85.
    for (int i = 0; i < n; ++i) {
      line[std::size_t(i)] = sum * norm;
      sum += get(i + r + 1) - get(i - r);
    }
    for (int i = 0; i < n; ++i) at(i) = line[std::size_t(i)];
  }
}

}  // namespace

SoftShadow::SoftShadow(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void SoftShadow::invalidate() {
  dirty_ = true;
  update();
  emit changed();
}

void SoftShadow::setColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  invalidate();
}
void SoftShadow::setRadius(double r) {
  if (r == radius_) return;
  radius_ = r;
  invalidate();
}
void SoftShadow::setBlur(double b) {
  // Clamped before the comparison, so blur_ is never negative and setting -3 over 0 changes
  // nothing.
  b = std::max(0.0, b);
  if (b == blur_) return;
  blur_ = b;
  invalidate();
}
void SoftShadow::setOffsetX(double v) {
  if (v == offsetX_) return;
  offsetX_ = v;
  update();
  emit changed();
}
void SoftShadow::setOffsetY(double v) {
  if (v == offsetY_) return;
  offsetY_ = v;
  update();
  emit changed();
}

void SoftShadow::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  // A mere move keeps the image; only a new size needs other pixels.
  if (newGeometry.size() != oldGeometry.size()) invalidate();
}

QImage SoftShadow::renderShadow(double w, double h, double radius, double blur, const QColor& color, double scale) {
  const double margin = std::ceil(blur);
  const int iw = int(std::ceil((w + 2 * margin) * scale));
  const int ih = int(std::ceil((h + 2 * margin) * scale));
  if (iw <= 0 || ih <= 0 || w <= 0 || h <= 0) return {};
  QImage shape(iw, ih, QImage::Format_Alpha8);
  shape.fill(0);
  {
    QPainter p(&shape);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    QPainterPath path;
    // At most half the shorter side: radius 50 on a 40 x 20 shape becomes 10, a pill. The size
    // check above keeps the upper bound positive, as std::clamp needs.
    const double r = std::clamp(radius, 0.0, std::min(w, h) / 2);
    path.addRoundedRect(QRectF(margin, margin, w, h), r, r);
    p.fillPath(path, Qt::black);
  }
  std::vector<float> a(std::size_t(iw) * std::size_t(ih));
  for (int y = 0; y < ih; ++y) {
    const uchar* row = shape.constScanLine(y);
    for (int x = 0; x < iw; ++x) a[std::size_t(y) * std::size_t(iw) + std::size_t(x)] = row[x];
  }
  // The blur length is the shadow's reach; three box passes of a third of it each come close to
  // a Gaussian of sigma = blur / 2.
  const int r = int(std::lround(blur * scale / 3.0));
  // With blur 12 at scale 2, r is 8, so three passes reach 24 device pixels, just the margin of 12
  // x 2.
  for (int pass = 0; pass < 3; ++pass) {
    boxBlur(a, iw, ih, r, true);
    boxBlur(a, iw, ih, r, false);
  }
  QImage out(iw, ih, QImage::Format_ARGB32_Premultiplied);
  const double ca = color.alphaF();
  for (int y = 0; y < ih; ++y) {
    auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < iw; ++x) {
      const double cov = a[std::size_t(y) * std::size_t(iw) + std::size_t(x)] / 255.0;
      const int alpha = std::clamp(int(std::lround(cov * ca * 255.0)), 0, 255);
      row[x] = qPremultiply(qRgba(color.red(), color.green(), color.blue(), alpha));
    }
  }
  out.setDevicePixelRatio(scale);
  return out;
}

QSGNode* SoftShadow::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<QSGImageNode*>(old);
  // dirty_ stays set on this path, so a pending change is rendered once the item can be seen
  // again.
  if (width() <= 0 || height() <= 0 || color_.alpha() == 0 || !window()) {
    delete node;
    return nullptr;
  }
  if (dirty_) {
    cache_ = renderShadow(width(), height(), radius_, blur_, color_, window()->effectiveDevicePixelRatio());
    dirty_ = false;
    ++renderCount_;
    // Queued because this runs while the scene graph synchronises, possibly on the render thread;
    // handlers of changed then run later, from the item's own event loop.
    QMetaObject::invokeMethod(this, &SoftShadow::changed, Qt::QueuedConnection);
    // A new image needs a new texture; the node owns (and frees) the one it holds.
    delete node;
    node = nullptr;
  }
  if (cache_.isNull()) {
    delete node;
    return nullptr;
  }
  if (!node) {
    node = window()->createImageNode();
    node->setOwnsTexture(true);
    node->setFiltering(QSGTexture::Linear);
    node->setTexture(window()->createTextureFromImage(cache_));
  }
  // Must match the margin in renderShadow(), or the image is stretched. Width 100, blur 8 and
  // offset 4 give a left edge of -4 and a width of 116.
  const double margin = std::ceil(blur_);
  node->setRect(QRectF(offsetX_ - margin, offsetY_ - margin, width() + 2 * margin, height() + 2 * margin));
  return node;
}

}  // namespace qk::ui
