// Qt Quick Test runner: every tst_*.qml file under the source folder, with the compiled-in
// fonts registered and the Quelmark.Ui module importable.
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QtQuickTest>
#include <cstdio>
#include <cstdlib>

#include "qk_ui/ui_assets.h"

// Pictures for the tests of the remote screen: QML itself cannot make a QImage.
class TestImages : public QObject {
  Q_OBJECT
 public:
  // A picture of `columns` x (count / columns) pixels, one colour each, row by row.
  Q_INVOKABLE QImage blocks(const QStringList& colours, int columns) const {
    const int rows = columns > 0 ? int((colours.size() + columns - 1) / columns) : 0;
    QImage img(columns, rows, QImage::Format_RGBX8888);
    for (int i = 0; i < colours.size(); ++i) img.setPixelColor(i % columns, i / columns, QColor(colours[i]));
    return img;
  }
  Q_INVOKABLE QImage empty() const { return {}; }
};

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
  void qmlEngineAvailable(QQmlEngine* engine) {
    qk::ui::prepareEngine(*engine);
    qmlRegisterSingletonInstance("QkTest", 1, 0, "TestImages", &images_);
  }

 private:
  TestImages images_;
};

QUICK_TEST_MAIN_WITH_SETUP(qk_ui, Setup)

#include "main.moc"
