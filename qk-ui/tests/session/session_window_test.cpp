// The real session window with the shell's routines: frames reach the remote screen, an
// empty picture brings the placeholder back, pictures are made at the size and in the format
// they are drawn (drawn as made, under the stream frame's rim) and follow a resize and the
// view mode, a new picture is drawn without waiting for a timer, and a drag on a resize grip
// goes through the shell's resize at the window's scale of 1.5; the settings pages reach the
// shell's draft through their callbacks alone.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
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
  target.show(target.prepare(f));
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

// A host picture full of detail (red and green change from pixel to pixel), blue 0 in its left
// half and 255 in its right half, and one white column at x = 959.
qk_encode::DecodedFrameHandle detailed(std::uint32_t w = 1920, std::uint32_t h = 1080) {
  auto f = std::make_shared<qk_encode::DecodedFrame>();
  f->width = w;
  f->height = h;
  f->pixels.resize(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f->pixels.data() + (std::size_t{y} * w + x) * 4;
      const bool white = x == w / 2 - 1;
      p[0] = white ? 255 : std::uint8_t(x * 37 + y * 11);
      p[1] = white ? 255 : std::uint8_t(x ^ y);
      p[2] = white || x >= w / 2 ? 255 : 0;
      p[3] = 255;
    }
  return f;
}

// What the frame pump does with a decoded picture: make it on a thread of its own.
qk::ui::session::PreparedPicture made_off_the_ui_thread(const FrameTarget& target, qk_encode::DecodedFrameHandle f) {
  qk::ui::session::PreparedPicture p;
  std::thread([&] { p = target.prepare(std::move(f)); }).join();
  return p;
}

