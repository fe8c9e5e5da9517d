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
//   frame <png path>                   the remote screen's picture; ok <width> <height>
//   screen <png path>                  the whole screen; ok <width> <height>
//   click session <x> <y>              a left click at a point of the window (logical pixels)
//   type session <text>                presses and releases each letter on the remote screen
//   wheel-log                          ok <the remote screen's wheel reports "dx dy", joined by ";">
//   tray                               ok true|false (a tray icon exists)
//   item main|session <name> <property>  a property of the window's element of that object name
//   click main|session <name>          a left click at the centre of the visible element of that
//                                      name, delivered to the window like the pointer's own, so
//                                      whatever lies on top there takes it
//   type main <text>                   digits and letters of the text as key presses, to the
//                                      focused element
//   keys main|session <text>           each character of the text (the rest of the line) as a
//                                      key press and release with no key code, to the focused item
//   press main|session <key sequence>  one key with its modifiers ("Return", "Ctrl+A") pressed
//                                      and released, to the focused item
//   tray-choose <menu item text>       triggers that tray menu item
//   tray-geometry                      ok <x> <y> <width> <height> of the tray icon on the screen
//   winid main|session                 ok <the window's X window id, decimal>
//   hover main|session <name>          the pointer moved over the centre of that visible element
//   pick-file <path>                   chooses that file in the open file dialog, as the user
//                                      would by typing its path and pressing Open
//   file-dialog-folder                 ok <the folder the open file dialog shows>
//   tray-messages                      ok <JSON array: each message the tray icon showed, its
//                                      title and text joined by " | ", oldest first>
// Answers are "ok ..." or "err <reason>", one line each. Once the event loop is about to run
// the driver prints "ready core=<0|1> tray=<0|1>"; when its input ends the program quits.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QVariant>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session/remote_screen.h"
#include "shell/program.h"
#include "shell/tray.h"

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

// Depth first through the visual tree (what loaders and repeaters create is found there).
QQuickItem* named_item(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = named_item(child, name)) return found;
  return nullptr;
}

// Input as the window system would deliver it to the window (press and release).
QString click(QQuickWindow* win, QQuickItem* item) {
  if (!item->isVisible() || !item->isEnabled()) return QStringLiteral("err the element does not take clicks");
  const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  const QPointF global = win->mapToGlobal(at);
  for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
    QMouseEvent ev(t, at, global, Qt::LeftButton, t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                   Qt::NoModifier);
    QCoreApplication::sendEvent(win, &ev);
  }
  return QStringLiteral("ok");
}

QString type(QQuickWindow* win, const QString& text) {
  for (const QChar c : text) {
    const int key = c.isDigit()    ? Qt::Key_0 + c.digitValue()
                    : c.isLetter() ? Qt::Key_A + (c.toUpper().unicode() - 'A')
                                   : 0;
    for (QEvent::Type t : {QEvent::KeyPress, QEvent::KeyRelease}) {
      QKeyEvent ev(t, key, Qt::NoModifier, QString(c));
      QCoreApplication::sendEvent(win, &ev);
    }
  }
  return QStringLiteral("ok");
}

QQuickItem* find_item(QQuickItem* item, const QString& name) {
  if (!item || !item->isVisible()) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = find_item(child, name)) return found;
  return nullptr;
}

// The pointer moved over the centre of the element, as the window system reports it.
QString hover(QQuickWindow* win, const QString& name) {
  QQuickItem* item = find_item(win->contentItem(), name);
  if (!item) return QStringLiteral("err no element ") + name;
  const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QMouseEvent ev(QEvent::MouseMove, at, win->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(win, &ev);
  return QStringLiteral("ok");
}

// The first visible element of that name takes the click (hidden copies are passed over).
QString click_visible(QQuickWindow* win, const QString& name) {
  QQuickItem* item = find_item(win->contentItem(), name);
  if (!item) return QStringLiteral("err no element ") + name;
  return click(win, item);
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

// One key of a sequence in the toolkit's own notation, with its modifiers.
QString press(QQuickWindow* win, const QString& text) {
  const QKeySequence seq = QKeySequence::fromString(text);
  if (seq.count() != 1) return QStringLiteral("err not one key: ") + text;
  const QKeyCombination k = seq[0];
  for (QEvent::Type t : {QEvent::KeyPress, QEvent::KeyRelease}) {
    QKeyEvent ev(t, k.key(), k.keyboardModifiers());
    QCoreApplication::sendEvent(win, &ev);
  }
  return QStringLiteral("ok");
}

QMenu* tray_menu() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* menu = qobject_cast<QMenu*>(w)) return menu;
  return nullptr;
}

// What the session window's remote screen reported of the wheel, oldest first.
QStringList& wheel_log() {
  static QStringList log;
  return log;
}

// What the tray icon showed as messages, oldest first. Where the desktop has no notification
// service, the icon shows its own balloon, a widget of the toolkit: its labels say it.
QStringList& tray_messages() {
  static QStringList log;
  return log;
}

class BalloonWatch : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && watched->inherits("QBalloonTip")) {
      QStringList texts;
      for (const QLabel* label : watched->findChildren<QLabel*>())
        if (!label->text().isEmpty()) texts << label->text();
      tray_messages() << texts.join(QStringLiteral(" | "));
    }
    return false;
  }
};

