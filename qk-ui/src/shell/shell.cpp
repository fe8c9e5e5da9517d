#include "shell/shell.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>

#include <qk_client_core/clipboard/clipboard_backend.h>
#include <qk_client_core/settings/settings_snapshot.h>
#include <qk_runtime/log.h>

#include "shell/apply_event.h"
#include "shell/qml_window.h"
#include "shell/settings_push.h"
#include "shell/title.h"

namespace qk_ui::shell {

namespace {
std::string s8(const QString& s) { return s.toStdString(); }

void bind(QObject* from, const char* signal, QObject* to, const char* slot) {
  if (!from) return;
  if (!QObject::connect(from, signal, to, slot))
    QK_LOG_WARN("quelmark", "window callback missing", {{"signal", std::string(signal + 1)}});
}
}  // namespace

std::optional<std::string> set_clipboard_text(const std::string& text) {
  QClipboard* cb = QGuiApplication::clipboard();
  if (!cb) return std::string("no clipboard");
  // What the program copies for the user (a secret, the PIN) never goes to a peer's clipboard.
  qk_client_core::clipboard::mark_local_only(text);
  cb->setText(QString::fromStdString(text));
  return std::nullopt;
}

Shell::Shell(std::shared_ptr<QmlWindow> main, std::shared_ptr<QmlWindow> session, Senders senders, bool tray_exists)
    : main_(main), session_(session), senders_(std::move(senders)), tray_exists_(tray_exists) {}

UiWindow* Shell::main_window() const {
  auto p = main_.lock();
  return p && p->window() ? p.get() : nullptr;
}

UiWindow* Shell::session_window() const {
  auto p = session_.lock();
  return p && p->window() ? p.get() : nullptr;
}

void Shell::install_callbacks() {
  QObject* m = main_.lock() ? main_.lock()->window() : nullptr;
  QObject* s = session_.lock() ? session_.lock()->window() : nullptr;
  push_setting_groups(senders_, qk_client_core::load_settings_snapshot());

  bind(m, SIGNAL(connect(QString)), this, SLOT(onConnect(QString)));
  bind(m, SIGNAL(answerConsent(bool, bool)), this, SLOT(onAnswerConsent(bool, bool)));
  bind(m, SIGNAL(setHostOption(bool)), this, SLOT(onSetHostOption(bool)));
  bind(m, SIGNAL(openLiveSession()), this, SLOT(onOpenLiveSession()));
  bind(m, SIGNAL(endSession(int)), this, SLOT(onEndSession(int)));
  bind(m, SIGNAL(signIn(QString, QString, QString)), this, SLOT(onSignIn(QString, QString, QString)));
  bind(m, SIGNAL(createAccount(QString, QString)), this, SLOT(onCreateAccount(QString, QString)));
  bind(m, SIGNAL(verifyTotp(QString)), this, SLOT(onVerifyTotp(QString)));
  bind(m, SIGNAL(signOut()), this, SLOT(onSignOut()));
  bind(m, SIGNAL(forgetSavedReri(QString)), this, SLOT(onForgetSavedReri(QString)));
  bind(m, SIGNAL(saveReri(QString, QString)), this, SLOT(onSaveReri(QString, QString)));
  bind(m, SIGNAL(copyText(QString)), this, SLOT(onCopyText(QString)));

  senders_.send(qk_client_core::UiCommand::SetInputEnabled{true});

  bind(s, SIGNAL(pointerMoved(int, int)), this, SLOT(onPointerMoved(int, int)));
  bind(s, SIGNAL(pointerButton(int, bool)), this, SLOT(onPointerButton(int, bool)));
  bind(s, SIGNAL(wheelScrolled(int, int)), this, SLOT(onWheelScrolled(int, int)));
  bind(s, SIGNAL(keyEvent(QString, bool, bool)), this, SLOT(onKeyEvent(QString, bool, bool)));
  bind(s, SIGNAL(sendKeyCombo(int)), this, SLOT(onSendKeyCombo(int)));
  bind(s, SIGNAL(inputActivity(bool)), this, SLOT(onInputActivity(bool)));
  bind(s, SIGNAL(endSession()), this, SLOT(onSessionEnd()));
  bind(s, SIGNAL(closeRequested()), this, SLOT(onSessionEnd()));
  bind(s, SIGNAL(minimizeWindow()), this, SLOT(onSessionMinimize()));
  bind(s, SIGNAL(toggleFullscreen()), this, SLOT(onToggleFullscreen()));
  bind(s, SIGNAL(moveWindow(double, double)), this, SLOT(onSessionMove(double, double)));
  bind(s, SIGNAL(toggleMaximized()), this, SLOT(onSessionToggleMaximized()));
  bind(s, SIGNAL(resizeWindow(int, double, double)), this, SLOT(onResizeWindow(int, double, double)));
  if (auto* sw = qobject_cast<QQuickWindow*>(s)) {
    QObject::connect(sw, &QWindow::activeChanged, this, [this, sw] {
      if (!sw->isActive()) onSessionWindowInactive();
    });
    QObject::connect(sw, &QWindow::visibleChanged, this, [this](bool visible) {
      if (!visible) onSessionWindowInactive();
    });
  }

  bind(m, SIGNAL(showSessionWindow()), this, SLOT(onShowSessionWindow()));
  bind(m, SIGNAL(displaySettingsChanged(int, int)), this, SLOT(onDisplaySettings(int, int)));
  bind(m, SIGNAL(performanceSettingsChanged(int, int)), this, SLOT(onPerformanceSettings(int, int)));
  bind(m, SIGNAL(unattendedSettingsChanged(int, bool, bool, bool, QString)), this,
       SLOT(onUnattendedSettings(int, bool, bool, bool, QString)));
  bind(m, SIGNAL(setUnattendedPassword(QString, QString)), this, SLOT(onSetUnattendedPassword(QString, QString)));
  bind(m, SIGNAL(unattendedConnect(QString, QString)), this, SLOT(onUnattendedConnect(QString, QString)));
  bind(m, SIGNAL(cancelUnattended()), this, SLOT(onCancelUnattended()));
  bind(m, SIGNAL(saveSettings()), this, SLOT(onSaveSettings()));
  bind(m, SIGNAL(discardSettings()), this, SLOT(onDiscardSettings()));
  bind(m, SIGNAL(clipboardSettingsChanged(bool, int)), this, SLOT(onClipboardSettings(bool, int)));
  bind(m, SIGNAL(fileSettingsChanged(bool, int, QVariant)), this, SLOT(onFileSettings(bool, int, QVariant)));

  bind(s, SIGNAL(sendFile()), this, SLOT(onSendFile()));

  bind(m, SIGNAL(minimizeWindow()), this, SLOT(onMinimizeWindow()));
  bind(m, SIGNAL(toggleMaximized()), this, SLOT(onToggleMaximized()));
  bind(m, SIGNAL(closeWindow()), this, SLOT(onCloseWindow()));
  bind(m, SIGNAL(generalSettingsChanged(bool, bool)), this, SLOT(onGeneralSettings(bool, bool)));
  bind(m, SIGNAL(copyPin()), this, SLOT(onCopyPin()));
  bind(m, SIGNAL(requestNewPin()), this, SLOT(onRequestNewPin()));
  bind(m, SIGNAL(pinEdited(QString)), this, SLOT(onPinEdited(QString)));
  bind(m, SIGNAL(moveWindow(double, double)), this, SLOT(onMoveWindow(double, double)));

  pin_age_timer_.setInterval(30'000);
  QObject::connect(&pin_age_timer_, &QTimer::timeout, this, [this] {
    if (auto* w = main_window()) refresh_pin_age(state_, *w);
  });
  pin_age_timer_.start();
}

void Shell::apply_event(qk_client_core::ClientEvent ev) {
  auto m = main_.lock();
  auto s = session_.lock();
  if (!m || !m->window() || !s || !s->window()) return;
  apply_client_event(state_, *m, *s, std::move(ev));
}

FrameTarget Shell::frame_target() {
  std::weak_ptr<QmlWindow> weak = session_;
  FrameTarget t;
  t.alive = [weak] {
    auto s = weak.lock();
    return s && s->window();
  };
  t.show = [weak](const qk_encode::DecodedFrame& f) {
    auto s = weak.lock();
    if (!s) return;
    // One copy, from the decoded buffer into the image the window shows.
    QImage img(static_cast<int>(f.width), static_cast<int>(f.height), QImage::Format_RGBX8888);
    const std::size_t row = static_cast<std::size_t>(f.width) * 4;
    for (std::uint32_t y = 0; y < f.height; ++y)
      std::memcpy(img.scanLine(static_cast<int>(y)), f.pixels.data() + y * row, row);
    s->set("frame-image", img);
  };
  return t;
}

void Shell::onConnect(const QString& pin) { on_connect(state_, main_window(), senders_, s8(pin)); }
void Shell::onAnswerConsent(bool allow, bool allow_control) {
  on_answer_consent(state_, main_window(), senders_, allow, allow_control);
}
void Shell::onEndSession(int) { on_end_session(state_, main_window(), senders_); }
void Shell::onOpenLiveSession() { on_open_live_session(state_, main_window()); }
void Shell::onSetHostOption(bool value) {
  senders_.send(qk_client_core::UiCommand::SetHostOption{static_cast<std::uint8_t>(value ? 1 : 0)});
}
void Shell::onSignIn(const QString& u, const QString& p, const QString& c) {
  on_sign_in(senders_, s8(u), s8(p), s8(c));
}
void Shell::onCreateAccount(const QString& u, const QString& p) {
  on_create_account(main_window(), senders_, s8(u), s8(p));
}
void Shell::onVerifyTotp(const QString& c) { senders_.send(qk_client_core::UiCommand::ConfirmTotp{s8(c)}); }
void Shell::onSignOut() { senders_.send(qk_client_core::UiCommand::SignOut{}); }
void Shell::onForgetSavedReri(const QString& id) { senders_.send(qk_client_core::UiCommand::ForgetSavedReri{s8(id)}); }
void Shell::onSaveReri(const QString& id, const QString& label) {
  senders_.send(qk_client_core::UiCommand::SaveReri{s8(id), s8(label)});
}
void Shell::onRequestNewPin() { senders_.send(qk_client_core::UiCommand::RequestNewPin{}); }
void Shell::onUnattendedConnect(const QString& p, const QString& c) { on_unattended_connect(senders_, s8(p), s8(c)); }
void Shell::onCancelUnattended() { on_cancel_unattended(senders_); }
void Shell::onCopyText(const QString& text) { on_copy_text(set_clipboard_text, s8(text)); }
void Shell::onCopyPin() { on_copy_pin(main_window(), set_clipboard_text); }
void Shell::onPinEdited(const QString& text) { on_pin_edited(main_window(), s8(text)); }
void Shell::onCloseWindow() {
  if (on_close_window(main_window(), tray_exists_)) QCoreApplication::quit();
}
void Shell::onMinimizeWindow() {
  if (auto* w = main_window()) w->set_minimized(true);
}
void Shell::onToggleMaximized() { on_toggle_maximized(main_window()); }
void Shell::onMoveWindow(double dx, double dy) { on_move_window(main_window(), dx, dy); }
void Shell::onShowSessionWindow() {
  if (auto* w = session_window()) {
    (void)w->show();
    w->set_minimized(false);
  }
}
void Shell::onClipboardSettings(bool enabled, int direction) { on_clipboard_settings(senders_, enabled, direction); }
void Shell::onFileSettings(bool enabled, int max_size_index, const QVariant& types) {
  QVariant v = types;
  if (v.userType() == qMetaTypeId<QJSValue>()) v = v.value<QJSValue>().toVariant();
  on_file_settings(senders_, enabled, max_size_index, v.toList());
}
void Shell::onGeneralSettings(bool close_to_tray, bool start_minimized) {
  on_general_settings(main_window(), close_to_tray, start_minimized);
}
void Shell::onDisplaySettings(int r, int v) { on_display_settings(main_window(), senders_, r, v); }
void Shell::onPerformanceSettings(int p, int f) { on_performance_settings(main_window(), senders_, p, f); }
void Shell::onUnattendedSettings(int idle, bool enabled, bool require_2fa, bool notify, const QString& ips) {
  on_unattended_settings(main_window(), senders_, idle, enabled, require_2fa, notify, s8(ips));
}
void Shell::onSetUnattendedPassword(const QString& p, const QString& c) {
  on_set_unattended_password(main_window(), senders_, s8(p), s8(c));
}
void Shell::onSaveSettings() { on_save_settings(main_window(), senders_); }
void Shell::onDiscardSettings() { on_discard_settings(main_window(), senders_); }

void Shell::onPointerMoved(int x, int y) { on_pointer_moved(senders_, x, y); }
void Shell::onPointerButton(int b, bool p) { on_pointer_button(held_, senders_, b, p); }
void Shell::onWheelScrolled(int dx, int dy) { on_wheel(senders_, dx, dy); }
void Shell::onKeyEvent(const QString& text, bool pressed, bool ctrl) {
  on_key_event(held_, senders_, text.toStdU32String(), pressed, ctrl);
}
void Shell::onSendKeyCombo(int index) { on_send_key_combo(held_, senders_, index); }
void Shell::onInputActivity(bool active) { on_input_active_changed(held_, senders_, active); }
void Shell::onSessionWindowInactive() { on_session_window_inactive(held_, senders_); }
void Shell::onSendFile() {
  auto* dialog = new QFileDialog(nullptr, QStringLiteral("Send a file"));
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  std::weak_ptr<QmlWindow> weak = session_;
  Senders senders = senders_;
  QObject::connect(dialog, &QFileDialog::fileSelected, this, [weak, senders](const QString& file) {
    if (file.isEmpty()) return;
    if (auto s = weak.lock(); s && s->window()) {
      s->set("transfer-progress", 0.0);
      s->set("transfer-status", QStringLiteral("Sending…"));
    }
    senders.send(qk_client_core::UiCommand::SendFiles{std::filesystem::path(file.toStdString())});
  });
  dialog->open();
}
void Shell::onSessionEnd() { on_session_end(state_, main_window(), session_window(), senders_); }
void Shell::onToggleFullscreen() { on_toggle_fullscreen(session_window()); }
void Shell::onSessionToggleMaximized() {
  if (auto* w = session_window()) w->set_maximized(!w->maximized());
}
void Shell::onSessionMinimize() {
  if (auto* w = session_window()) w->set_minimized(true);
}
void Shell::onSessionMove(double dx, double dy) { on_move_window(session_window(), dx, dy); }
void Shell::onResizeWindow(int edges, double dx, double dy) { on_resize_window(session_window(), edges, dx, dy); }

}  // namespace qk_ui::shell
