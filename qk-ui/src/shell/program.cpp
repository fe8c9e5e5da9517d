// The desktop program: logging, both windows, the stored settings, the client core and the
// two pumps, the callback handlers, preview mode, the tray, then the UI event loop.
#include "shell/program.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qk_client_core/enroll/enroll.h>
#include <qk_client_core/environment.h>
#include <qk_client_core/service.h>
#include <qk_client_core/settings/config.h>
#include <qk_client_core/settings/settings_deployment.h>
#include <qk_client_core/settings/settings_snapshot.h>
#include <qk_runtime/log.h>
#include <qk_transport/library_logging.h>
#include <qk_ui/ui_assets.h>

#include "shell/apply_event.h"
#include "shell/handlers.h"
#include "shell/preview.h"
#include "shell/pumps.h"
#include "shell/qml_window.h"
#include "shell/settings_push.h"
#include "shell/shell.h"
#include "shell/tray.h"
#include "shell/window_contract.h"

namespace qk_ui::shell {
namespace {

// Qt's own messages go to the log file at their levels, under "qt" with their category.
void qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  using qk_runtime::log::Level;
  Level level = Level::Debug;
  switch (type) {
    case QtDebugMsg:
      level = Level::Debug;
      break;
    case QtInfoMsg:
      level = Level::Info;
      break;
    case QtWarningMsg:
      level = Level::Warn;
      break;
    case QtCriticalMsg:
    case QtFatalMsg:
      level = Level::Error;
      break;
  }
  if (qk_runtime::log::enabled(level, "qt")) {
    const char* category = context.category != nullptr ? context.category : "default";
    qk_runtime::log::emit(level, "qt", text.toStdString(), {{"category", category}});
  }
  if (type == QtFatalMsg) std::abort();
}

// "dx,dy": how far from its usual place the main window first opens (a second desk on the
// same display starts beside the first). Anything else is no offset.
QPoint window_offset(const std::optional<std::string>& text) {
  if (!text) return {};
  int dx = 0, dy = 0;
  char rest = 0;
  if (std::sscanf(text->c_str(), "%d,%d%c", &dx, &dy, &rest) != 2) return {};
  constexpr int LIMIT = 10000;
  if (dx < -LIMIT || dx > LIMIT || dy < -LIMIT || dy > LIMIT) return {};
  return {dx, dy};
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Creates one window from its QML file; null with the reason on failure.
QQuickWindow* create_window(QQmlEngine& engine, const char* url, std::string& error) {
  QQmlComponent component(&engine, QUrl(QString::fromUtf8(url)));
  QObject* obj = component.create();
  auto* win = qobject_cast<QQuickWindow*>(obj);
  if (!win) {
    error = component.errorString().toStdString();
    delete obj;
    return nullptr;
  }
  QQmlEngine::setObjectOwnership(win, QQmlEngine::CppOwnership);
  return win;
}

// The window system's close request on the main window (its title-bar button, Alt+F4) takes
// the same road as the window's own close button: the window state is saved, then the window
// hides to the tray or the program ends. Left alone, Qt would just hide the window, and without
// a tray that leaves a process nobody can reach.
class MainCloseFilter final : public QObject {
 public:
  // `settings` is the shell's draft, or the settings as loaded when there is no shell.
  MainCloseFilter(std::weak_ptr<MainUi> main, const SettingsDraft* settings, bool tray_exists)
      : main_(std::move(main)), settings_(settings), tray_exists_(tray_exists) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
    event->ignore();
    auto main = main_.lock();
    if (on_close_window(*settings_, main.get(), tray_exists_)) QCoreApplication::quit();
    return true;
  }

 private:
  std::weak_ptr<MainUi> main_;
  const SettingsDraft* settings_;
  bool tray_exists_;
};

// The main and session windows, each checked against what the shell declares of it; nothing
// (and the reason on standard error) when one cannot be made or does not match.
struct ProgramWindows {
  std::unique_ptr<QQuickWindow> main;
  std::unique_ptr<QQuickWindow> session;
};

std::optional<ProgramWindows> create_windows(QQmlEngine& engine) {
  std::string error;
  std::unique_ptr<QQuickWindow> main(create_window(engine, "qrc:/Quelmark/Ui/MainWindow.qml", error));
  if (!main) {
    std::fprintf(stderr, "Error: create main window: %s\n", error.c_str());
    return std::nullopt;
  }
  std::unique_ptr<QQuickWindow> session(create_window(engine, "qrc:/qt/qml/Quelmark/Shell/SessionWindow.qml", error));
  if (!session) {
    std::fprintf(stderr, "Error: create session window: %s\n", error.c_str());
    return std::nullopt;
  }
  // A window that does not match what the shell declares of it would be driven wrongly.
  std::vector<std::string> mismatches = check_window_contract(*main, main_window_contract());
  for (auto& m : check_window_contract(*session, session_window_contract())) mismatches.push_back(std::move(m));
  if (!mismatches.empty()) {
    for (const auto& m : mismatches) std::fprintf(stderr, "Error: %s\n", m.c_str());
    QK_LOG_ERROR("quelmark", "the windows do not match their contract", {{"mismatches", mismatches.size()}});
    return std::nullopt;
  }
  return ProgramWindows{std::move(main), std::move(session)};
}

// Starts the client core and the two pumps that bring its events and pictures to the shell;
// nothing (and the reason on standard error) when the core cannot start.
std::unique_ptr<Shell> start_shell(QApplication& app, const qk_client_core::DeploymentConfig& config,
                                   const std::shared_ptr<QmlMainWindow>& main,
                                   const std::shared_ptr<QmlSessionWindow>& session) {
  auto [cmd_tx, cmd_rx] = qk_client_core::ui_command_channel();
  auto [in_tx, in_rx] = qk_client_core::input_channel();
  auto [ev_tx, ev_rx] = qk_client_core::client_event_channel();
  auto [fr_tx, fr_rx] = qk_encode::frame_channel();

  qk_client_core::ClientCoreArgs args;
  args.deployment = config;
  args.commands = std::move(cmd_rx);
  args.input = std::move(in_rx);
  args.events = std::move(ev_tx);
  args.frames = std::move(fr_tx);
  if (auto spawned = qk_client_core::spawn_client_core(std::move(args), qk_client_core::production_environment());
      !spawned) {
    std::fprintf(stderr, "Error: %s\n", spawned.error().debug().c_str());
    return nullptr;
  }

  auto shell = std::make_unique<Shell>(main, session, Senders{std::move(cmd_tx), std::move(in_tx)},
                                       QSystemTrayIcon::isSystemTrayAvailable());
  Shell* sh = shell.get();
  UiPoster post = [&app](std::function<void()> fn) {
    return QMetaObject::invokeMethod(&app, std::move(fn), Qt::QueuedConnection);
  };
  auto deliver = [sh](qk_client_core::ClientEvent ev) { sh->apply_event(std::move(ev)); };
  if (!start_pumps(std::move(ev_rx), std::move(fr_rx), post, deliver, sh->frame_target())) std::abort();
  shell->install_callbacks();
  return shell;
}

// Keeps the title and the tray's tooltip current.
std::unique_ptr<QTimer> start_title_timer(const std::shared_ptr<QmlMainWindow>& main, const std::shared_ptr<Tray>& tray,
                                          Shell* shell) {
  auto state = std::make_shared<TitleTimerState>();
  state->main = main;
  state->tray = tray;
  state->ui = shell ? &shell->state() : nullptr;
  state->quit = [] { QCoreApplication::quit(); };
  auto timer = std::make_unique<QTimer>();
  timer->setInterval(250);
  QObject::connect(timer.get(), &QTimer::timeout, [state] { refresh_title_and_tooltip(*state); });
  timer->start();
  return timer;
}

}  // namespace

