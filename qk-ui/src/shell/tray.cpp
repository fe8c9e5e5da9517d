/*
 * Draws the tray icon, owns it with its menu, and passes user choices to the shell. Qt's signal
 * handlers only queue requests; refresh_title_and_tooltip, run on each tick, updates a changed
 * tooltip and then drains that queue, so windows are shown and quit is called from the tick, not
 * from inside a menu or icon signal.
 */
#include "shell/tray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <cmath>

#include <qk_runtime/log.h>

#include "shell/title.h"
#include "shell/ui_window.h"

namespace qk_ui::shell {

QImage tray_disc_image() {
  QImage img(32, 32, QImage::Format_RGBA8888);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // Pixel indices run 0 to 31, so the centre is 15.5: pixel (15, 15) lies 0.71 away, in the
      // inner disc, while corner (0, 0) at 21.9 stays transparent.
      double d = std::hypot(x - 15.5, y - 15.5);
      QRgb c = d <= 6.08 ? qRgba(0x7d, 0x20, 0x28, 255) : d <= 15.04 ? qRgba(0x2a, 0xa8, 0xd4, 255) : qRgba(0, 0, 0, 0);
      img.setPixel(x, y, c);
    }
  return img;
}

QImage tray_icon_image(const QByteArray& logo_svg) {
  QSvgRenderer svg(logo_svg);
  if (!svg.isValid()) return tray_disc_image();
  QSizeF doc = svg.viewBoxF().size();
  // An empty size must not reach the scale below, which divides by width and height.
  if (doc.isEmpty()) doc = svg.defaultSize();
  if (doc.isEmpty()) return tray_disc_image();
  QImage pre(32, 32, QImage::Format_RGBA8888_Premultiplied);
  pre.fill(Qt::transparent);
  {
    // The smaller ratio keeps the proportions: a 64 x 32 logo scales by 0.5 to 32 x 16, drawn 8
    // pixels down. The block ends the painter before the pixels are read.
    double scale = std::min(32.0 / doc.width(), 32.0 / doc.height());
    QPainter p(&pre);
    p.setRenderHint(QPainter::Antialiasing);
    double w = scale * doc.width(), h = scale * doc.height();
    svg.render(&p, QRectF((32.0 - w) / 2.0, (32.0 - h) / 2.0, w, h));
  }
  // Straight alpha, in integer arithmetic, for partly transparent pixels only.
  QImage out(32, 32, QImage::Format_RGBA8888);
  for (int y = 0; y < 32; ++y) {
    const uchar* src = pre.constScanLine(y);
    uchar* dst = out.scanLine(y);
    for (int x = 0; x < 32; ++x) {
      uchar r = src[4 * x], g = src[4 * x + 1], b = src[4 * x + 2], a = src[4 * x + 3];
      // Alpha 0 would divide by zero and 255 needs no change. A premultiplied 64 at alpha 128
      // becomes 64 * 255 / 128 = 127.
      if (a > 0 && a < 255) {
        r = static_cast<uchar>(std::min(255, r * 255 / a));
        g = static_cast<uchar>(std::min(255, g * 255 / a));
        b = static_cast<uchar>(std::min(255, b * 255 / a));
      }
      dst[4 * x] = r;
      dst[4 * x + 1] = g;
      dst[4 * x + 2] = b;
      dst[4 * x + 3] = a;
    }
  }
  return out;
}

std::shared_ptr<Tray> Tray::create(const QByteArray& logo_svg) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    QK_LOG_WARN("quelmark::tray", "tray icon build failed: no system tray on this desktop");
    return nullptr;
  }
  std::shared_ptr<Tray> tray(new Tray());
  tray->menu_ = new QMenu();
  QAction* show = tray->menu_->addAction(QStringLiteral("Show Quelmark"));
  QAction* quit = tray->menu_->addAction(QStringLiteral("Quit"));
  // The handlers capture a plain pointer because a shared one, held by the tray's own menu, would
  // keep the tray alive forever.
  Tray* raw = tray.get();
  QObject::connect(show, &QAction::triggered, [raw] { raw->requests_.push_back(Request::Show); });
  QObject::connect(quit, &QAction::triggered, [raw] { raw->requests_.push_back(Request::Quit); });

  QImage image = tray_icon_image(logo_svg);
  QPixmap pix = QPixmap::fromImage(image);
  if (pix.isNull()) {
    QImage blank(1, 1, QImage::Format_RGBA8888);
    blank.fill(Qt::transparent);
    pix = QPixmap::fromImage(blank);
  }
  tray->icon_ = new QSystemTrayIcon(QIcon(pix));
  tray->icon_->setToolTip(QStringLiteral("Quelmark"));
  tray->icon_->setContextMenu(tray->menu_);
  QObject::connect(tray->icon_, &QSystemTrayIcon::activated, [raw](QSystemTrayIcon::ActivationReason reason) {
    // Any click on the icon, with any button, brings the window back; a right click also
    // opens the context menu, which the tray does itself.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick ||
        reason == QSystemTrayIcon::MiddleClick || reason == QSystemTrayIcon::Context)
      raw->requests_.push_back(Request::Show);
  });
  tray->icon_->show();
  QK_LOG_INFO("quelmark::tray", "system tray installed");
  return tray;
}

Tray::~Tray() {
  // The icon goes first because it uses the menu without owning it.
  delete icon_;
  delete menu_;
}

void Tray::set_tooltip(const QString& text) {
  if (icon_) icon_->setToolTip(text);
}

bool Tray::show_message(const QString& title, const QString& text) {
  if (!icon_ || !QSystemTrayIcon::supportsMessages()) return false;
  // Ten seconds: long enough to be read, and it goes by itself.
  icon_->showMessage(title, text, QSystemTrayIcon::Information, 10000);
  return true;
}

QRect Tray::icon_geometry() const { return icon_ ? icon_->geometry() : QRect(); }

bool Tray::tooltip_is(const QString& text) const { return icon_ && icon_->toolTip() == text; }

// Leaves the queue empty, so a request that arrives while these are handled waits for the next
// tick.
std::deque<Tray::Request> Tray::take_requests() { return std::exchange(requests_, {}); }

void show_main_window(const std::weak_ptr<MainUi>& main) {
  auto w = main.lock();
  if (!w) return;
  (void)w->show();
  w->set_minimized(false);
  w->raise();
}

void refresh_title_and_tooltip(TitleTimerState& st) {
  static const UiState NO_SERVICE;
  if (auto main = st.main.lock()) {
    std::string text = status_text(st.ui ? *st.ui : NO_SERVICE);
    // last_status starts empty and the status text never is, so the first tick with a live window
    // replaces the initial tooltip.
    if (text != st.last_status) {
      if (st.tray) st.tray->set_tooltip(QString::fromStdString(text));
      st.last_status = std::move(text);
    }
  }
  if (!st.tray) return;
  for (auto req : st.tray->take_requests()) {
    if (req == Tray::Request::Show)
      show_main_window(st.main);
    else if (st.quit)
      st.quit();
  }
}

}  // namespace qk_ui::shell
