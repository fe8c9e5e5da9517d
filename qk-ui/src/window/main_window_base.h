#pragma once
// The typed base of the program's root window (MainWindow.qml): every property and callback
// of the main window's contract (window_tables.h) as a property or signal of its own, under
// its QML name, so that the components below the root can take `required property
// MainWindowBase win` and the QML lint checks every name they read. MainWindow.qml gives the
// values their defaults and holds the window's content.
//
// Besides the contract: the navigation and countdown callbacks the window handles itself
// (the invokable functions below) and whether the sidebar is open (`railExpanded`, bound by
// MainWindow.qml to the pin and the pointer over the rail).
//
// A QQuickWindow made in QML shows itself only once the whole window is made, as QML's own
// Window does: `visible: true` in QML takes effect at completion. Runs on the UI thread only.
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "window/window_tables.h"

namespace qk::ui {

// The type of a contract value as a property in QML: lists and records are `var`.
#define QK_WINDOW_QML_TYPE_bool bool
#define QK_WINDOW_QML_TYPE_int int
#define QK_WINDOW_QML_TYPE_double double
#define QK_WINDOW_QML_TYPE_QString QString
#define QK_WINDOW_QML_TYPE_QVariantList QVariant
#define QK_WINDOW_QML_TYPE_QVariantMap QVariant
#define QK_WINDOW_QML_TYPE_QStringList QVariant
#define QK_WINDOW_QML_TYPE_QVariant QVariant
// The extra level expands a kind of the settings table to its type before the paste.
#define QK_WINDOW_QML_TYPE(type) QK_WINDOW_QML_TYPE_I(type)
#define QK_WINDOW_QML_TYPE_I(type) QK_WINDOW_QML_TYPE_##type

// The contract's properties, then the base's own (not in the contract: no contract name).
#define QK_MAIN_WINDOW_BASE_VALUES(V) \
  QK_MAIN_WINDOW_PROPERTIES(V)        \
  QK_MAIN_WINDOW_SETTINGS             \
  V(rail_expanded, "", railExpanded, bool)

class MainWindowBase : public QQuickWindow, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT

#define QK_MAIN_WINDOW_PROPERTY(id, contract, qml, type) QK_MAIN_WINDOW_PROPERTY_I(qml, QK_WINDOW_QML_TYPE(type))
#define QK_MAIN_WINDOW_PROPERTY_I(qml, type) Q_PROPERTY(type qml MEMBER qml##_ NOTIFY qml##Changed)
#define QK_SETTING_PROPERTY QK_MAIN_WINDOW_PROPERTY
  QK_MAIN_WINDOW_BASE_VALUES(QK_MAIN_WINDOW_PROPERTY)
#undef QK_MAIN_WINDOW_PROPERTY_I
#undef QK_MAIN_WINDOW_PROPERTY

  // Shown only once complete when set in QML before then.
  Q_PROPERTY(bool visible READ isVisible WRITE setVisibleWhenComplete NOTIFY visibleChanged)

 public:
  explicit MainWindowBase(QWindow* parent = nullptr);

  // The callbacks the window handles itself: the pages of the page area, the session window,
  // the account view, and the incoming request's countdown (once a second while it is open:
  // at its end the request is refused).
  Q_INVOKABLE void showDashboard();
  Q_INVOKABLE void showMachines();
  Q_INVOKABLE void showSettings();
  Q_INVOKABLE void openSession();
  Q_INVOKABLE void showAccount();
  Q_INVOKABLE void consentTick();

  void setVisibleWhenComplete(bool visible);

 Q_SIGNALS:
#define QK_MAIN_WINDOW_PROPERTY(id, contract, qml, type) void qml##Changed();
  QK_MAIN_WINDOW_BASE_VALUES(QK_MAIN_WINDOW_PROPERTY)
#undef QK_MAIN_WINDOW_PROPERTY

  // The window's own visibleChanged, here so that the property above can name it.
  void visibleChanged(bool visible);

  // The callbacks the shell handles.
#define QK_MAIN_WINDOW_CALLBACK(id, contract, qml, ...) void qml(__VA_ARGS__);
  QK_MAIN_WINDOW_CALLBACKS(QK_MAIN_WINDOW_CALLBACK)
#undef QK_MAIN_WINDOW_CALLBACK

 protected:
  void classBegin() override;
  void componentComplete() override;

 private:
  void setPage(int page);

#define QK_MAIN_WINDOW_PROPERTY(id, contract, qml, type) QK_MAIN_WINDOW_MEMBER_I(qml, QK_WINDOW_QML_TYPE(type))
#define QK_MAIN_WINDOW_MEMBER_I(qml, type) type qml##_{};
  QK_MAIN_WINDOW_BASE_VALUES(QK_MAIN_WINDOW_PROPERTY)
#undef QK_MAIN_WINDOW_MEMBER_I
#undef QK_MAIN_WINDOW_PROPERTY
#undef QK_SETTING_PROPERTY

  bool complete_ = true;
  bool visibleWhenComplete_ = false;
};

}  // namespace qk::ui
