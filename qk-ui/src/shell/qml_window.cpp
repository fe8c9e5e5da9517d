#include "shell/qml_window.h"

#include <QGuiApplication>
#include <QJSValue>
#include <QScreen>
#include <algorithm>
#include <cmath>

#include "session/remote_screen.h"

namespace qk_ui::shell {

template <class W>
QVariant QmlWindow<W>::read(const char* name) const {
  if (!window_) return {};
  QVariant v = window_->property(kebab_to_camel(name).c_str());
  // QML hands arrays and objects back as QJSValue; the shell works on plain lists and maps.
  if (v.userType() == qMetaTypeId<QJSValue>()) v = v.value<QJSValue>().toVariant();
  return v;
}

template <class W>
void QmlWindow<W>::write(const char* name, QVariant value) {
  if (window_) window_->setProperty(kebab_to_camel(name).c_str(), value);
}

QPoint reachable_position(const QRect& frame, const QList<QRect>& screens) {
  if (screens.isEmpty()) return frame.topLeft();
  // The title strip holds the window's own controls at both ends (the frameless windows draw
  // them): all of it must be on one screen, or close and minimise cannot be reached.
  const QRect strip(frame.left(), frame.top(), frame.width(), std::min(frame.height(), 40));
  const QRect* best = nullptr;
  qint64 best_area = 0;
  for (const QRect& screen : screens) {
    if (screen.contains(strip)) return frame.topLeft();
    const QRect seen = frame.intersected(screen);
    const qint64 area = qint64(seen.width()) * seen.height();
    if (!seen.isEmpty() && area > best_area) {
      best = &screen;
      best_area = area;
    }
  }
  if (best == nullptr) {
    const QRect& first = screens.front();
    return QPoint(first.left() + std::max(0, (first.width() - frame.width()) / 2),
                  first.top() + std::max(0, (first.height() - frame.height()) / 2));
  }
  // Moved the least way onto the screen that shows most of it; a window wider or taller than
  // that screen keeps its top-left corner on it.
  const int x = std::max(best->left(), std::min(frame.left(), best->left() + best->width() - frame.width()));
  const int y = std::max(best->top(), std::min(frame.top(), best->top() + best->height() - frame.height()));
  return QPoint(x, y);
}

template <class W>
bool QmlWindow<W>::show() {
  if (!window_) return false;
  // A window shown again where it was last (a screen since removed or made smaller) comes
  // back where the user can reach it.
  QList<QRect> screens;
  for (QScreen* s : QGuiApplication::screens()) screens.push_back(s->availableGeometry());
  const QRect frame(window_->position(), window_->size());
  if (const QPoint at = reachable_position(frame, screens); at != frame.topLeft()) window_->setPosition(at);
  window_->show();
  return true;
}

template <class W>
bool QmlWindow<W>::hide() {
  if (!window_) return false;
  window_->hide();
  return true;
}

template <class W>
void QmlWindow<W>::set_minimized(bool minimized) {
  if (!window_) return;
  Qt::WindowStates s = window_->windowStates();
  window_->setWindowStates(minimized ? (s | Qt::WindowMinimized) : (s & ~Qt::WindowMinimized));
}

template <class W>
void QmlWindow<W>::raise() {
  if (!window_) return;
  window_->raise();
  window_->requestActivate();
}

template <class W>
bool QmlWindow<W>::maximized() const {
  return window_ && (window_->windowStates() & Qt::WindowMaximized);
}

template <class W>
void QmlWindow<W>::set_maximized(bool maximized) {
  if (!window_) return;
  Qt::WindowStates s = window_->windowStates();
  window_->setWindowStates(maximized ? (s | Qt::WindowMaximized) : (s & ~Qt::WindowMaximized));
}

template <class W>
bool QmlWindow<W>::fullscreen() const {
  return window_ && (window_->windowStates() & Qt::WindowFullScreen);
}

template <class W>
void QmlWindow<W>::set_fullscreen(bool fullscreen) {
  if (!window_) return;
  Qt::WindowStates s = window_->windowStates();
  window_->setWindowStates(fullscreen ? (s | Qt::WindowFullScreen) : (s & ~Qt::WindowFullScreen));
}

template <class W>
double QmlWindow<W>::scale_factor() const {
  return window_ ? window_->devicePixelRatio() : 1.0;
}

// Qt places windows in device-independent pixels; the shell's arithmetic is in physical ones.
template <class W>
QPoint QmlWindow<W>::position() const {
  if (!window_) return {};
  double s = scale_factor();
  return QPoint(static_cast<int>(std::lround(window_->x() * s)), static_cast<int>(std::lround(window_->y() * s)));
}

template <class W>
void QmlWindow<W>::set_position(QPoint p) {
  if (!window_) return;
  double s = scale_factor();
  window_->setPosition(static_cast<int>(std::lround(p.x() / s)), static_cast<int>(std::lround(p.y() / s)));
}

template <class W>
QSize QmlWindow<W>::size() const {
  if (!window_) return {};
  double s = scale_factor();
  return QSize(static_cast<int>(std::lround(window_->width() * s)),
               static_cast<int>(std::lround(window_->height() * s)));
}

template <class W>
void QmlWindow<W>::set_size(QSize z) {
  if (!window_) return;
  double s = scale_factor();
  window_->resize(static_cast<int>(std::lround(z.width() / s)), static_cast<int>(std::lround(z.height() / s)));
}

template <class W>
void QmlWindow<W>::set_logical_position(QPoint p) {
  if (window_) window_->setPosition(p);
}

template <class W>
void QmlWindow<W>::set_logical_size(QSize z) {
  if (window_) window_->resize(z);
}

template class QmlWindow<MainUi>;
template class QmlWindow<SessionUi>;

qk::ui::RemoteScreen* QmlSessionWindow::remote_screen() const {
  if (!screen_ && window_) screen_ = window_->findChild<qk::ui::RemoteScreen*>(QStringLiteral("remoteScreen"));
  return screen_;
}

void QmlSessionWindow::show_picture(QImage picture) {
  if (auto* screen = remote_screen()) screen->setImage(picture);
}

void QmlSessionWindow::show_frame(qk::ui::session::PreparedPicture picture) {
  if (auto* screen = remote_screen()) screen->setPicture(std::move(picture));
}

void QmlSessionWindow::set_view_mode(int mode) {
  if (auto* screen = remote_screen()) screen->setViewMode(mode);
}

}  // namespace qk_ui::shell
