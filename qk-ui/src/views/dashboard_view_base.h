#pragma once
// The typed base of the dashboard page (DashboardView.qml): what its cards read through their
// `dash` — the page's mirrors of the main window's values, which the page binds, and its own
// state: the connect target and the PIN (two-way with the window, linked by the page), the
// PIN field's text as typed (`enteredPin`, bound by the page to the connect card's), the
// connect animation — and the page's callbacks. Runs on the UI thread only.
#include <QtQml/qqmlregistration.h>
#include <QJSValue>
#include <QQuickItem>
#include <QString>
#include <QVariant>

namespace qk::ui {

// The page's values: name and type. Bound by the page, read by the cards.
#define QK_DASHBOARD_VIEW_VALUES(V) \
  V(reriName, QString)              \
  V(pin, QString)                   \
  V(pinAge, qreal)                  \
  V(pinRotatesIn, QString)          \
  V(homebaseOnline, bool)           \
  V(sessionFlags, QVariant)         \
  V(inSession, bool)                \
  V(sessionStatsLine, QString)      \
  V(liveSessions, QVariant)         \
  V(latencyChart, QVariant)         \
  V(latencyPeakText, QString)       \
  V(sendQueueText, QString)         \
  V(machinesPreview, QVariant)      \
  V(unattendedEnabled, bool)        \
  V(pinEntryCells, QVariant)        \
  V(pinEntryLength, int)            \
  V(incoming, int)                  \
  V(connectTargetName, QString)     \
  V(pinEntry, QString)              \
  V(enteredPin, QString)            \
  V(connecting, bool)               \
  V(connectFrame, int)              \
  V(connectTicks, int)              \
  V(connectFired, bool)

class DashboardViewBase : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

#define QK_DASHBOARD_VIEW_VALUE(name, type) Q_PROPERTY(type name MEMBER name##_ NOTIFY name##Changed)
  QK_DASHBOARD_VIEW_VALUES(QK_DASHBOARD_VIEW_VALUE)
#undef QK_DASHBOARD_VIEW_VALUE

 public:
  explicit DashboardViewBase(QQuickItem* parent = nullptr);

  // How many rows a window list holds: a script array's length, a list model's count, 0 for
  // anything else (null included).
  Q_INVOKABLE int rows(const QJSValue& model) const;
  // Row `i` of a window list (an array's element, a list model's get(i)), or undefined when
  // there is no such row.
  Q_INVOKABLE QJSValue row(const QJSValue& model, int i) const;
  // Starts the connect animation for the PIN being entered (`enteredPin`), unless it runs
  // already or nothing is entered; the request itself leaves on the animation's 16th tick.
  Q_INVOKABLE void startConnect();

 Q_SIGNALS:
#define QK_DASHBOARD_VIEW_VALUE(name, type) void name##Changed();
  QK_DASHBOARD_VIEW_VALUES(QK_DASHBOARD_VIEW_VALUE)
#undef QK_DASHBOARD_VIEW_VALUE

  // The page's callbacks, which DashboardView.qml passes on to the window.
  void connect();
  void copyPin();
  void endSession(int index);
  void manageMachines();
  void openLiveSession();
  void openUnattendedSettings();
  void connectTick();
  void pickMachine(const QString& reriId, const QString& label);
  void pinEdited(const QString& text);
  void requestNewPin();

 private:
  template <typename T>
  void set(T& member, const T& value, void (DashboardViewBase::*changed)()) {
    if (member == value) return;
    member = value;
    Q_EMIT(this->*changed)();
  }

#define QK_DASHBOARD_VIEW_VALUE(name, type) type name##_{};
  QK_DASHBOARD_VIEW_VALUES(QK_DASHBOARD_VIEW_VALUE)
#undef QK_DASHBOARD_VIEW_VALUE
};

}  // namespace qk::ui