int run_program(int argc, char** argv, const ProgramHooks& hooks) {
  qk_runtime::log::init_process_logging();
  qInstallMessageHandler(qt_message);
  qk_transport::install_library_logging();

  qk::ui::prepareUiEnvironment();
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  const QByteArray logo = qk::ui::logoSvg();
  app.setWindowIcon(qk::ui::logoIcon(logo));
  if (auto fonts = qk::ui::registerEmbeddedFonts(); !fonts) {
    std::fprintf(stderr, "Error: fonts: %s\n", qPrintable(fonts.error()));
    return 1;
  }
  QGuiApplication::setFont(QFont(QStringLiteral("Inter")));
  QQmlEngine engine;
  qk::ui::prepareEngine(engine);

  auto windows = create_windows(engine);
  if (!windows) return 1;
  std::unique_ptr<QQuickWindow> main_owner = std::move(windows->main), session_owner = std::move(windows->session);
  QQuickWindow* main_raw = main_owner.get();
  QQuickWindow* session_raw = session_owner.get();
  auto main = std::make_shared<QmlMainWindow>(main_raw);
  auto session = std::make_shared<QmlSessionWindow>(session_raw);

  const qk_client_core::SettingsSnapshot loaded = qk_client_core::load_settings_snapshot();
  apply_snapshot_to_ui(*main, loaded);
  // This machine's name, as the enrolment gives it to the homebase.
  main->set(main_win::reri_name, QString::fromStdString(qk_client_core::host_name_for_enrolment()));
  apply_window_state(*main, loaded);

  std::unique_ptr<Shell> shell;
  auto config = qk_client_core::resolve_deployment_config();
  if (!config) {
    show_first_run_prompt(*main, config.error().chain());
  } else {
    shell = start_shell(app, *config, main, session);
    if (!shell) return 1;
  }

  apply_preview(*main, *session, env("QK_UI_TAB"), env("QK_UI_SCREEN"));

  std::shared_ptr<Tray> tray = Tray::create(logo);
  // Without a tray icon closing the window quits; the General settings page says so.
  main->set(main_win::tray_available, tray != nullptr);
  std::unique_ptr<QTimer> title_timer = tray ? start_title_timer(main, tray, shell.get()) : nullptr;
  // With a tray, notices such as an unattended session's start come from its icon.
  if (tray && shell) {
    shell->state().tray_message = [weak = std::weak_ptr<Tray>(tray)](const std::string& title,
                                                                     const std::string& text) {
      auto t = weak.lock();
      return t && t->show_message(QString::fromStdString(title), QString::fromStdString(text));
    };
  }

  if (!env("WAYLAND_DISPLAY")) main->set_logical_position(QPoint(60, 30) + window_offset(env("QK_WINDOW_OFFSET")));
  bool start_minimized = loaded.start_minimized;
  if (tray && start_minimized) {
    QK_LOG_INFO("quelmark", "starting minimised to the tray");
  } else {
    if (start_minimized) QK_LOG_WARN("quelmark", "start-minimised ignored: no system tray to restore the window from");
    (void)main->show();
  }

  MainCloseFilter close_filter(main, shell ? &shell->state().settings : &loaded, tray != nullptr);
  main_raw->installEventFilter(&close_filter);

  if (hooks.before_loop) hooks.before_loop(ProgramParts{main_raw, session_raw, tray, shell != nullptr});

  int rc = app.exec();
  main_raw->removeEventFilter(&close_filter);

  tray.reset();
  title_timer.reset();
  shell.reset();
  session_owner.reset();
  main_owner.reset();
  return rc == 0 ? 0 : 1;
}

void end_process(int status) {
  // Not fflush(nullptr): a thread blocked reading standard input holds that stream's lock.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace qk_ui::shell
