/*
 * Connects the two QML windows to the client core on the UI thread. install_callbacks loads the
 * stored settings, sends them to the core and binds the windows' callbacks to the on... members.
 * Those mostly convert the arguments and hand them, with the shared state, the window and the
 * command sender, to free functions. In the other direction apply_event puts the core's events
 * into the windows, and frame_target gives the frame pump its way to the session window. The
 * windows are held weakly and looked up anew at each use, so a call that comes after a window is
 * gone finds null.
 */
#include "shell/shell.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMetaProperty>
#include <QQuickWindow>

#include <qk_client_core/clipboard/clipboard_backend.h>
#include <qk_client_core/settings/settings_snapshot.h>
#include <qk_runtime/log.h>

#include "session/remote_screen.h"
#include "shell/apply_event.h"
#include "shell/qml_window.h"
#include "shell/settings_push.h"
#include "shell/title.h"
#include "shell/window_callbacks.h"

namespace qk_ui::shell {

namespace {
// UTF-8, the encoding QString::toStdString produces.
std::string s8(const QString& s) { return s.toStdString(); }

}  // namespace

// Returns nothing on success and the reason on failure. on_copy_text and on_copy_pin receive this
// function as their way to the clipboard.
std::optional<std::string> set_clipboard_text(const std::string& text) {
  QClipboard* cb = QGuiApplication::clipboard();
  if (!cb) return std::string("no clipboard");
  // What the program copies for the user (a secret, the PIN) never goes to a peer's clipboard.
  qk_client_core::clipboard::mark_local_only(text);
  // Set after the mark above, so the text is already known as local when the clipboard's change is
  // noticed.
  cb->setText(QString::fromStdString(text));
  return std::nullopt;
}

// The caller keeps ownership of both windows: the shell does not keep them alive, and its lookups
// give null once the caller lets go.
Shell::Shell(std::shared_ptr<QmlMainWindow> main, std::shared_ptr<QmlSessionWindow> session, Senders senders,
             bool tray_exists)
    : main_(main), session_(session), senders_(std::move(senders)), tray_exists_(tray_exists) {}

// Null in two cases: the wrapper is gone, or the wrapper is there but its QML window has been
// destroyed. The returned pointer does not hold the wrapper, so use it at once on the UI thread
// and do not store it.
MainUi* Shell::main_window() const {
  auto p = main_.lock();
  return p && p->window() ? p.get() : nullptr;
}

SessionUi* Shell::session_window() const {
  auto p = session_.lock();
  return p && p->window() ? p.get() : nullptr;
}

// To be called once: a second call would connect the signals and the timer again, and their
// handlers would run twice.
void Shell::install_callbacks() {
  QObject* m = main_.lock() ? main_.lock()->window() : nullptr;
  QObject* s = session_.lock() ? session_.lock()->window() : nullptr;
  // Loaded before a handler is bound, because the settings handlers edit state_.settings and must
  // start from the stored values. The core gets the same values straight away.
  state_.settings = qk_client_core::load_settings_snapshot();
  push_setting_groups(senders_, state_.settings);

  namespace mw = main_win;
  namespace sw = session_win;
  // The handlers hold the shell as a bare `this`, so they must not be called once it is gone.
  auto on = [this](QObject* w, const auto& cb, auto fn) { (void)bind_callback(w, cb, this, fn); };
  on(m, mw::connect, [this](const QString& pin) { onConnect(pin); });
  on(m, mw::answer_consent, [this](bool allow, bool control) { onAnswerConsent(allow, control); });
  on(m, mw::set_host_option, [this](bool value) { onSetHostOption(value); });
  on(m, mw::open_live_session, [this] { onOpenLiveSession(); });
  on(m, mw::end_session, [this](int index) { onEndSession(index); });
  on(m, mw::sign_in, [this](const QString& u, const QString& p, const QString& c) { onSignIn(u, p, c); });
  on(m, mw::create_account, [this](const QString& u, const QString& p) { onCreateAccount(u, p); });
  on(m, mw::verify_totp, [this](const QString& c) { onVerifyTotp(c); });
  on(m, mw::sign_out, [this] { onSignOut(); });
  on(m, mw::forget_saved_reri, [this](const QString& id) { onForgetSavedReri(id); });
  on(m, mw::save_reri, [this](const QString& id, const QString& label) { onSaveReri(id, label); });
  on(m, mw::copy_text, [this](const QString& text) { onCopyText(text); });

  // Queued before the pointer and key callbacks are bound, so it comes ahead of the input they
  // send.
  senders_.send(qk_client_core::UiCommand::SetInputEnabled{true});

  on(s, sw::pointer_moved, [this](int x, int y) { onPointerMoved(x, y); });
  on(s, sw::pointer_button, [this](int b, bool pressed) { onPointerButton(b, pressed); });
  on(s, sw::wheel_scrolled, [this](int dx, int dy) { onWheelScrolled(dx, dy); });
  on(s, sw::key_event, [this](const QString& t, bool pressed, bool ctrl) { onKeyEvent(t, pressed, ctrl); });
  on(s, sw::send_key_combo, [this](int index) { onSendKeyCombo(index); });
  on(s, sw::input_activity, [this](bool active) { onInputActivity(active); });
  on(s, sw::end_session, [this] { onSessionEnd(); });
  // Closing the session window takes the same path as its end button: the session ends rather than
  // going on unseen.
  on(s, sw::close_requested, [this] { onSessionEnd(); });
  on(s, sw::minimize_window, [this] { onSessionMinimize(); });
  on(s, sw::toggle_fullscreen, [this] { onToggleFullscreen(); });
  on(s, sw::move_window, [this](double dx, double dy) { onSessionMove(dx, dy); });
  on(s, sw::toggle_maximized, [this] { onSessionToggleMaximized(); });
  on(s, sw::resize_window, [this](int edges, double dx, double dy) { onResizeWindow(edges, dx, dy); });
  // The cast gives null for a null object too, so a missing session window skips both connections.
  if (auto* quick = qobject_cast<QQuickWindow*>(s)) {
    // The release of a key held while the focus moves away goes to another window, so this one
    // would never report it. The handler gets the held input to deal with instead.
    QObject::connect(quick, &QWindow::activeChanged, this, [this, quick] {
      if (!quick->isActive()) onSessionWindowInactive();
    });
    // Hiding an active window can raise both signals, so the handler may run twice in a row.
    QObject::connect(quick, &QWindow::visibleChanged, this, [this](bool visible) {
      if (!visible) onSessionWindowInactive();
    });
  }

  on(m, mw::show_session_window, [this] { onShowSessionWindow(); });
  on(m, mw::display_settings_changed, [this](int r, int v) { onDisplaySettings(r, v); });
  on(m, mw::performance_settings_changed, [this](int p, int f) { onPerformanceSettings(p, f); });
  on(m, mw::unattended_settings_changed,
     [this](int idle, bool enabled, bool require_2fa, bool notify, const QString& ips) {
       onUnattendedSettings(idle, enabled, require_2fa, notify, ips);
     });
  on(m, mw::set_unattended_password, [this](const QString& p, const QString& c) { onSetUnattendedPassword(p, c); });
  on(m, mw::unattended_connect, [this](const QString& p, const QString& c) { onUnattendedConnect(p, c); });
  on(m, mw::cancel_unattended, [this] { onCancelUnattended(); });
  on(m, mw::save_settings, [this] { onSaveSettings(); });
  on(m, mw::discard_settings, [this] { onDiscardSettings(); });
  on(m, mw::clipboard_settings_changed,
     [this](bool enabled, int direction) { onClipboardSettings(enabled, direction); });
  on(m, mw::file_settings_changed,
     [this](bool enabled, int max_size, const QVariant& types) { onFileSettings(enabled, max_size, types); });

  on(s, sw::send_file, [this] { onSendFile(); });

  on(m, mw::minimize_window, [this] { onMinimizeWindow(); });
  on(m, mw::toggle_maximized, [this] { onToggleMaximized(); });
  on(m, mw::close_window, [this] { onCloseWindow(); });
  on(m, mw::general_settings_changed,
     [this](bool close_to_tray, bool start_minimized) { onGeneralSettings(close_to_tray, start_minimized); });
  on(m, mw::copy_pin, [this] { onCopyPin(); });
  on(m, mw::request_new_pin, [this] { onRequestNewPin(); });
  on(m, mw::pin_edited, [this](const QString& text) { onPinEdited(text); });
  on(m, mw::move_window, [this](double dx, double dy) { onMoveWindow(dx, dy); });

  // The view mode is the main window's setting; the session window draws by it from the next
  // frame on, whether the setting was chosen, loaded or discarded.
  if (m) {
    // The property is looked up by name at run time, since a property declared in QML has no C++
    // signal to connect to.
    const int property = m->metaObject()->indexOfProperty("viewModeIndex");
    // applyViewMode must stay a slot without arguments under exactly this name. Otherwise the
    // lookup gives -1 and the view mode no longer follows the setting.
    const int slot = metaObject()->indexOfSlot("applyViewMode()");
    if (property >= 0 && slot >= 0 && m->metaObject()->property(property).hasNotifySignal())
      QObject::connect(m, m->metaObject()->property(property).notifySignal(), this, metaObject()->method(slot));
    // The signal tells of later changes; this call brings over the value the property has now.
    applyViewMode();
  }

  // Milliseconds, so the PIN's shown age is refreshed twice a minute.
  pin_age_timer_.setInterval(30'000);
  // The window is looked up at each tick, so the timer may go on running after it is destroyed.
  QObject::connect(&pin_age_timer_, &QTimer::timeout, this, [this] {
    if (auto* w = main_window()) refresh_pin_age(state_, *w);
  });
  pin_age_timer_.start();
}

// An event is dropped when either window is gone, because apply_client_event takes both by
// reference. The two local pointers keep the wrappers alive until it returns.
void Shell::apply_event(qk_client_core::ClientEvent ev) {
  auto m = main_.lock();
  auto s = session_.lock();
  if (!m || !m->window() || !s || !s->window()) return;
  apply_client_event(state_, *m, *s, std::move(ev));
}

// Does nothing until both windows exist. It sets the current value rather than a change, so
// calling it again does no harm.
void Shell::applyViewMode() {
  auto* m = main_window();
  auto* s = session_window();
  if (m && s) s->set_view_mode(m->get(main_win::view_mode_index));
}

// Call it on the UI thread, since it searches the session window for its remote-screen item. The
// closures it returns run on two threads: `alive` and `show` on the UI thread, `prepare` on the
// frame pump's.
FrameTarget Shell::frame_target() {
  // The closures capture this copy and not the shell, so the pump neither needs the shell nor
  // keeps the window alive.
  std::weak_ptr<QmlSessionWindow> weak = session_;
  FrameTarget t;
  t.alive = [weak] {
    auto s = weak.lock();
    return s && s->window();
  };
  t.show = [weak](qk::ui::session::PreparedPicture p) {
    // Locked again here instead of relying on an earlier `alive`; a picture for a vanished window
    // is dropped.
    if (auto s = weak.lock()) s->show_frame(std::move(p));
  };
  auto session = session_.lock();
  qk::ui::RemoteScreen* screen = session ? session->remote_screen() : nullptr;
  if (!screen) return t;  // the window makes each picture itself
  // The target outlives the window if need be: the pump reads it without touching the item.
  std::shared_ptr<qk::ui::session::PictureTarget> target = screen->pictureTarget();
  // Shared between the shell and the closure, so it lives until both have let go of it. Another
  // call makes a new one for the shell, while an earlier target keeps its own.
  preparer_ = std::make_shared<qk::ui::session::PicturePreparer>();
  t.prepare = [target, preparer = preparer_](qk_encode::DecodedFrameHandle f) {
    // The target is read for each picture, so a change in the window counts from the next one
    // prepared.
    return preparer->prepare(std::move(f), target->get());
  };
  return t;
}

// From here on a window passed on may be null, and the functions that take it have to expect that.
void Shell::onConnect(const QString& pin) { on_connect(state_, main_window(), senders_, s8(pin)); }
void Shell::onAnswerConsent(bool allow, bool allow_control) {
  on_answer_consent(state_, main_window(), senders_, allow, allow_control);
}
void Shell::onEndSession(int) { on_end_session(state_, main_window(), senders_); }
void Shell::onOpenLiveSession() { on_open_live_session(state_, main_window()); }
// The command carries the switch as a number: 1 for on, 0 for off.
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
void Shell::onCopyPin() { on_copy_pin(state_, set_clipboard_text); }
void Shell::onPinEdited(const QString& text) { on_pin_edited(state_, main_window(), s8(text)); }
void Shell::onCloseWindow() {
  // on_close_window decides from the settings and the tray whether closing ends the program.
  // quit() then makes the event loop return.
  if (on_close_window(state_.settings, main_window(), tray_exists_)) QCoreApplication::quit();
}
void Shell::onMinimizeWindow() {
  if (auto* w = main_window()) w->set_minimized(true);
}
void Shell::onToggleMaximized() { on_toggle_maximized(main_window()); }
void Shell::onMoveWindow(double dx, double dy) { on_move_window(main_window(), dx, dy); }
void Shell::onShowSessionWindow() { on_show_session_window(session_window()); }
// A settings page's callback carries its whole group: the draft takes it from the arguments,
// never from the window's properties.
void Shell::onClipboardSettings(bool enabled, int direction) {
  on_clipboard_settings(state_.settings, senders_, enabled, direction);
}
void Shell::onFileSettings(bool enabled, int max_size_index, const QVariant& types) {
  QVariant v = types;
  // An array from QML can arrive wrapped in a QJSValue. It is unwrapped first, as QmlWindow::read
  // does for properties, so that toList() works on a plain list.
  if (v.userType() == qMetaTypeId<QJSValue>()) v = v.value<QJSValue>().toVariant();
  on_file_settings(state_.settings, senders_, enabled, max_size_index, v.toList());
}
void Shell::onGeneralSettings(bool close_to_tray, bool start_minimized) {
  on_general_settings(state_.settings, main_window(), close_to_tray, start_minimized);
}
void Shell::onDisplaySettings(int r, int v) { on_display_settings(state_.settings, senders_, r, v); }
void Shell::onPerformanceSettings(int p, int f) { on_performance_settings(state_.settings, senders_, p, f); }
void Shell::onUnattendedSettings(int idle, bool enabled, bool require_2fa, bool notify, const QString& ips) {
  on_unattended_settings(state_.settings, main_window(), senders_, idle, enabled, require_2fa, notify, s8(ips));
}
void Shell::onSetUnattendedPassword(const QString& p, const QString& c) {
  on_set_unattended_password(main_window(), senders_, s8(p), s8(c));
}
void Shell::onSaveSettings() { on_save_settings(state_.settings, main_window(), senders_); }
void Shell::onDiscardSettings() { on_discard_settings(state_.settings, main_window(), senders_); }

void Shell::onPointerMoved(int x, int y) { on_pointer_moved(senders_, x, y); }
// held_ is shared by the button, key, key combination, activity and inactive handlers, so what one
// of them records as pressed the others can see.
void Shell::onPointerButton(int b, bool p) { on_pointer_button(held_, senders_, b, p); }
void Shell::onWheelScrolled(int dx, int dy) { on_wheel(senders_, dx, dy); }
void Shell::onKeyEvent(const QString& text, bool pressed, bool ctrl) {
  // As UTF-32 a character is one element: U+1F600 takes two units in the QString but one here.
  on_key_event(held_, senders_, text.toStdU32String(), pressed, ctrl);
}
void Shell::onSendKeyCombo(int index) { on_send_key_combo(held_, senders_, index); }
void Shell::onInputActivity(bool active) { on_input_active_changed(held_, senders_, active); }
void Shell::onSessionWindowInactive() { on_session_window_inactive(held_, senders_); }
// Returns as soon as the dialog is open; the sending happens later, in the handler for the chosen
// file.
void Shell::onSendFile() {
  // Not the program's working folder, which is wherever it was started from.
  if (send_folder_.isEmpty()) send_folder_ = QDir::homePath();
  auto* dialog = new QFileDialog(nullptr, QStringLiteral("Send a file"), send_folder_);
  dialog->setFileMode(QFileDialog::ExistingFile);
  // The dialog has no parent to delete it, so it deletes itself on closing, whether or not a file
  // was chosen.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // Time passes before the user chooses, so the window is held weakly and looked up again then.
  // The shell is the connection's context: if it is destroyed first, the handler does not run.
  std::weak_ptr<QmlSessionWindow> weak = session_;
  Senders senders = senders_;
  QObject::connect(dialog, &QFileDialog::fileSelected, this, [this, weak, senders](const QString& file) {
    if (file.isEmpty()) return;
    // The next dialog opens where this file was: after /home/u/docs/a.txt it starts in
    // /home/u/docs.
    send_folder_ = QFileInfo(file).absolutePath();
    // The window is needed for the status alone; the file is sent without it too.
    if (auto s = weak.lock(); s && s->window()) {
      // Reset before the command goes out, so the bar does not start from an earlier transfer's
      // value and the new one's progress comes after this.
      s->set(session_win::transfer_progress, 0.0);
      s->set(session_win::transfer_status, QStringLiteral("Sending…"));
    }
    senders.send(qk_client_core::UiCommand::SendFiles{std::filesystem::path(file.toStdString())});
  });
  // open() does not block, so events and pictures are still handled while the user looks for a
  // file.
  dialog->open();
}
// Needs both windows, unlike onEndSession, which the main window calls and which passes only that
// one.
void Shell::onSessionEnd() { on_session_end(state_, main_window(), session_window(), senders_); }
void Shell::onToggleFullscreen() { on_toggle_fullscreen(session_window()); }
void Shell::onSessionToggleMaximized() {
  // The state is read from the window itself and not from a flag, so a change made by the desktop
  // counts as well.
  if (auto* w = session_window()) w->set_maximized(!w->maximized());
}
void Shell::onSessionMinimize() {
  if (auto* w = session_window()) w->set_minimized(true);
}
// The same function moves the main window; it works on whichever window it is given.
void Shell::onSessionMove(double dx, double dy) { on_move_window(session_window(), dx, dy); }
void Shell::onResizeWindow(int edges, double dx, double dy) { on_resize_window(session_window(), edges, dx, dy); }

}  // namespace qk_ui::shell
