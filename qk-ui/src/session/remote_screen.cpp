#include "session/remote_screen.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRendererInterface>
#include <algorithm>
#include <cmath>

#include "session/remote_input.h"

namespace qk::ui {

using namespace qk::ui::session;

RemoteScreen::RemoteScreen(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents, true);
  setAcceptedMouseButtons(Qt::AllButtons);
  setAcceptHoverEvents(true);
  target_->set(spec());
}

session::PictureSpec RemoteScreen::spec() const {
  session::PictureSpec s;
  s.mode = mode_;
  s.areaWidth = width();
  s.areaHeight = height();
  QQuickWindow* w = window();
  s.devicePixelRatio = w ? w->effectiveDevicePixelRatio() : 1.0;
  // The software renderer paints B, G, R, X pixels into the window; the hardware ones upload
  // R, G, B, X bytes as they are.
  const QSGRendererInterface* ri = w ? w->rendererInterface() : nullptr;
  const bool rhi = ri && QSGRendererInterface::isApiRhiBased(ri->graphicsApi());
  s.order = rhi ? qk_encode::PixelOrder::Rgbx : qk_encode::PixelOrder::Bgrx;
  return s;
}

void RemoteScreen::setImage(const QImage& image) {
  session::PreparedPicture p;
  p.source = session::frameFromImage(image);
  setPicture(std::move(p));
}

void RemoteScreen::setPicture(session::PreparedPicture picture) {
  const QRectF before = pictureRect();
  source_ = std::move(picture.source);
  const session::PictureSpec now = spec();
  if (!source_) {
    shown_ = {};
  } else if (!picture.image.isNull() && picture.spec == now) {
    picture.source = source_;
    shown_ = std::move(picture);
  } else {
    // Made for an area, a scale or a view mode the window no longer has (or not made at all).
    shown_ = preparer_.prepare(source_, now);
    ++madeHere_;
  }
  textureDirty_ = true;
  ++frameCount_;
  update();
  renderPromptly();
  Q_EMIT imageChanged();
  Q_EMIT shownImageChanged();
  if (pictureRect() != before) Q_EMIT pictureRectChanged();
}

void RemoteScreen::setViewMode(int mode) {
  const auto m = mode == 1 ? session::ViewMode::ActualSize : session::ViewMode::ScaleToFit;
  if (m == mode_) return;
  const QRectF before = pictureRect();
  mode_ = m;
  respec();
  Q_EMIT viewModeChanged();
  if (pictureRect() != before) Q_EMIT pictureRectChanged();
}

void RemoteScreen::respec() {
  const session::PictureSpec now = spec();
  target_->set(now);
  // Made again before the next frame is drawn; several changes in one frame make it once.
  if (source_ && shown_.spec != now) polish();
  update();
}

void RemoteScreen::updatePolish() {
  if (!source_) return;
  const session::PictureSpec now = spec();
  if (!shown_.image.isNull() && shown_.spec == now) return;
  shown_ = preparer_.prepare(source_, now);
  ++madeHere_;
  textureDirty_ = true;
  update();
  Q_EMIT shownImageChanged();
}

QRectF RemoteScreen::pictureRect() const {
  if (!hasPicture()) return {};
  return session::layoutPicture(spec(), imageWidth(), imageHeight()).shown;
}

float RemoteScreen::shownScale() const { return session::layoutPicture(spec(), imageWidth(), imageHeight()).scale; }

double RemoteScreen::fitScale(double aw, double ah) const {
  session::PictureSpec s = spec();
  s.areaWidth = aw;
  s.areaHeight = ah;
  return session::layoutPicture(s, imageWidth(), imageHeight()).scale;
}

QPoint RemoteScreen::mapPosition(double x, double y) const {
  const float s = shownScale();
  return {mapAxis(x, width(), imageWidth(), s), mapAxis(y, height(), imageHeight(), s)};
}

void RemoteScreen::renderPromptly() {
  // update() has Qt draw after the platform's idle wait (5 ms on X11), time a picture would
  // spend on top of its way to the screen. Asking for the frame now draws it at the next turn;
  // the request update() left in place still comes and finds nothing changed.
  QQuickWindow* w = window();
  if (!w || !w->isExposed() || renderAsked_.exchange(true)) return;
  QCoreApplication::postEvent(w, new QEvent(QEvent::UpdateRequest));
}

