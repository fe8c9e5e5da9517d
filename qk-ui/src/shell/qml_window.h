// UiWindow over a QML Window: properties by their lowerCamelCase names, window operations on
// the QQuickWindow. Holds the window weakly: once it is destroyed every call does nothing.
#pragma once

#include <QList>
#include <QPointer>
#include <QQuickWindow>
#include <QRect>

#include "shell/ui_window.h"

namespace qk_ui::shell {

// Where a window of `frame` (logical pixels) is shown so that its top strip, which holds the
// title, close and minimise, can be reached on one of the `screens` (their available areas):
// where it is when at least 120 x 40 pixels of that strip lie on a screen, else centred on
// the first screen. With no screen, where it is.
QPoint reachable_position(const QRect& frame, const QList<QRect>& screens);

class QmlWindow final : public UiWindow {
 public:
  explicit QmlWindow(QQuickWindow* window) : window_(window) {}

  QQuickWindow* window() const { return window_; }

  QVariant get(std::string_view name) const override;
  void set(std::string_view name, const QVariant& value) override;
  bool show() override;
  bool hide() override;
  void set_minimized(bool minimized) override;
  void raise() override;
  bool maximized() const override;
  void set_maximized(bool maximized) override;
  bool fullscreen() const override;
  void set_fullscreen(bool fullscreen) override;
  double scale_factor() const override;
  QPoint position() const override;
  void set_position(QPoint physical) override;
  QSize size() const override;
  void set_size(QSize physical) override;
  void set_logical_position(QPoint logical) override;
  void set_logical_size(QSize logical) override;

 private:
  QPointer<QQuickWindow> window_;
};

}  // namespace qk_ui::shell
