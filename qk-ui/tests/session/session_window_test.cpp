// The real session window with the shell's routines: frames reach the remote screen, an
// empty picture brings the placeholder back, and a drag on a resize grip goes through the
// shell's resize at the window's scale of 1.5.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <cstdio>
#include <memory>
#include <tuple>
#include <vector>

#include "qk_ui/ui_assets.h"
#include "session/remote_screen.h"
#include "shell/handlers.h"
#include "shell/pumps.h"
#include "shell/qml_window.h"
#include "shell/shell.h"
#include "shell/window_callbacks.h"

namespace qk_ui::shell {
namespace {

// One window for the whole run, as the program keeps one for its lifetime; dropped with its
// engine at the end, window first, as the program does.
struct WindowHolder : testing::Environment {
  static inline QQmlEngine* engine = nullptr;
  static inline QQuickWindow* window = nullptr;
  void TearDown() override {
    delete window;
    window = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete engine;
    engine = nullptr;
  }
};
const auto* holder = testing::AddGlobalTestEnvironment(new WindowHolder);

QQuickWindow* shared_window(std::string& error) {
  if (!WindowHolder::window) {
    WindowHolder::engine = new QQmlEngine;
    qk::ui::prepareEngine(*WindowHolder::engine);
    QQmlComponent c(WindowHolder::engine, QUrl(QStringLiteral("qrc:/qt/qml/Quelmark/Shell/SessionWindow.qml")));
    WindowHolder::window = qobject_cast<QQuickWindow*>(c.create());
    if (!WindowHolder::window) error = c.errorString().toStdString();
  }
  return WindowHolder::window;
}

struct SessionWindowTest : testing::Test {
  QQuickWindow* window = nullptr;
  std::shared_ptr<QmlSessionWindow> session;

  void SetUp() override {
    std::string error;
    window = shared_window(error);
    ASSERT_TRUE(window) << error;
    session = std::make_shared<QmlSessionWindow>(window);
  }
  template <typename T>
  T* find(const char* name) {
    return window->findChild<T*>(QString::fromUtf8(name));
  }
  void mouse(QEvent::Type type, QPointF p, Qt::MouseButtons held) {
    const Qt::MouseButton b = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent ev(type, p, window->mapToGlobal(p), b, held, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &ev);
  }
};

TEST_F(SessionWindowTest, FramesReachTheRemoteScreenAndAnEmptyPictureBringsThePlaceholderBack) {
  window->show();
  QCoreApplication::processEvents();
  auto* screen = find<qk::ui::RemoteScreen>("remoteScreen");
  auto* placeholder = find<QQuickItem>("placeholder");
  ASSERT_TRUE(screen && placeholder);
  EXPECT_TRUE(placeholder->isVisible());

  auto main = std::make_shared<QmlMainWindow>(nullptr);
  Shell shell(main, session, Senders{}, false);
  FrameTarget target = shell.frame_target();
  auto f = std::make_shared<qk_encode::DecodedFrame>();
  f->width = 2;
  f->height = 1;
  f->pixels = {255, 0, 0, 255, 0, 0, 255, 255};
  ASSERT_TRUE(target.alive());
  target.show(f);
  EXPECT_EQ(screen->image().size(), QSize(2, 1));
  EXPECT_EQ(screen->image().format(), QImage::Format_RGBX8888);
  EXPECT_EQ(screen->image().pixelColor(0, 0), QColor(255, 0, 0));
  EXPECT_EQ(screen->image().pixelColor(1, 0), QColor(0, 0, 255));
  EXPECT_FALSE(placeholder->isVisible());
  // The item shows the decoder's own buffer, not a copy, and holds the frame while it does.
  EXPECT_EQ(screen->image().constBits(), f->pixels.data());
  EXPECT_GT(f.use_count(), 1);

  session->show_picture(QImage());  // what the end of a session shows
  EXPECT_FALSE(screen->hasPicture());
  EXPECT_TRUE(placeholder->isVisible());
  EXPECT_EQ(f.use_count(), 1);  // let go: the decode thread may write the buffer again
}

TEST_F(SessionWindowTest, AGripDragResizesThroughTheShellAtScaleOnePointFive) {
  ASSERT_DOUBLE_EQ(window->devicePixelRatio(), 1.5);
  // 900 x 600 physical pixels (600 x 400 logical), 150 physical from the screen's left.
  window->setPosition(100, 40);
  window->resize(600, 400);
  window->show();
  for (int i = 0; i < 20 && !window->isExposed(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  QCoreApplication::processEvents();
  ASSERT_EQ(session->size(), QSize(900, 600));
  auto* left = find<QQuickItem>("gripLeft");
  ASSERT_TRUE(left);
  ASSERT_EQ(session->position(), QPoint(150, 60));

  // The window's resize callback to the shell's handler, bound as the shell binds it.
  QObject context;
  std::vector<std::tuple<int, double, double>> calls;
  ASSERT_TRUE(bind_callback(window, session_win::resize_window, &context, [&](int edges, double dx, double dy) {
    calls.emplace_back(edges, dx, dy);
    on_resize_window(session.get(), edges, dx, dy);
  }));

  // Press on the left grip, drag 400 logical pixels to the right: only 180 physical pixels fit
  // above the minimum of round(480 x 1.5) = 720.
  mouse(QEvent::MouseButtonPress, {3, 200}, Qt::LeftButton);
  mouse(QEvent::MouseMove, {403, 200}, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, {403, 200}, Qt::NoButton);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::tuple<int, double, double>{1, 400.0, 0.0}));
  EXPECT_EQ(session->size(), QSize(720, 600));
  EXPECT_EQ(session->position(), QPoint(330, 60));
  EXPECT_EQ(window->width(), 480);
  // The grips follow the new size.
  QCoreApplication::processEvents();
  auto* view = find<QQuickItem>("sessionView");
  auto* right = find<QQuickItem>("gripRight");
  ASSERT_TRUE(view && right);
  EXPECT_DOUBLE_EQ(right->mapToItem(view, QPointF(0, 0)).x(), 480 - 6);
}

TEST_F(SessionWindowTest, HidingTheWindowReleasesTheKeysItHeldOnTheRemoteReri) {
  auto [ctx, crx] = qk_client_core::ui_command_channel();
  auto [itx, irx] = qk_client_core::input_channel();
  auto main = std::make_shared<QmlMainWindow>(nullptr);  // the shell holds its windows weakly
  Shell shell(main, session, Senders{std::move(ctx), std::move(itx)}, false);
  shell.install_callbacks();
  window->show();
  QCoreApplication::processEvents();
  auto* screen = find<qk::ui::RemoteScreen>("remoteScreen");
  ASSERT_TRUE(screen);
  // Ctrl+A held down over the picture.
  QKeyEvent ctrl(QEvent::KeyPress, Qt::Key_Control, Qt::NoModifier, QString());
  QKeyEvent a(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier, QStringLiteral("\x01"));
  QCoreApplication::sendEvent(screen, &ctrl);
  QCoreApplication::sendEvent(screen, &a);
  std::vector<qk_proto::InputEvent> sent;
  while (auto e = irx.try_recv()) sent.push_back(*e);
  ASSERT_EQ(sent.size(), 2u);
  window->hide();
  sent.clear();
  while (auto e = irx.try_recv()) sent.push_back(*e);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], qk_proto::InputEvent(qk_proto::InputEvent::KeyStroke{0x1D, false}));
  EXPECT_EQ(sent[1], qk_proto::InputEvent(qk_proto::InputEvent::KeyStroke{0x1E, false}));
}

}  // namespace
}  // namespace qk_ui::shell