TEST_F(SessionWindowTest, PicturesAreMadeAtTheDrawnSizeAndFollowAResizeAndTheViewMode) {
  ASSERT_DOUBLE_EQ(window->devicePixelRatio(), 1.5);
  window->resize(600, 400);
  window->show();
  for (int i = 0; i < 20 && !window->isExposed(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  QCoreApplication::processEvents();
  auto* screen = find<qk::ui::RemoteScreen>("remoteScreen");
  ASSERT_TRUE(screen);
  auto main = std::make_shared<QmlMainWindow>(nullptr);
  Shell shell(main, session, Senders{}, false);
  FrameTarget target = shell.frame_target();
  ASSERT_TRUE(target.prepare);

  // 1920 x 1080 fitted into the 556 x 356 stream area: 556 x 312.75 logical pixels, 834 x 469
  // device pixels, in the software renderer's own pixel format.
  const qk::ui::session::PreparedPicture first = made_off_the_ui_thread(target, detailed());
  EXPECT_EQ(first.image.size(), QSize(834, 469));
  EXPECT_EQ(first.image.format(), QImage::Format_RGB32);
  EXPECT_EQ(qBlue(first.image.pixel(100, 200)), 0);
  EXPECT_EQ(qBlue(first.image.pixel(700, 200)), 255);
  int made_here = screen->madeHereCount();
  target.show(first);
  // The UI thread hands on the image as it was made: no pass over its pixels.
  EXPECT_EQ(screen->shownImage().constBits(), first.image.constBits());
  EXPECT_EQ(screen->madeHereCount(), made_here);
  EXPECT_EQ(screen->imageWidth(), 1920);  // the pointer is still mapped over the picture's own size
  EXPECT_EQ(screen->mapPosition(278, 178), QPoint(32768, 32768));

  // The window draws that image as it is, one image pixel on each device pixel: the stream
  // frame starts 33 device pixels in, the picture 21.625 logical pixels lower (at 65.44, put on
  // the device grid at 65). Away from the frame's rounded border every pixel is the image's.
  QImage grab = window->grabWindow();
  ASSERT_EQ(grab.size(), QSize(900, 600));
  int differing = 0;
  for (int y = 30; y < 469 - 30; ++y)
    for (int x = 30; x < 834 - 30; ++x) differing += grab.pixel(33 + x, 65 + y) != first.image.pixel(x, y);
  EXPECT_EQ(differing, 0);

  // A resize: the picture on show is made again for the new size before the next frame is
  // drawn; the next picture the pump makes has the new size; one made before the resize and
  // shown after it is made again by the window, never drawn at the old size.
  window->resize(900, 600);
  QCoreApplication::processEvents();
  (void)window->grabWindow();
  EXPECT_EQ(screen->shownImage().size(), QSize(1284, 722));
  EXPECT_EQ(screen->madeHereCount(), ++made_here);
  const qk::ui::session::PreparedPicture second = made_off_the_ui_thread(target, detailed());
  EXPECT_EQ(second.image.size(), QSize(1284, 722));  // 856 x 481.5 logical
  target.show(made_off_the_ui_thread(target, detailed()));
  EXPECT_EQ(screen->madeHereCount(), made_here);
  qk::ui::session::PreparedPicture stale = first;
  target.show(stale);
  EXPECT_EQ(screen->shownImage().size(), QSize(1284, 722));
  EXPECT_EQ(screen->madeHereCount(), made_here + 1);

  // Actual size: one picture pixel per device pixel, the middle 1284 x 834 of the picture in
  // the 856 x 556 area. The picture already shown is made again before the next frame is drawn.
  session->set_view_mode(1);
  EXPECT_EQ(screen->viewMode(), 1);
  grab = window->grabWindow();
  EXPECT_EQ(screen->shownImage().size(), QSize(1284, 834));
  {
    // The picture fills the stream frame: its rounded corners are the surrounding colour, its
    // outline (white, faint) lightens the picture along all four edges, and inside it every
    // pixel is the picture's. The frame starts 33 device pixels in.
    const QImage shown = screen->shownImage();
    EXPECT_EQ(grab.pixel(33, 33), grab.pixel(5, 5));
    EXPECT_NE(grab.pixel(33, 33), shown.pixel(0, 0));
    const QPoint edges[] = {{200, 0}, {200, 833}, {0, 417}, {1283, 417}};
    for (const QPoint& p : edges) {
      const QRgb drawn = grab.pixel(p + QPoint(33, 33)), own = shown.pixel(p);
      EXPECT_NE(drawn, own) << p.x() << "," << p.y();
      EXPECT_TRUE(qRed(drawn) >= qRed(own) && qGreen(drawn) >= qGreen(own) && qBlue(drawn) >= qBlue(own))
          << p.x() << "," << p.y();
    }
    EXPECT_EQ(grab.pixel(33 + 600, 33 + 417), shown.pixel(600, 417));
  }
  const qk::ui::session::PreparedPicture actual = made_off_the_ui_thread(target, detailed());
  EXPECT_EQ(actual.image.size(), QSize(1284, 834));
  EXPECT_EQ(actual.image.pixel(641, 0), qRgb(255, 255, 255));  // column 959 of 1920, cropped by 318
  // The pointer over the area's centre is the picture's centre; its edges are beyond the area.
  EXPECT_EQ(screen->mapPosition(428, 278), QPoint(32768, 32768));
  EXPECT_EQ(screen->mapPosition(0, 0), QPoint(int(std::lround((0 - (856 - 1280.0) / 2) / 1280.0 * 65535)),
                                              int(std::lround((0 - (556 - 720.0) / 2) / 720.0 * 65535))));
  session->set_view_mode(0);
  grab = window->grabWindow();
  EXPECT_EQ(screen->shownImage().size(), QSize(1284, 722));

  session->show_picture(QImage());
  window->hide();
}

// A new picture is drawn at the next turn of the event loop, not after the platform's idle wait
// for updates (a timer); pictures that arrive before that turn are drawn in one frame.
TEST_F(SessionWindowTest, ANewPictureIsDrawnAtTheNextTurnOfTheEventLoop) {
  window->resize(600, 400);
  window->show();
  for (int i = 0; i < 20 && !window->isExposed(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_TRUE(window->isExposed());
  auto main = std::make_shared<QmlMainWindow>(nullptr);
  Shell shell(main, session, Senders{}, false);
  FrameTarget target = shell.frame_target();
  target.show(made_off_the_ui_thread(target, detailed(640, 360)));
  QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

  int swapped = 0;
  int frames = 0;
  QObject context;
  QObject::connect(window, &QQuickWindow::frameSwapped, &context, [&] { ++swapped; });
  QObject::connect(window, &QQuickWindow::afterAnimating, &context, [&] { ++frames; });
  for (int i = 0; i < 3; ++i) target.show(made_off_the_ui_thread(target, detailed(640, 360)));
  QCoreApplication::sendPostedEvents();  // posted events only: no timer fires here
  EXPECT_EQ(swapped, 1);
  EXPECT_EQ(frames, 1);

  session->show_picture(QImage());
  window->hide();
}

// The display page's "Fit remote screens" is the main window's setting; the session window
// follows it at once, however it changes.
TEST_F(SessionWindowTest, TheViewModeFollowsTheMainWindowsSetting) {
  std::string error;
  QQmlComponent c(WindowHolder::engine, QUrl(QStringLiteral("qrc:/Quelmark/Ui/MainWindow.qml")));
  std::unique_ptr<QQuickWindow> main_window(qobject_cast<QQuickWindow*>(c.create()));
  ASSERT_TRUE(main_window) << c.errorString().toStdString();
  auto* screen = find<qk::ui::RemoteScreen>("remoteScreen");
  ASSERT_TRUE(screen);
  auto main = std::make_shared<QmlMainWindow>(main_window.get());
  main->set(main_win::view_mode_index, 1);
  Shell shell(main, session, Senders{}, false);
  shell.install_callbacks();
  EXPECT_EQ(screen->viewMode(), 1);  // as loaded
  main->set(main_win::view_mode_index, 0);
  EXPECT_EQ(screen->viewMode(), 0);
  main->set(main_win::view_mode_index, 1);
  EXPECT_EQ(screen->viewMode(), 1);
  main->set(main_win::view_mode_index, 0);
}

// A settings page's callback is the one way its values reach the shell's draft (what a save
// writes) and the host: a value that is only in the main window's properties, never reported,
// is in neither.
TEST_F(SessionWindowTest, ThePagesReachTheDraftThroughTheirCallbacksAlone) {
  QQmlComponent c(WindowHolder::engine, QUrl(QStringLiteral("qrc:/Quelmark/Ui/MainWindow.qml")));
  std::unique_ptr<QQuickWindow> main_window(qobject_cast<QQuickWindow*>(c.create()));
  ASSERT_TRUE(main_window) << c.errorString().toStdString();
  auto [ctx, crx] = qk_client_core::ui_command_channel();
  auto main = std::make_shared<QmlMainWindow>(main_window.get());
  Shell shell(main, session, Senders{std::move(ctx), {}}, false);
  shell.install_callbacks();
  while (crx.try_recv()) {
  }
  const qk_client_core::SettingsSnapshot loaded = shell.state().settings;

  main->set(main_win::fps_cap_index, (loaded.fps_cap_index + 1) % 3);
  main->set(main_win::unattended_ip_whitelist, QString::fromStdString(loaded.unattended_ip_whitelist + "10.1.2.3"));
  ASSERT_TRUE(
      QMetaObject::invokeMethod(main_window.get(), "clipboardSettingsChanged", Q_ARG(bool, false), Q_ARG(int, 2)));

  const qk_client_core::SettingsSnapshot& draft = shell.state().settings;
  EXPECT_FALSE(draft.clipboard_enabled);
  EXPECT_EQ(draft.clipboard_direction_index, 2);
  EXPECT_EQ(draft.fps_cap_index, loaded.fps_cap_index);
  EXPECT_EQ(draft.unattended_ip_whitelist, loaded.unattended_ip_whitelist);
  std::vector<qk_client_core::UiCommand> sent;
  while (auto cmd = crx.try_recv()) sent.push_back(std::move(*cmd));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].get_if<qk_client_core::UiCommand::SetClipboardMode>()->mode, qk_proto::ClipboardDirection::Off);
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
