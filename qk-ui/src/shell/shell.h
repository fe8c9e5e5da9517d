// The desktop shell's UI-thread side: the handlers bound to both windows' callbacks, the
// PIN-age timer, and the application of the client core's events and pictures.
#pragma once

#include <QObject>
#include <QTimer>
#include <memory>

#include "shell/handlers.h"
#include "shell/pumps.h"
#include "shell/qml_window.h"
#include "shell/shell_state.h"
#include "shell/ui_window.h"

namespace qk_ui::shell {

class Shell : public QObject {
  Q_OBJECT
 public:
  Shell(std::shared_ptr<QmlMainWindow> main, std::shared_ptr<QmlSessionWindow> session, Senders senders,
        bool tray_exists);

  // Pushes the stored setting groups, binds every handler, enables input and starts the
  // 30-second PIN-age timer.
  void install_callbacks();

  // On the UI thread.
  void apply_event(qk_client_core::ClientEvent ev);
  // The pictures' way into the session window; they are made ready for it on the frame pump's
  // thread by the preparer below.
  FrameTarget frame_target();
  // What the last frame target's preparer made; read it only once its frame pump has ended.
  const qk::ui::session::PicturePreparer* picture_preparer() const { return preparer_.get(); }

  UiState& state() { return state_; }

 private Q_SLOTS:
  // The session window's picture follows the main window's "Fit remote screens" at once.
  void applyViewMode();

 private:
  // main window
  void onConnect(const QString& pin);
  void onAnswerConsent(bool allow, bool allowControl);
  void onEndSession(int index);
  void onOpenLiveSession();
  void onSessionWindowInactive();
  void onSetHostOption(bool value);
  void onSignIn(const QString& user, const QString& password, const QString& code);
  void onCreateAccount(const QString& user, const QString& password);
  void onVerifyTotp(const QString& code);
  void onSignOut();
  void onForgetSavedReri(const QString& id);
  void onSaveReri(const QString& id, const QString& label);
  void onRequestNewPin();
  void onUnattendedConnect(const QString& password, const QString& code);
  void onCancelUnattended();
  void onCopyText(const QString& text);
  void onCopyPin();
  void onPinEdited(const QString& text);
  void onCloseWindow();
  void onMinimizeWindow();
  void onToggleMaximized();
  void onMoveWindow(double dx, double dy);
  void onShowSessionWindow();
  void onClipboardSettings(bool enabled, int direction);
  void onFileSettings(bool enabled, int maxSizeIndex, const QVariant& types);
  void onGeneralSettings(bool closeToTray, bool startMinimized);
  void onDisplaySettings(int resolutionIndex, int viewModeIndex);
  void onPerformanceSettings(int presetIndex, int fpsIndex);
  void onUnattendedSettings(int idleLockIndex, bool enabled, bool require2fa, bool notify, const QString& ipWhitelist);
  void onSetUnattendedPassword(const QString& password, const QString& confirm);
  void onSaveSettings();
  void onDiscardSettings();
  // session window
  void onPointerMoved(int x, int y);
  void onPointerButton(int button, bool pressed);
  void onWheelScrolled(int dx, int dy);
  void onKeyEvent(const QString& text, bool pressed, bool ctrl);
  void onSendKeyCombo(int index);
  void onInputActivity(bool active);
  void onSendFile();
  void onSessionEnd();
  void onToggleFullscreen();
  void onSessionToggleMaximized();
  void onSessionMinimize();
  void onSessionMove(double dx, double dy);
  void onResizeWindow(int edges, double dx, double dy);

  MainUi* main_window() const;
  SessionUi* session_window() const;

  std::weak_ptr<QmlMainWindow> main_;
  std::weak_ptr<QmlSessionWindow> session_;
  Senders senders_;
  bool tray_exists_;
  UiState state_;
  HeldInput held_;
  QTimer pin_age_timer_;
  std::shared_ptr<qk::ui::session::PicturePreparer> preparer_;
  // Where the send-file dialog opens: the folder of the file last sent, the home folder
  // before the first.
  QString send_folder_;
};

// Puts text on the system clipboard.
std::optional<std::string> set_clipboard_text(const std::string& text);

}  // namespace qk_ui::shell
