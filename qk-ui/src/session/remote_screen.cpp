#include "session/remote_screen.h"

#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QSGImageNode>

#include "session/remote_input.h"

namespace qk::ui {

using namespace qk::ui::session;

RemoteScreen::RemoteScreen(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents, true);
  setAcceptedMouseButtons(Qt::AllButtons);
  setAcceptHoverEvents(true);
}

void RemoteScreen::setImage(const QImage& image) {
  const QRectF before = pictureRect();
  image_ = image;  // shared, not copied: the shell made the one copy out of the decoder
  textureDirty_ = true;
  ++frameCount_;
  update();
  Q_EMIT imageChanged();
  if (pictureRect() != before) Q_EMIT pictureRectChanged();
}

QRectF RemoteScreen::pictureRect() const { return fitRect(width(), height(), image_.width(), image_.height()); }

double RemoteScreen::fitScale(double aw, double ah) const {
  return session::fitScale(aw, ah, image_.width(), image_.height());
}

QPoint RemoteScreen::mapPosition(double x, double y) const {
  const float s = session::fitScale(width(), height(), image_.width(), image_.height());
  return {mapAxis(x, width(), image_.width(), s), mapAxis(y, height(), image_.height(), s)};
}

QSGNode* RemoteScreen::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<QSGImageNode*>(old);
  const QRectF rect = pictureRect();
  if (!hasPicture() || rect.isEmpty() || !window()) {
    delete node;
    return nullptr;
  }
  // A new picture needs a new texture. The node frees the texture it owns only when it goes
  // itself (replacing it would leak the old one), so each picture gets a fresh node.
  if (textureDirty_) {
    delete node;
    node = nullptr;
    textureDirty_ = false;
  }
  if (!node) {
    node = window()->createImageNode();
    node->setOwnsTexture(true);
    node->setFiltering(QSGTexture::Linear);
    node->setTexture(window()->createTextureFromImage(image_));
  }
  node->setRect(rect);
  node->setSourceRect(QRectF(0, 0, image_.width(), image_.height()));
  return node;
}

void RemoteScreen::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) {
    update();
    Q_EMIT pictureRectChanged();
  }
}

void RemoteScreen::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  // While input is held the shell releases what it holds; nothing here may report later.
  if ((change == ItemEnabledHasChanged && !value.boolValue) || (change == ItemVisibleHasChanged && !value.boolValue) ||
      (change == ItemActiveFocusHasChanged && !value.boolValue))
    forgetHeld();
  // A disabled item keeps a grab it holds; give it up so nothing more arrives here.
  if ((change == ItemEnabledHasChanged || change == ItemVisibleHasChanged) && !value.boolValue && window() &&
      window()->mouseGrabberItem() == this)
    ungrabMouse();
}

bool RemoteScreen::taking() const { return isEnabled() && isVisible(); }

void RemoteScreen::forgetHeld() {
  lastReported_.reset();
  heldButtons_.clear();
  pressText_.clear();
}

void RemoteScreen::takeFocus() {
  if (!hasActiveFocus()) forceActiveFocus(Qt::MouseFocusReason);
}

void RemoteScreen::reportPosition(QPointF p, bool force) {
  const QPoint v = mapPosition(p.x(), p.y());
  if (!force && lastReported_ == v) return;
  lastReported_ = v;
  Q_EMIT pointerMoved(v.x(), v.y());
}

void RemoteScreen::press(QMouseEvent* e) {
  e->accept();
  if (!taking()) return;
  takeFocus();
  reportPosition(e->position(), true);
  const int code = buttonCode(e->button());
  if (code >= 0 && !heldButtons_.contains(code)) heldButtons_.append(code);
  Q_EMIT pointerButton(code, true);
}

void RemoteScreen::mousePressEvent(QMouseEvent* e) { press(e); }
void RemoteScreen::mouseDoubleClickEvent(QMouseEvent* e) { press(e); }

void RemoteScreen::mouseMoveEvent(QMouseEvent* e) {
  e->accept();
  if (!taking()) return;
  takeFocus();
  reportPosition(e->position());
}

void RemoteScreen::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  if (!taking()) return;
  takeFocus();
  const int code = buttonCode(e->button());
  heldButtons_.removeAll(code);
  Q_EMIT pointerButton(code, false);
}

void RemoteScreen::mouseUngrabEvent() {
  // The grab was taken away with buttons still down: release them on the remote reri.
  if (!isEnabled() || !isVisible()) {
    heldButtons_.clear();
    return;
  }
  const QList<int> held = std::exchange(heldButtons_, {});
  for (int code : held) Q_EMIT pointerButton(code, false);
}

