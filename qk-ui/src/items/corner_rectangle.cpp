/*
 * Paints a rectangle with separate corner radii by building closed outlines and filling them. The
 * stored border width and radii are limited here, at paint time, against the item's current size.
 */
#include "items/corner_rectangle.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace qk::ui {
namespace {

// A rounded outline of `r` with each corner's radius limited to half the shorter side.
QPainterPath cornerPath(const QRectF& r, const double (&radii)[4]) {
  // A 100 x 20 rectangle gives a cap of 10, so a radius of 16 is drawn as 10. The floor of 0 keeps
  // the clamp's bounds ordered.
  const double cap = std::max(0.0, std::min(r.width(), r.height()) / 2);
  auto rad = [&](int i) { return std::clamp(radii[i], 0.0, cap); };
  const double tl = rad(0), tr = rad(1), br = rad(2), bl = rad(3);
  QPainterPath p;
  p.moveTo(r.left() + tl, r.top());
  p.lineTo(r.right() - tr, r.top());
  // Qt measures angles counter-clockwise from three o'clock, so the sweep of -90 follows the
  // clockwise outline.
  if (tr > 0) p.arcTo(QRectF(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr), 90, -90);
  p.lineTo(r.right(), r.bottom() - br);
  if (br > 0) p.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
  p.lineTo(r.left() + bl, r.bottom());
  if (bl > 0) p.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
  p.lineTo(r.left(), r.top() + tl);
  if (tl > 0) p.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), 180, -90);
  p.closeSubpath();
  return p;
}

}  // namespace

CornerRectangle::CornerRectangle(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void CornerRectangle::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing, antialiasing());
  const QRectF outer(0, 0, width(), height());
  const double bw = std::clamp(borderWidth_, 0.0, std::min(width(), height()) / 2);
  if (bw > 0 && borderColor_.alpha() > 0) {
    // The border is the ring between the outer outline and one inset by the border width.
    double inner[4];
    // Keeps the ring evenly wide round the corner: radius 8 with border 2 leaves 6 inside. A
    // radius no larger than the border gives a square inner corner.
    for (int i = 0; i < 4; ++i) inner[i] = std::max(0.0, radii_[i] - bw);
    const QPainterPath outerPath = cornerPath(outer, radii_);
    const QPainterPath innerPath = cornerPath(outer.adjusted(bw, bw, -bw, -bw), inner);
    painter->fillPath(innerPath, color_);
    // The ring excludes the filled interior, so a translucent border does not show the fill colour
    // beneath it.
    painter->fillPath(outerPath.subtracted(innerPath), borderColor_);
  } else {
    painter->fillPath(cornerPath(outer, radii_), color_);
  }
}

}  // namespace qk::ui
