// Qt Quick Test runner: every tst_*.qml file under the source folder, with the compiled-in
// fonts registered and the Quelmark.Ui module importable.
#include <QFont>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QtQuickTest>
#include <cstdio>
#include <cstdlib>

#include "qk_ui/ui_assets.h"

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() {
    if (auto fonts = qk::ui::registerEmbeddedFonts(); !fonts) {
      std::fprintf(stderr, "fonts: %s\n", qPrintable(fonts.error()));
      std::exit(1);
    }
    QGuiApplication::setFont(QFont(QStringLiteral("Inter")));
  }
  void qmlEngineAvailable(QQmlEngine* engine) { qk::ui::prepareEngine(*engine); }
};

QUICK_TEST_MAIN_WITH_SETUP(qk_ui, Setup)

#include "main.moc"