void RemoteScreen::hovered(QHoverEvent* e) {
  if (!taking()) return;
  // Qt Quick's re-delivery to a pointer that did not move (the scene under it changed)
  // comes with the last position as the old one: the pointer is where it was.
  if (e->position() == e->oldPosF()) return;
  takeFocus();
  reportPosition(e->position());
}

void RemoteScreen::hoverEnterEvent(QHoverEvent* e) { hovered(e); }
void RemoteScreen::hoverMoveEvent(QHoverEvent* e) { hovered(e); }

void RemoteScreen::wheelEvent(QWheelEvent* e) {
  if (!taking()) return e->ignore();
  e->accept();
  takeFocus();
  const WheelDelta d = wheelDelta(e->pixelDelta(), e->angleDelta());
  Q_EMIT wheelScrolled(d.dx, d.dy);
}

namespace {
quint64 keyIdentity(const QKeyEvent* e) {
  return e->nativeScanCode() ? quint64(e->nativeScanCode()) : (quint64(1) << 32) | quint32(e->key());
}
}  // namespace

void RemoteScreen::keyPressEvent(QKeyEvent* e) {
  e->accept();
  if (!taking()) return;
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  const QString text = keyText(e->key(), e->nativeVirtualKey(), ctrl, e->text());
  if (text == QString(QChar(kF11Text))) {
    if (!e->isAutoRepeat()) Q_EMIT toggleFullscreen();
    return;
  }
  if (!text.isEmpty()) pressText_.insert(keyIdentity(e), text);
  Q_EMIT keyEvent(text, true, ctrl);
}

void RemoteScreen::keyReleaseEvent(QKeyEvent* e) {
  e->accept();
  if (!taking()) return;
  // X11 sends a release before every repeated press; the key is still down.
  if (e->isAutoRepeat()) return;
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  QString text = pressText_.take(keyIdentity(e));
  if (text.isEmpty()) text = keyText(e->key(), e->nativeVirtualKey(), ctrl, e->text());
  if (text == QString(QChar(kF11Text))) return;
  Q_EMIT keyEvent(text, false, ctrl);
}

// ---- FrameMask ------------------------------------------------------------------------

FrameMask::FrameMask(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void FrameMask::invalidate() {
  dirty_ = true;
  update();
  Q_EMIT changed();
}
void FrameMask::setColor(const QColor& c) {
  if (c != color_) color_ = c, invalidate();
}
void FrameMask::setBorderColor(const QColor& c) {
  if (c != borderColor_) borderColor_ = c, invalidate();
}
void FrameMask::setBorderWidth(double w) {
  if (w != borderWidth_) borderWidth_ = w, invalidate();
}
void FrameMask::setRadius(double r) {
  if (r != radius_) radius_ = r, invalidate();
}

void FrameMask::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) {
    dirty_ = true;
    update();
  }
}

QImage FrameMask::render(double w, double h, double radius, double borderWidth, const QColor& color,
                         const QColor& border, double scale) {
  const int pw = int(std::ceil(w * scale)), ph = int(std::ceil(h * scale));
  if (pw <= 0 || ph <= 0) return {};
  QImage img(pw, ph, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(scale, scale);
  const QRectF r(0, 0, w, h);
  if (radius > 0) {
    QPainterPath outside;
    outside.addRect(r);
    QPainterPath inside;
    inside.addRoundedRect(r, radius, radius);
    p.fillPath(outside.subtracted(inside), color);
  }
  if (borderWidth > 0 && border.alpha() > 0) {
    const double half = borderWidth / 2;
    p.setPen(QPen(border, borderWidth));
    p.setBrush(Qt::NoBrush);
    const double rr = std::max(0.0, radius - half);
    p.drawRoundedRect(r.adjusted(half, half, -half, -half), rr, rr);
  }
  return img;
}

QSGNode* FrameMask::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<QSGImageNode*>(old);
  if (width() <= 0 || height() <= 0 || !window()) {
    delete node;
    return nullptr;
  }
  if (dirty_ || !node) {
    delete node;  // with the texture it owns
    node = nullptr;
    dirty_ = false;
    const double scale = window()->effectiveDevicePixelRatio();
    QImage img = render(width(), height(), radius_, borderWidth_, color_, borderColor_, scale);
    if (img.isNull()) return nullptr;
    node = window()->createImageNode();
    node->setOwnsTexture(true);
    node->setTexture(window()->createTextureFromImage(img));
  }
  node->setRect(boundingRect());
  return node;
}

}  // namespace qk::ui