QString handle(const ProgramParts& parts, const QString& line) {
  const QString verb = line.section(' ', 0, 0);
  const QString who = line.section(' ', 1, 1);
  QQuickWindow* win = who == QLatin1String("main")      ? parts.main
                      : who == QLatin1String("session") ? parts.session
                                                        : nullptr;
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
  if (verb == QLatin1String("tray-geometry")) {
    if (!parts.tray) return QStringLiteral("err no tray");
    const QRect r = parts.tray->icon_geometry();
    return QStringLiteral("ok %1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
  }
  if (verb == QLatin1String("file-dialog-folder")) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible())
        return QStringLiteral("ok ") + dialog->directory().absolutePath();
    return QStringLiteral("err no file dialog is open");
  }
  if (verb == QLatin1String("pick-file")) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* dialog = qobject_cast<QFileDialog*>(w); dialog && dialog->isVisible()) {
        // The path typed into the file-name field, then Open.
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!name) return QStringLiteral("err the file dialog has no file-name field");
        name->setText(line.section(' ', 1));
        auto* box = dialog->findChild<QDialogButtonBox*>();
        QPushButton* open = box ? box->button(QDialogButtonBox::Open) : nullptr;
        if (!open) return QStringLiteral("err the file dialog has no Open button");
        open->click();
        if (dialog->isVisible()) return QStringLiteral("err the file dialog did not take the file");
        return QStringLiteral("ok");
      }
    return QStringLiteral("err no file dialog is open");
  }
  if (verb == QLatin1String("wheel-log")) return QStringLiteral("ok ") + wheel_log().join(QLatin1Char(';'));
  if (verb == QLatin1String("tray-messages")) return QStringLiteral("ok ") + json_of(QVariant(tray_messages()));
  if (verb == QLatin1String("frame")) {
    const auto* screen = parts.session->findChild<qk::ui::RemoteScreen*>(QStringLiteral("remoteScreen"));
    const QImage img = screen ? screen->image() : QImage();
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
  if (verb == QLatin1String("get"))
    return QStringLiteral("ok ") + json_of(win->property(line.section(' ', 2, 2).toUtf8()));
  if (verb == QLatin1String("call")) return call(win, line.section(' ', 2, 2), line.section(' ', 3));
  if (verb == QLatin1String("item")) {
    QQuickItem* item = named_item(win->contentItem(), line.section(' ', 2, 2));
    if (!item) return QStringLiteral("err no element ") + line.section(' ', 2, 2);
    return QStringLiteral("ok ") + json_of(item->property(line.section(' ', 3, 3).toUtf8()));
  }
  // "click <window> <x> <y>" is a click at a point (below); "click <window> <name>" one on an element.
  bool at_point = false;
  line.section(' ', 3, 3).toDouble(&at_point);
  if (verb == QLatin1String("click") && !at_point) return click_visible(win, line.section(' ', 2, 2));
  if (verb == QLatin1String("type") && win != parts.session) return type(win, line.section(' ', 2));
  if (verb == QLatin1String("keys")) return keys(win, line.section(' ', 2));
  if (verb == QLatin1String("press")) return press(win, line.section(' ', 2));
  if (verb == QLatin1String("winid")) return QStringLiteral("ok %1").arg(win->winId());
  if (verb == QLatin1String("hover")) return hover(win, line.section(' ', 2, 2));
  if (verb == QLatin1String("visible")) return QStringLiteral("ok ") + (win->isVisible() ? "true" : "false");
  if (verb == QLatin1String("close")) {
    win->close();
    return QStringLiteral("ok");
  }
  if (verb == QLatin1String("click")) {
    // Through the window system's input queue, as the display's own events come.
    const QPoint p(qRound(line.section(' ', 2, 2).toDouble()), qRound(line.section(' ', 3, 3).toDouble()));
    QTest::mouseMove(win, p);
    QTest::mousePress(win, Qt::LeftButton, {}, p);
    QTest::mouseRelease(win, Qt::LeftButton, {}, p);
    return QStringLiteral("ok");
  }
  if (verb == QLatin1String("type")) {
    // Straight to the remote screen, which the click focused: the display's keyboard focus
    // stays where the test put it.
    auto* screen = win->findChild<QQuickItem*>(QStringLiteral("remoteScreen"));
    if (!screen) return QStringLiteral("err no remote screen");
    for (QChar c : line.section(' ', 2)) {
      const int key = c.isLetter() ? Qt::Key_A + (c.toLower().unicode() - u'a') : c.unicode();
      QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
      QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
      QCoreApplication::sendEvent(screen, &press);
      QCoreApplication::sendEvent(screen, &release);
    }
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
    if (auto* screen =
            parts.session ? parts.session->findChild<qk::ui::RemoteScreen*>(QStringLiteral("remoteScreen")) : nullptr)
      QObject::connect(screen, &qk::ui::RemoteScreen::wheelScrolled, screen,
                       [](int dx, int dy) { wheel_log() << QStringLiteral("%1 %2").arg(dx).arg(dy); });
    QObject* app = QCoreApplication::instance();
    auto* balloons = new BalloonWatch();
    balloons->setParent(app);  // the application owns it
    app->installEventFilter(balloons);
    std::thread([shared, app] {
      std::string line;
      while (std::getline(std::cin, line)) {
        QMetaObject::invokeMethod(
            app, [shared, l = QString::fromStdString(line)] { answer(handle(*shared, l)); }, Qt::QueuedConnection);
      }
      QMetaObject::invokeMethod(
          app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    }).detach();
    answer(QStringLiteral("ready core=%1 tray=%2").arg(parts.client_core ? 1 : 0).arg(parts.tray ? 1 : 0));
  };
  qk_ui::shell::end_process(qk_ui::shell::run_program(argc, argv, hooks));
}
