// The contract windows over QML Windows: properties by their lowerCamelCase names, window
// operations on the QQuickWindow. Each holds its window weakly: once it is destroyed every call
// does nothing.
#pragma once

#include <QList>
#include <QPointer>
#include <QQuickWindow>
#include <QRect>

#include "shell/ui_window.h"

namespace qk::ui {
class RemoteScreen;
}

namespace qk_ui::shell {

// Where a window of `frame` (logical pixels) is shown so that its top strip, which holds the
// title, close and minimise, can be reached on one of the `screens` (their available areas):
// where it is when the whole strip lies on a screen; else moved the least way onto the screen
// that shows most of the window; else (on no screen at all) centred on the first screen. With
// no screen, where it is.
QPoint reachable_position(const QRect& frame, const QList<QRect>& screens);

// `Interface` is MainUi or SessionUi.
template <class Interface>
class QmlWindow : public Interface {
 public:
  explicit QmlWindow(QQuickWindow* window) : window_(window) {}

  QQuickWindow* window() const { return window_; }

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

 protected:
  QPointer<QQuickWindow> window_;

 private:
  QVariant read(const char* name) const override;
  void write(const char* name, QVariant value) override;
};

extern template class QmlWindow<MainUi>;
extern template class QmlWindow<SessionUi>;

class QmlMainWindow final : public QmlWindow<MainUi> {
 public:
  using QmlWindow::QmlWindow;
};

class QmlSessionWindow final : public QmlWindow<SessionUi> {
 public:
  using QmlWindow::QmlWindow;

  // The window's remote-screen item (objectName "remoteScreen"); null when it has none.
  qk::ui::RemoteScreen* remote_screen() const;

  void show_picture(QImage picture) override;
  void show_frame(qk::ui::session::PreparedPicture picture) override;
  void set_view_mode(int mode) override;

 private:
  mutable QPointer<qk::ui::RemoteScreen> screen_;
};

}  // namespace qk_ui::shell
