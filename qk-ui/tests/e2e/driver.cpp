// qk-ui-e2e-driver: the desktop program, started exactly as `quelmark` starts it, with a line
// protocol on standard input and output through which the end-to-end tests read the windows'
// contract properties, raise their callbacks (the UI commands), grab them and use the tray
// menu. Built for the tests only; the program itself has no such channel.
//
// Requests, one a line (words separated by single spaces; the last word may be JSON):
//   get main|session <property>        ok <JSON value>
//   call main|session <callback> <JSON array of arguments>
//   visible main|session               ok true|false
//   close main|session                 the window system's close request
//   grab main|session <png path>       ok <width> <height>
//   click main|session <objectName>    a left click at the centre of the visible item of that
//                                      name, delivered to the window like the pointer's own, so
//                                      whatever lies on top there takes it; ok <x> <y>
//   keys main|session <text>           each character of the text (the rest of the line) as a
//                                      key press and release to the window's focused item
//   frame <png path>                   the session window's frame-image; ok <width> <height>
//   screen <png path>                  the whole screen; ok <width> <height>
//   tray                               ok true|false (a tray icon exists)
//   tray-choose <menu item text>       triggers that tray menu item
// Answers are "ok ..." or "err <reason>", one line each. Once the event loop is about to run
// the driver prints "ready core=<0|1> tray=<0|1>"; when its input ends the program quits.
#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMenu>
#include <QMetaMethod>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVariant>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/program.h"

