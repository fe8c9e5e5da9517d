// qk-ui-screenshot: renders a QML file (a component or a Window) to a PNG for review.
//
//   qk-ui-screenshot <file.qml | qrc:/url> <out.png> [--size WxH] [--wait MS]
//
// Run it under Xvfb (or with QT_QPA_PLATFORM=offscreen); fonts and the Quelmark.Ui module are
// the compiled-in ones.
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <memory>

#include "qk_ui/ui_assets.h"

// The exit status is 2 for bad usage and 1 when the fonts, the QML or the image fail.
int main(int argc, char** argv) {
  qk::ui::prepareUiEnvironment();
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: qk-ui-screenshot <file.qml|url> <out.png> [--size WxH] [--wait MS]\n");
    return 2;
  }
  QSize size;
  int waitMs = 300;
  // Options are read as flag and value pairs, so a trailing flag without a value is skipped, as is
  // an unknown flag together with its value.
  for (int i = 3; i + 1 < args.size(); i += 2) {
    if (args[i] == QLatin1String("--size")) {
      const QStringList wh = args[i + 1].split(QLatin1Char('x'));
      if (wh.size() == 2) size = QSize(wh[0].toInt(), wh[1].toInt());
    } else if (args[i] == QLatin1String("--wait")) {
      waitMs = args[i + 1].toInt();
    }
  }
  if (auto fonts = qk::ui::registerEmbeddedFonts(); !fonts) {
    std::fprintf(stderr, "qk-ui-screenshot: %s\n", qPrintable(fonts.error()));
    return 1;
  }
  QGuiApplication::setFont(QFont(QStringLiteral("Inter")));

  QQmlEngine engine;
  qk::ui::prepareEngine(engine);
  const QString source = args[1];
  // Text containing ":/", such as qrc:/Main.qml, is taken as a URL; a plain path such as
  // ui/Main.qml becomes a file URL.
  const QUrl url = source.contains(QLatin1String(":/")) ? QUrl(source) : QUrl::fromLocalFile(source);
  QQmlComponent component(&engine, url);
  std::unique_ptr<QObject> root(component.create());
  if (!root) {
    std::fprintf(stderr, "qk-ui-screenshot: %s\n", qPrintable(component.errorString()));
    return 1;
  }
  // Declared after root, so it is destroyed first. setParentItem() sets only the visual parent,
  // and root keeps owning the item.
  std::unique_ptr<QQuickWindow> ownWindow;
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  if (!window) {
    auto* item = qobject_cast<QQuickItem*>(root.get());
    if (!item) {
      std::fprintf(stderr, "qk-ui-screenshot: the root object is neither an Item nor a Window\n");
      return 1;
    }
    ownWindow = std::make_unique<QQuickWindow>();
    ownWindow->setColor(QColor(QStringLiteral("#040c14")));
    item->setParentItem(ownWindow->contentItem());
    window = ownWindow.get();
    if (!size.isValid()) size = QSize(int(item->width()), int(item->height()));
  }
  // An item without a width or height gives an empty size, and the window then keeps its default
  // one.
  if (size.isValid() && !size.isEmpty()) window->resize(size);
  window->show();
  int status = 0;
  // The grab waits inside the event loop so that the scene has waitMs to settle. The captured
  // locals stay alive because exec() runs within main.
  QTimer::singleShot(waitMs, &app, [&] {
    const QImage img = window->grabWindow();
    if (img.isNull() || !img.save(args[2])) {
      std::fprintf(stderr, "qk-ui-screenshot: could not save %s\n", qPrintable(args[2]));
      status = 1;
    }
    app.quit();
  });
  app.exec();
  return status;
}
