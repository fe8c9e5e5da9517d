#pragma once
// What the session window's side panel and its tabs show, as typed properties: the session
// view binds each to its own property of the same name and hands the object to the panel.
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>

namespace qk::ui {

#define QK_SESSION_PANEL_VALUES(V) \
  V(int, openPanel, 0)             \
  V(bool, fullscreen, false)       \
  V(double, sidePanelWidth, 0.0)   \
  V(double, transferProgress, 0.0) \
  V(QString, transferStatus, {})   \
  V(QString, statLatency, {})      \
  V(QString, statFps, {})          \
  V(QString, statThroughput, {})   \
  V(QString, statLoss, {})         \
  V(QString, statResolution, {})   \
  V(QString, statQuality, {})      \
  V(QString, statCodec, {})        \
  V(QString, statEncodeTime, {})   \
  V(bool, codecInSoftware, false)  \
  V(QVariant, clipboardHistory, {})

class SessionPanelState : public QObject {
  Q_OBJECT
  QML_ELEMENT

#define QK_SESSION_PANEL_PROPERTY(type, name, fallback) Q_PROPERTY(type name MEMBER name##_ NOTIFY name##Changed)
  QK_SESSION_PANEL_VALUES(QK_SESSION_PANEL_PROPERTY)
#undef QK_SESSION_PANEL_PROPERTY

 public:
  using QObject::QObject;

 Q_SIGNALS:
#define QK_SESSION_PANEL_SIGNAL(type, name, fallback) void name##Changed();
  QK_SESSION_PANEL_VALUES(QK_SESSION_PANEL_SIGNAL)
#undef QK_SESSION_PANEL_SIGNAL

 private:
#define QK_SESSION_PANEL_MEMBER(type, name, fallback) type name##_ = fallback;
  QK_SESSION_PANEL_VALUES(QK_SESSION_PANEL_MEMBER)
#undef QK_SESSION_PANEL_MEMBER
};

}  // namespace qk::ui