namespace {

using qk_ui::shell::ProgramParts;

void answer(const QString& line) {
  std::fputs(line.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

QString json_of(const QVariant& value) {
  QVariant v = value;
  if (v.userType() == qMetaTypeId<QJSValue>()) v = v.value<QJSValue>().toVariant();
  const QJsonValue j = QJsonValue::fromVariant(v);
  return QString::fromUtf8(QJsonDocument(QJsonArray{j}).toJson(QJsonDocument::Compact)).mid(1).chopped(1);
}

QString call(QObject* target, const QString& name, const QString& args_json) {
  QJsonParseError perr{};
  const QJsonDocument doc = QJsonDocument::fromJson(args_json.isEmpty() ? "[]" : args_json.toUtf8(), &perr);
  if (!doc.isArray()) return QStringLiteral("err arguments are not a JSON array: ") + perr.errorString();
  const QJsonArray args = doc.array();
  const QMetaObject* mo = target->metaObject();
  for (int i = 0; i < mo->methodCount(); ++i) {
    const QMetaMethod m = mo->method(i);
    if (QString::fromLatin1(m.name()) != name || m.parameterCount() != args.size()) continue;
    if (args.size() > 10) return QStringLiteral("err too many arguments");
    std::vector<QVariant> values(static_cast<std::size_t>(args.size()));
    std::vector<QVariant> boxed(values.size());
    QGenericArgument a[10];
    for (int k = 0; k < args.size(); ++k) {
      const QMetaType type = m.parameterMetaType(k);
      QVariant& v = values[static_cast<std::size_t>(k)];
      v = args[k].toVariant();
      if (type.id() == QMetaType::QVariant) {
        boxed[static_cast<std::size_t>(k)] = v;
        a[k] = QGenericArgument("QVariant", &boxed[static_cast<std::size_t>(k)]);
        continue;
      }
      if (!v.convert(type)) return QStringLiteral("err argument %1 does not convert to %2").arg(k).arg(type.name());
      a[k] = QGenericArgument(type.name(), v.constData());
    }
    if (!m.invoke(target, Qt::DirectConnection, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]))
      return QStringLiteral("err invoke failed");
    return QStringLiteral("ok");
  }
  return QStringLiteral("err no callback %1 with %2 arguments").arg(name).arg(args.size());
}

QQuickItem* find_item(QQuickItem* item, const QString& name) {
  if (!item || !item->isVisible()) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = find_item(child, name)) return found;
  return nullptr;
}

QString click(QQuickWindow* win, const QString& name) {
  QQuickItem* item = find_item(win->contentItem(), name);
  if (!item) return QStringLiteral("err no visible item ") + name;
  const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  const QPointF global = win->mapToGlobal(at);
  QMouseEvent press(QEvent::MouseButtonPress, at, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(win, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(win, &release);
  return QStringLiteral("ok %1 %2").arg(at.x()).arg(at.y());
}

QString keys(QQuickWindow* win, const QString& text) {
  for (const QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(win, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(win, &release);
  }
  return QStringLiteral("ok");
}

QMenu* tray_menu() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* menu = qobject_cast<QMenu*>(w)) return menu;
  return nullptr;
}

QString handle(const ProgramParts& parts, const QString& line) {
  const QString verb = line.section(' ', 0, 0);
  const QString who = line.section(' ', 1, 1);
  QQuickWindow* win = who == QLatin1String("main") ? parts.main : who == QLatin1String("session") ? parts.session : nullptr;
  if (verb == QLatin1String("tray")) return QStringLiteral("ok ") + (parts.tray ? "true" : "false");
  if (verb == QLatin1String("tray-choose")) {
    const QString text = line.section(' ', 1);
    QMenu* menu = parts.tray ? tray_menu() : nullptr;
    if (!menu) return QStringLiteral("err no tray menu");
    for (QAction* action : menu->actions())
      if (action->text() == text) {
        action->trigger();
        return QStringLiteral("ok");
      }
    return QStringLiteral("err no menu item ") + text;
  }
  if (verb == QLatin1String("frame")) {
    const QImage img = parts.session->property("frameImage").value<QImage>();
    if (img.isNull()) return QStringLiteral("err no frame");
    if (!img.save(line.section(' ', 1))) return QStringLiteral("err cannot save");
    return QStringLiteral("ok %1 %2").arg(img.width()).arg(img.height());
  }
  if (verb == QLatin1String("screen")) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap shot = screen ? screen->grabWindow(0) : QPixmap();
    if (shot.isNull() || !shot.save(line.section(' ', 1))) return QStringLiteral("err grab failed");
    return QStringLiteral("ok %1 %2").arg(shot.width()).arg(shot.height());
  }
  if (!win) return QStringLiteral("err no window ") + who;
  if (verb == QLatin1String("get")) return QStringLiteral("ok ") + json_of(win->property(line.section(' ', 2, 2).toUtf8()));
  if (verb == QLatin1String("call")) return call(win, line.section(' ', 2, 2), line.section(' ', 3));
  if (verb == QLatin1String("click")) return click(win, line.section(' ', 2, 2));
  if (verb == QLatin1String("keys")) return keys(win, line.section(' ', 2));
  if (verb == QLatin1String("visible")) return QStringLiteral("ok ") + (win->isVisible() ? "true" : "false");
  if (verb == QLatin1String("close")) {
    win->close();
    return QStringLiteral("ok");
  }
  if (verb == QLatin1String("grab")) {
    const QImage img = win->grabWindow();
    if (img.isNull() || !img.save(line.section(' ', 2))) return QStringLiteral("err grab failed");
    return QStringLiteral("ok %1 %2").arg(img.width()).arg(img.height());
  }
  return QStringLiteral("err unknown request ") + verb;
}

}  // namespace

int main(int argc, char** argv) {
  qk_ui::shell::ProgramHooks hooks;
  hooks.before_loop = [](const ProgramParts& parts) {
    auto shared = std::make_shared<ProgramParts>(parts);
    QObject* app = QCoreApplication::instance();
    std::thread([shared, app] {
      std::string line;
      while (std::getline(std::cin, line)) {
        QMetaObject::invokeMethod(app, [shared, l = QString::fromStdString(line)] { answer(handle(*shared, l)); },
                                  Qt::QueuedConnection);
      }
      QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }).detach();
    answer(QStringLiteral("ready core=%1 tray=%2").arg(parts.client_core ? 1 : 0).arg(parts.tray ? 1 : 0));
  };
  qk_ui::shell::end_process(qk_ui::shell::run_program(argc, argv, hooks));
}
