/*
 * Holds back a show request made while QML is still building the window, and changes the page,
 * account and consent state, emitting a notify signal only when a value changes. classBegin and
 * componentComplete bracket the building; setVisibleWhenComplete stores the request in between.
 */
#include "main_window_base.h"

#include <QJSEngine>
#include <QQuickItem>
#include <algorithm>

namespace qk::ui {

MainWindowBase::MainWindowBase(QWindow* parent) : QQuickWindow(parent) {
  // The content item belongs to the window, never to the script engine's collector.
  QJSEngine::setObjectOwnership(contentItem(), QJSEngine::CppOwnership);
  QObject::connect(this, &QWindow::visibleChanged, this, &MainWindowBase::visibleChanged);
}

// complete_ starts out true, so a window made from C++ without these calls shows at once.
void MainWindowBase::classBegin() { complete_ = false; }

void MainWindowBase::componentComplete() {
  complete_ = true;
  if (visibleWhenComplete_) setVisible(true);
}

void MainWindowBase::setVisibleWhenComplete(bool visible) {
  if (complete_) {
    setVisible(visible);
    return;
  }
  visibleWhenComplete_ = visible;
}

void MainWindowBase::setPage(int page) {
  if (currentPage_ == page) return;
  currentPage_ = page;
  Q_EMIT currentPageChanged();
}

void MainWindowBase::showDashboard() { setPage(0); }
void MainWindowBase::showMachines() { setPage(2); }
void MainWindowBase::showSettings() { setPage(1); }
void MainWindowBase::openSession() { Q_EMIT showSessionWindow(); }

void MainWindowBase::showAccount() {
  if (accountOpen_) return;
  accountOpen_ = true;
  Q_EMIT accountOpenChanged();
}

void MainWindowBase::consentTick() {
  // From 2, the first tick leaves 1 and the next one closes the prompt and refuses.
  if (consentSecondsLeft_ < 2) {
    if (consentOpen_) {
      consentOpen_ = false;
      Q_EMIT consentOpenChanged();
    }
    Q_EMIT answerConsent(false, false);
    return;
  }
  consentSecondsLeft_ -= 1;
  Q_EMIT consentSecondsLeftChanged();
}

}  // namespace qk::ui
