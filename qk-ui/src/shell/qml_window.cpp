#include "shell/qml_window.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cmath>

namespace qk_ui::shell {

std::string kebab_to_camel(std::string_view kebab) {
  std::string out;
  out.reserve(kebab.size());
  bool upper = false;
  for (char c : kebab) {
    if (c == '-') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

QVariant QmlWindow::get(std::string_view name) const {
  if (!window_) return {};
  QVariant v = window_->property(kebab_to_camel(name).c_str());
  // QML hands arrays and objects back as QJSValue; the shell works on plain lists and maps.
  if (v.userType() == qMetaTypeId<QJSValue>()) v = v.value<QJSValue>().toVariant();
  return v;
}

void QmlWindow::set(std::string_view name, const QVariant& value) {
  if (window_) window_->setProperty(kebab_to_camel(name).c_str(), value);
}

QPoint reachable_position(const QRect& frame, const QList<QRect>& screens) {
  if (screens.isEmpty()) return frame.topLeft();
  const QRect strip(frame.left(), frame.top(), frame.width(), std::min(frame.height(), 40));
  for (const QRect& screen : screens) {
    const QRect seen = strip.intersected(screen);
    if (seen.width() >= std::min(120, frame.width()) && seen.height() >= strip.height()) return frame.topLeft();
  }
  const QRect& first = screens.front();
  return QPoint(first.left() + std::max(0, (first.width() - frame.width()) / 2),
                first.top() + std::max(0, (first.height() - frame.height()) / 2));
}

bool QmlWindow::show() {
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

bool QmlWindow::hide() {
  if (!window_) return false;
  window_->hide();
  return true;
}

void QmlWindow::set_minimized(bool minimized) {
  if (!window_) return;
  Qt::WindowStates s = window_->windowStates();
  window_->setWindowStates(minimized ? (s | Qt::WindowMinimized) : (s & ~Qt::WindowMinimized));
}

void QmlWindow::raise() {
  if (!window_) return;
  window_->raise();
  window_->requestActivate();
}

bool QmlWindow::maximized() const { return window_ && (window_->windowStates() & Qt::WindowMaximized); }

void QmlWindow::set_maximized(bool maximized) {
  if (!window_) return;
  Qt::WindowStates s = window_->windowStates();
  window_->setWindowStates(maximized ? (s | Qt::WindowMaximized) : (s & ~Qt::WindowMaximized));
}

bool QmlWindow::fullscreen() const { return window_ && (window_->windowStates() & Qt::WindowFullScreen); }

void QmlWindow::set_fullscreen(bool fullscreen) {
  if (!window_) return;
  Qt::WindowStates s = window_->windowStates();
  window_->setWindowStates(fullscreen ? (s | Qt::WindowFullScreen) : (s & ~Qt::WindowFullScreen));
}

double QmlWindow::scale_factor() const { return window_ ? window_->devicePixelRatio() : 1.0; }

// Qt places windows in device-independent pixels; the shell's arithmetic is in physical ones.
QPoint QmlWindow::position() const {
  if (!window_) return {};
  double s = scale_factor();
  return QPoint(static_cast<int>(std::lround(window_->x() * s)), static_cast<int>(std::lround(window_->y() * s)));
}

void QmlWindow::set_position(QPoint p) {
  if (!window_) return;
  double s = scale_factor();
  window_->setPosition(static_cast<int>(std::lround(p.x() / s)), static_cast<int>(std::lround(p.y() / s)));
}

QSize QmlWindow::size() const {
  if (!window_) return {};
  double s = scale_factor();
  return QSize(static_cast<int>(std::lround(window_->width() * s)),
               static_cast<int>(std::lround(window_->height() * s)));
}

void QmlWindow::set_size(QSize z) {
  if (!window_) return;
  double s = scale_factor();
  window_->resize(static_cast<int>(std::lround(z.width() / s)), static_cast<int>(std::lround(z.height() / s)));
}

void QmlWindow::set_logical_position(QPoint p) {
  if (window_) window_->setPosition(p);
}

void QmlWindow::set_logical_size(QSize z) {
  if (window_) window_->resize(z);
}

}  // namespace qk_ui::shell
