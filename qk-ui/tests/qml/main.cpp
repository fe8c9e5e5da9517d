// Qt Quick Test runner: every tst_*.qml file under the source folder, with the compiled-in
// fonts registered and the Quelmark.Ui module importable.
#include <QAbstractAnimation>
#include <QAnimationDriver>
#include <QCoreApplication>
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

// The animations' time, held by a test so that it sees an animation at the very moments it
// names, however fast or slow the machine draws: while held, the animations of the test's
// thread move on only when the test steps the time, by exactly the step. Released (the default,
// and again after each test that held it), they run on the wall clock as ever.
class HeldAnimationDriver : public QAnimationDriver {
 public:
  qint64 elapsed() const override { return now_; }
  void step(int ms) {
    now_ += ms;
    if (isRunning()) advance();
  }

 private:
  qint64 now_ = 0;
};

// Runs for as long as the time is held, so that the driver runs all that while: the animation
// timer then reads the held time alone, and one that starts later begins at the time it starts.
class EndlessAnimation : public QAbstractAnimation {
 public:
  int duration() const override { return -1; }

 protected:
  void updateCurrentTime(int) override {}
};

class AnimationClock : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void hold() {
    if (held_) return;
    driver_.install();
    endless_.start();
    held_ = true;
    // Brings the animation timer to the held time: its wall-clock time up to now is spent.
    step(0);
  }
  // Starts what was started since the last step (an animation joins the running ones through
  // queued calls), then moves the held time on by `ms`.
  Q_INVOKABLE void step(int ms) {
    if (!held_) return;
    for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents();
    driver_.step(ms);
  }
  Q_INVOKABLE void release() {
    if (!held_) return;
    endless_.stop();
    driver_.uninstall();
    held_ = false;
  }

 private:
  HeldAnimationDriver driver_;
  EndlessAnimation endless_;
  bool held_ = false;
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
    qmlRegisterSingletonInstance("QkTest", 1, 0, "AnimationClock", &clock_);
  }

 private:
  TestImages images_;
  AnimationClock clock_;
};

QUICK_TEST_MAIN_WITH_SETUP(qk_ui, Setup)

#include "main.moc"
