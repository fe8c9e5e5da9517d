#pragma once
// The typed base of the settings view (SettingsView.qml): every value the settings pages show
// and change, as a property of its own, linked both ways to the main window's property of the
// same name, and the view's settings callbacks. The values are the settings of the settings
// table (settings_fields.h) and the few below it that are not stored as they are shown.
//
// Linking: when `linkedWindow` is set, each value takes the window's value (the view pushes
// none of its own), then follows every later change there; a change here goes out to the
// window. Runs on the UI thread only.
#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QStringList>

#include <qk_client_core/settings/settings_fields.h>

namespace qk::ui {

#define QK_QML_KIND_Bool bool
#define QK_QML_KIND_Int int
#define QK_QML_KIND_Text QString

// The linked values that are not rows of the settings table: name and QML type.
#define QK_SETTINGS_VIEW_EXTRA_VALUES(V) \
  V(settingsSection, int)                \
  V(settingsDirty, bool)                 \
  V(clipboardDirection, int)             \
  V(fileAllowPdf, bool)                  \
  V(fileAllowDocx, bool)                 \
  V(fileAllowXlsx, bool)                 \
  V(fileAllowPng, bool)                  \
  V(fileAllowJpg, bool)                  \
  V(fileAllowZip, bool)                  \
  V(fileAllowExe, bool)                  \
  V(fileAllowAll, bool)                  \
  V(unattendedEnabled, bool)             \
  V(unattendedHasPassword, bool)         \
  V(unattendedPasswordError, QString)

#define QK_SETTINGS_VIEW_SETTING(id, kind, fallback, ui_id, contract, qml) \
  QK_SETTINGS_VIEW_VALUE(qml, QK_QML_KIND_##kind)
#define QK_SETTINGS_VIEW_VALUES                                                      \
  QK_SETTINGS_KEYS(QK_SETTINGS_IGNORE, QK_SETTINGS_VIEW_SETTING, QK_SETTINGS_IGNORE) \
  QK_SETTINGS_VIEW_EXTRA_VALUES(QK_SETTINGS_VIEW_VALUE)

class SettingsViewBase : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

#define QK_SETTINGS_VIEW_VALUE(name, type) Q_PROPERTY(type name MEMBER name##_ NOTIFY name##Changed)
  QK_SETTINGS_VIEW_VALUES
#undef QK_SETTINGS_VIEW_VALUE

  // The window the values are linked to (the main window), or null.
  Q_PROPERTY(QObject* linkedWindow READ linkedWindow WRITE setLinkedWindow NOTIFY linkedWindowChanged)
  // The names of the linked values, in declaration order.
  Q_PROPERTY(QStringList linkedNames READ linkedNames CONSTANT)
  // The unattended address text last reported to the shell (the text when the view was linked
  // counts as reported), so that a page on its way out reports its text once.
  Q_PROPERTY(QString reportedIpWhitelist MEMBER reportedIpWhitelist_ NOTIFY reportedIpWhitelistChanged)
  // Read from the window one way (SettingsView.qml binds them): whether closing to the
  // notification area is possible on this desktop, and why the address list lets nobody in.
  Q_PROPERTY(bool trayAvailable MEMBER trayAvailable_ NOTIFY trayAvailableChanged)
  Q_PROPERTY(
      QString unattendedIpWhitelistError MEMBER unattendedIpWhitelistError_ NOTIFY unattendedIpWhitelistErrorChanged)

 public:
  explicit SettingsViewBase(QQuickItem* parent = nullptr);

  QObject* linkedWindow() const { return window_; }
  void setLinkedWindow(QObject* window);
  QStringList linkedNames() const;

  // The Clipboard & files page's file handlers end here: settings marked unsaved, then the
  // whole file group goes out (enabled, size index, the eight type switches).
  Q_INVOKABLE void emitFileSettings();

 Q_SIGNALS:
#define QK_SETTINGS_VIEW_VALUE(name, type) void name##Changed();
  QK_SETTINGS_VIEW_VALUES
#undef QK_SETTINGS_VIEW_VALUE
  void linkedWindowChanged();
  void reportedIpWhitelistChanged();
  void trayAvailableChanged();
  void unattendedIpWhitelistErrorChanged();

  // The view's settings callbacks, which SettingsView.qml passes on to the window.
  void closeSettings();
  void clipboardSettingsChanged(bool enabled, int direction);
  void fileSettingsChanged(bool enabled, int maxSizeIndex, const QVariant& types);
  void generalSettingsChanged(bool closeToTray, bool startMinimized);
  void displaySettingsChanged(int resolutionIndex, int viewModeIndex);
  void performanceSettingsChanged(int presetIndex, int fpsIndex);
  void setUnattendedPassword(const QString& password, const QString& confirm);
  void unattendedSettingsChanged(int idleLockIndex, bool enabled, bool require2fa, bool notify,
                                 const QString& ipWhitelist);
  void saveSettings();
  void discardSettings();

 private Q_SLOTS:
  void windowValueChanged();
  void ownValueChanged();

 private:
  // Own property index -> the window's property index, for the linked window.
  QHash<int, int> toWindow_;
  // The window's notify signal index -> own property index.
  QHash<int, int> fromWindow_;
  QPointer<QObject> window_;

#define QK_SETTINGS_VIEW_VALUE(name, type) type name##_{};
  QK_SETTINGS_VIEW_VALUES
#undef QK_SETTINGS_VIEW_VALUE
  QString reportedIpWhitelist_;
  bool trayAvailable_ = true;
  QString unattendedIpWhitelistError_;
};

}  // namespace qk::ui
