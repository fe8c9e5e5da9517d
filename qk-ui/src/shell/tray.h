// The tray icon with its two-item menu, and the 250 ms timer body that keeps its tooltip on
// the status text and handles its menu choices and clicks.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QRect>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell_state.h"
#include "shell/ui_window.h"

class QSystemTrayIcon;
class QMenu;
class QAction;

namespace qk_ui::shell {

// 32 x 32 RGBA with straight alpha: the logo fitted into the square, or the two-colour disc
// when the logo does not parse.
QImage tray_icon_image(const QByteArray& logo_svg);
QImage tray_disc_image();

class Tray {
 public:
  // Null when the desktop has no tray to put an icon in (a WARN line says why).
  static std::shared_ptr<Tray> create(const QByteArray& logo_svg);
  ~Tray();

  void set_tooltip(const QString& text);
  // A message shown from the icon for a while (the desktop's notification, or the icon's own
  // balloon where the desktop has none); false when this tray cannot show messages.
  bool show_message(const QString& title, const QString& text);
  bool tooltip_is(const QString& text) const;
  // Where the icon is on the screen (empty when the tray does not say).
  QRect icon_geometry() const;

  // Queued since the last tick, in order.
  enum class Request { Show, Quit };
  std::deque<Request> take_requests();

 private:
  Tray() = default;
  QSystemTrayIcon* icon_ = nullptr;
  QMenu* menu_ = nullptr;
  std::deque<Request> requests_;
};

struct TitleTimerState {
  std::string last_status;
  std::weak_ptr<MainUi> main;
  const UiState* ui = nullptr;  // the shell's state; none without a client service
  std::shared_ptr<Tray> tray;
  std::function<void()> quit;
};

// One tick: refresh the tooltip when the status text changed, then handle the queued menu
// choices and icon clicks.
void refresh_title_and_tooltip(TitleTimerState& st);

void show_main_window(const std::weak_ptr<MainUi>& main);

}  // namespace qk_ui::shell