QSGNode* RemoteScreen::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  renderAsked_ = false;
  auto* node = static_cast<QSGImageNode*>(old);
  QQuickWindow* w = window();
  const QImage& img = shown_.image;
  const session::PictureSpec now = spec();
  const session::PictureLayout layout = session::layoutPicture(now, imageWidth(), imageHeight());
  if (img.isNull() || !w || layout.device.isEmpty()) {
    delete node;
    return nullptr;
  }
  if (!node) {
    node = w->createImageNode();
    node->setOwnsTexture(true);
    textureDirty_ = true;
  }
  if (textureDirty_) {
    // Opaque: the software renderer keeps the image's own pixels (B, G, R, X, as it paints
    // them) and paints nothing beneath it.
    QSGTexture* texture = w->createTextureFromImage(img, QQuickWindow::TextureIsOpaque);
    if (!texture) return node;
    QSGTexture* previous = node->texture();
    // The software image node does not free the texture it replaces: this node frees it here.
    node->setOwnsTexture(false);
    node->setTexture(texture);
    delete previous;
    node->setOwnsTexture(true);
    textureDirty_ = false;
  }
  // The image is the drawn size: one image pixel on each device pixel, unfiltered, from a corner
  // on the device grid. (Until an overtaken picture is made again it is stretched, filtered.)
  const bool exact = img.size() == layout.device && shown_.spec == now;
  node->setFiltering(exact ? QSGTexture::Nearest : QSGTexture::Linear);
  const double dpr = now.devicePixelRatio > 0 ? now.devicePixelRatio : 1.0;
  const QPointF origin = mapToScene(QPointF(0, 0));
  const double x = std::round((origin.x() + layout.drawn.x()) * dpr) / dpr - origin.x();
  const double y = std::round((origin.y() + layout.drawn.y()) * dpr) / dpr - origin.y();
  node->setRect(QRectF(x, y, layout.drawn.width(), layout.drawn.height()));
  node->setSourceRect(QRectF(0, 0, img.width(), img.height()));
  return node;
}

void RemoteScreen::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) {
    respec();
    Q_EMIT pictureRectChanged();
  } else if (newGeometry.topLeft() != oldGeometry.topLeft()) {
    update();  // onto the device grid from the new place
  }
}

void RemoteScreen::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemSceneChange) {
    for (auto& c : windowWatch_) QObject::disconnect(c);
    if (QQuickWindow* w = value.window) {
      // The renderer is known for certain once the scene graph runs; a move to another screen
      // can change the scale.
      windowWatch_[0] =
          connect(w, &QQuickWindow::sceneGraphInitialized, this, &RemoteScreen::respec, Qt::QueuedConnection);
      windowWatch_[1] = connect(w, &QWindow::screenChanged, this, &RemoteScreen::respec);
    }
    respec();
  }
  if (change == ItemDevicePixelRatioHasChanged) respec();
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
  if (width() <= 0 || height() <= 0 || !window()) {
    delete old;
    return nullptr;
  }
  if (!dirty_ && old) return old;
  delete old;  // with its pieces and the texture one of them owns
  dirty_ = false;
  const double scale = window()->effectiveDevicePixelRatio();
  const QImage img = render(width(), height(), radius_, borderWidth_, color_, borderColor_, scale);
  if (img.isNull()) return nullptr;
  QSGTexture* texture = window()->createTextureFromImage(img);
  if (!texture) return nullptr;
  // Only the rim has anything to draw: the four corners and the four edges between them. The
  // inside stays out of the scene, so a new picture beneath repaints none of it.
  const double w = width(), h = height();
  const double corner = std::min({std::ceil(radius_ + borderWidth_) + 1, w / 2, h / 2});
  const double edge = std::min({std::ceil(borderWidth_) + 1, w / 2, h / 2});
  const QRectF pieces[] = {
      {0, 0, corner, corner},
      {w - corner, 0, corner, corner},
      {0, h - corner, corner, corner},
      {w - corner, h - corner, corner, corner},
      {corner, 0, w - 2 * corner, edge},
      {corner, h - edge, w - 2 * corner, edge},
      {0, corner, edge, h - 2 * corner},
      {w - edge, corner, edge, h - 2 * corner},
  };
  auto* root = new QSGNode;
  bool owned = false;
  for (const QRectF& r : pieces) {
    if (r.width() <= 0 || r.height() <= 0) continue;
    QSGImageNode* node = window()->createImageNode();
    node->setTexture(texture);
    node->setOwnsTexture(!owned);
    owned = true;
    node->setRect(r);
    node->setSourceRect(QRectF(r.x() * scale, r.y() * scale, r.width() * scale, r.height() * scale));
    root->appendChildNode(node);
  }
  if (!owned) delete texture;
  return root;
}

}  // namespace qk::ui
