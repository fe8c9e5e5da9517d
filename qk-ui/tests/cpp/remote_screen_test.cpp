// The remote screen: fit and pointer mapping, wheel conversion and key texts as tables, and
// the item's event handling (the order of its reports, released grabs, repeated keys) in a
// real window.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickWindow>
#include <QWheelEvent>
#include <cmath>
#include <limits>
#include <memory>

#include "session/remote_input.h"
#include "session/remote_screen.h"

namespace qk::ui {
namespace {

using namespace qk::ui::session;

TEST(RemoteScreenMapping, WorkedPositions) {
  struct Case {
    double aw, ah;
    int iw, ih;
    double mx, my;
    int x, y;
  };
  const Case cases[] = {
      // 1920 x 1080 in 1076 x 656: bars of 25.375 px above and below.
      {1076, 656, 1920, 1080, 538, 328, 32768, 32768},
      {1076, 656, 1920, 1080, 100, 100, 6091, 8080},
      {1076, 656, 1920, 1080, 0, 20, 0, 0},
      {1076, 656, 1920, 1080, 1076, 656, 65535, 65535},
      // 640 x 480 scaled up by about 1.367, bars of about 100.67 px left and right.
      {1076, 656, 640, 480, 100, 0, 0, 0},
      {1076, 656, 640, 480, 976, 656, 65535, 65535},
      // No picture: across the whole area, not clamped.
      {1076, 656, 0, 0, 538, 328, 32768, 32768},
      {1076, 656, 0, 0, 1076, 0, 65535, 0},
      {1076, 656, 0, 0, 1200, -10, 73087, -999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.iw << "x" << c.ih << " at " << c.mx << "," << c.my);
    const float s = fitScale(c.aw, c.ah, c.iw, c.ih);
    EXPECT_EQ(mapAxis(c.mx, c.aw, c.iw, s), c.x);
    EXPECT_EQ(mapAxis(c.my, c.ah, c.ih, s), c.y);
  }
  EXPECT_EQ(mapAxis(std::numeric_limits<double>::quiet_NaN(), 100, 0, 1.0f), 0);
  EXPECT_EQ(mapAxis(1e300, 1, 0, 1.0f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(mapAxis(-1e300, 1, 0, 1.0f), std::numeric_limits<std::int32_t>::min());
}

TEST(RemoteScreenMapping, FitScaleAndRectangleAgree) {
  EXPECT_FLOAT_EQ(fitScale(1076, 656, 0, 0), 1.0f);
  EXPECT_FLOAT_EQ(fitScale(1076, 656, 1920, 1080), float(1076.0 / 1920.0));
  EXPECT_FLOAT_EQ(fitScale(1076, 656, 640, 480), float(656.0 / 480.0));
  const QRectF r = fitRect(1076, 656, 1920, 1080);
  EXPECT_NEAR(r.x(), 0, 1e-4);
  EXPECT_NEAR(r.y(), 25.375, 1e-3);
  EXPECT_NEAR(r.width(), 1076, 1e-3);
  EXPECT_NEAR(r.height(), 605.25, 1e-3);
  const QRectF up = fitRect(1076, 656, 640, 480);
  EXPECT_NEAR(up.x(), 100.67, 0.01);
  EXPECT_NEAR(up.width(), 874.67, 0.01);
  EXPECT_TRUE(fitRect(1076, 656, 0, 10).isNull());
  // The picture's corners map to the ends of the range.
  const float s = fitScale(1076, 656, 640, 480);
  EXPECT_EQ(mapAxis(up.left(), 1076, 640, s), 0);
  EXPECT_EQ(mapAxis(up.right(), 1076, 640, s), 65535);
}

// Where a picture is drawn and how large the image made for it is, per view mode and scale.
TEST(RemoteScreenLayout, DrawnSizeAndPlacePerModeAndScale) {
  using qk::ui::session::layoutPicture;
  using qk::ui::session::PictureSpec;
  using qk::ui::session::ViewMode;
  struct Case {
    const char* name;
    ViewMode mode;
    double aw, ah, dpr;
    int iw, ih;
    QSize device;
    QRect crop;
    QRectF drawn;
  };
  const ViewMode fit = ViewMode::ScaleToFit, actual = ViewMode::ActualSize;
  const Case cases[] = {
      {"fit, scaled down", fit, 1076, 656, 1, 1920, 1080, {1076, 605}, {0, 0, 1920, 1080}, {0, 25.5, 1076, 605}},
      {"fit at 1.5", fit, 556, 356, 1.5, 1920, 1080, {834, 469}, {0, 0, 1920, 1080}, {0, 21.667, 556, 312.667}},
      {"fit, scaled up", fit, 1076, 656, 1, 640, 480, {875, 656}, {0, 0, 640, 480}, {100.5, 0, 875, 656}},
      {"actual, overhanging", actual, 1076, 656, 1, 1920, 1080, {1076, 656}, {422, 212, 1076, 656}, {0, 0, 1076, 656}},
      {"actual at 2", actual, 1076, 656, 2, 1920, 1080, {1920, 1080}, {0, 0, 1920, 1080}, {58, 58, 960, 540}},
      {"actual, smaller", actual, 1076, 656, 1, 640, 480, {640, 480}, {0, 0, 640, 480}, {218, 88, 640, 480}},
      {"no area", fit, 0, 0, 1, 1920, 1080, {}, {}, {}},
      {"no picture", actual, 1076, 656, 1, 0, 0, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto l = layoutPicture(PictureSpec{c.mode, c.aw, c.ah, c.dpr}, c.iw, c.ih);
    EXPECT_EQ(l.device, c.device);
    EXPECT_EQ(l.crop, c.crop);
    EXPECT_NEAR(l.drawn.x(), c.drawn.x(), 1e-3);
    EXPECT_NEAR(l.drawn.y(), c.drawn.y(), 1e-3);
    EXPECT_NEAR(l.drawn.width(), c.drawn.width(), 1e-3);
    EXPECT_NEAR(l.drawn.height(), c.drawn.height(), 1e-3);
  }
  // The scale the pointer is mapped with: the fit's own, or one picture pixel per device pixel.
  EXPECT_FLOAT_EQ(layoutPicture(PictureSpec{fit, 1076, 656, 2}, 1920, 1080).scale, fitScale(1076, 656, 1920, 1080));
  EXPECT_FLOAT_EQ(layoutPicture(PictureSpec{actual, 1076, 656, 2}, 1920, 1080).scale, 0.5f);
}

// A decoded picture held as the decoder's planes, a gradient with detail in all three planes.
qk_encode::DecodedFrameHandle planes_frame(std::uint32_t w, std::uint32_t h) {
  auto f = std::make_shared<qk_encode::DecodedFrame>();
  f->width = w;
  f->height = h;
  f->i420.resize(qk_encode::DecodedFrame::i420_size(w, h));
  for (std::size_t i = 0; i < f->i420.size(); ++i) f->i420[i] = std::uint8_t(16 + (i * 7 + i / 97) % 220);
  return f;
}

// The same picture as RGBA, as a picture that came as an image holds it.
qk_encode::DecodedFrameHandle as_rgba(const qk_encode::DecodedFrame& planes) {
  auto f = std::make_shared<qk_encode::DecodedFrame>();
  f->width = planes.width;
  f->height = planes.height;
  f->pixels = qk_encode::rgba_pixels(planes);
  return f;
}

// The pump's picture made straight from the planes is the one made from the RGBA picture: the
// same part of the picture (an actual-size crop at odd offsets included), the same size, byte
// order and pixels; and the picture as an image is that RGBA picture.
TEST(PicturePreparer, PlanesMakeThePictureTheirRgbaMakes) {
  struct Case {
    const char* name;
    PictureSpec spec;
    std::uint32_t iw, ih;
  };
  const ViewMode fit = ViewMode::ScaleToFit, actual = ViewMode::ActualSize;
  const Case cases[] = {
      {"fit, scaled down", {fit, 1076, 656, 1, qk_encode::PixelOrder::Bgrx}, 1920, 1080},
      {"fit at 1.5, RGBX", {fit, 556, 356, 1.5, qk_encode::PixelOrder::Rgbx}, 1920, 1080},
      {"fit, scaled up, odd size", {fit, 1076, 656, 1, qk_encode::PixelOrder::Bgrx}, 641, 479},
      {"actual, overhanging at odd offsets", {actual, 1074, 655, 1, qk_encode::PixelOrder::Bgrx}, 1920, 1081},
      {"actual, smaller", {actual, 1076, 656, 1, qk_encode::PixelOrder::Rgbx}, 640, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto planes = planes_frame(c.iw, c.ih);
    const auto rgba = as_rgba(*planes);
    ASSERT_TRUE(planes->has_planes());
    ASSERT_TRUE(rgba->has_rgba());
    PicturePreparer from_planes, from_rgba;
    const PreparedPicture got = from_planes.prepare(planes, c.spec);
    const PreparedPicture want = from_rgba.prepare(rgba, c.spec);
    ASSERT_FALSE(want.image.isNull());
    EXPECT_EQ(got.source, planes);
    EXPECT_EQ(got.image, want.image);
    EXPECT_EQ(wrapDecodedFrame(planes).convertToFormat(QImage::Format_RGB32),
              wrapDecodedFrame(rgba).convertToFormat(QImage::Format_RGB32));
  }
}

TEST(RemoteScreenInput, ButtonCodes) {
  EXPECT_EQ(buttonCode(Qt::LeftButton), 0);
  EXPECT_EQ(buttonCode(Qt::RightButton), 1);
  EXPECT_EQ(buttonCode(Qt::MiddleButton), 2);
  EXPECT_EQ(buttonCode(Qt::BackButton), 3);
  EXPECT_EQ(buttonCode(Qt::ForwardButton), 4);
  EXPECT_EQ(buttonCode(Qt::ExtraButton3), -1);
}

TEST(RemoteScreenInput, WheelConversion) {
  struct Case {
    QPointF pixel, angle;
    int dx, dy;
  };
  const Case cases[] = {
      // A mouse wheel notch: 120 in angle, nothing in pixels; one remote notch is 53 pixels.
      {{0, 0}, {0, 120}, 0, 53},
      {{0, 0}, {0, -120}, 0, -53},
      {{0, 0}, {0, 240}, 0, 106},
      {{0, 0}, {0, 15}, 0, 7},  // a fine-grained wheel's eighth of a notch (6.625)
      // Qt reports a scroll to the left as positive x; the remote reri counts right as positive.
      {{0, 0}, {120, 0}, -53, 0},
      {{0, 0}, {-120, 0}, 53, 0},
      // Touchpads give pixels, which win over the angle.
      {{2.5, -0.5}, {30, -6}, -3, -1},
      {{-2.5, 0.5}, {0, 0}, 3, 1},
      {{0, 0}, {0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pixel " << c.pixel.x() << "," << c.pixel.y() << " angle " << c.angle.x() << ","
                                    << c.angle.y());
    const WheelDelta d = wheelDelta(c.pixel, c.angle);
    EXPECT_EQ(d.dx, c.dx);
    EXPECT_EQ(d.dy, c.dy);
  }
}

TEST(RemoteScreenInput, KeyTexts) {
  struct Case {
    int key;
    quint32 native;
    bool ctrl;
    QString qtText;
    char16_t want;  // 0: Qt's own text
  };
  const Case cases[] = {
      {Qt::Key_Up, 0, false, {}, 0xF700},
      {Qt::Key_Down, 0, false, {}, 0xF701},
      {Qt::Key_Left, 0, false, {}, 0xF702},
      {Qt::Key_Right, 0, false, {}, 0xF703},
      {Qt::Key_F1, 0, false, {}, 0xF704},
      {Qt::Key_F10, 0, false, {}, 0xF70D},
      {Qt::Key_F11, 0, false, {}, 0xF70E},
      {Qt::Key_F12, 0, false, {}, 0xF70F},
      {Qt::Key_Insert, 0, false, {}, 0xF727},
      {Qt::Key_Home, 0, false, {}, 0xF729},
      {Qt::Key_End, 0, false, {}, 0xF72B},
      {Qt::Key_PageUp, 0, false, {}, 0xF72C},
      {Qt::Key_PageDown, 0, false, {}, 0xF72D},
      {Qt::Key_Backspace, 0, false, QStringLiteral("\b"), 0x08},
      {Qt::Key_Tab, 0, false, QStringLiteral("\t"), 0x09},
      {Qt::Key_Backtab, 0, false, {}, 0x09},
      {Qt::Key_Return, 0, false, QStringLiteral("\r"), 0x0A},
      {Qt::Key_Enter, 0, false, QStringLiteral("\r"), 0x0A},
      {Qt::Key_Shift, 0xffe1, false, {}, 0x10},
      {Qt::Key_Shift, 0xffe2, false, {}, 0x15},
      {Qt::Key_Control, 0xffe3, false, {}, 0x11},
      {Qt::Key_Control, 0xffe4, true, {}, 0x16},
      {Qt::Key_Alt, 0xffe9, false, {}, 0x12},
      {Qt::Key_Escape, 0, false, QStringLiteral("\x1b"), 0x1B},
      {Qt::Key_Delete, 0, false, QStringLiteral("\x7f"), 0x7F},
      // Ctrl+V is U+0016 in Qt's text, which the shell would read as the right Control.
      {Qt::Key_V, 0, true, QStringLiteral("\x16"), u'v'},
      {Qt::Key_A, 0, true, QStringLiteral("\x01"), u'a'},
      {Qt::Key_A, 0, false, QStringLiteral("A"), 0},
      {Qt::Key_Eacute, 0, false, QStringLiteral("é"), 0},
      {Qt::Key_Meta, 0xffeb, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "key 0x" << std::hex << c.key);
    const QString want = c.want ? QString(QChar(c.want)) : c.qtText;
    EXPECT_EQ(keyText(c.key, c.native, c.ctrl, c.qtText), want);
  }
}

// ---- the item in a window ------------------------------------------------------------

struct RemoteScreenItem : testing::Test {
  QQuickWindow window;
  RemoteScreen* screen = new RemoteScreen(window.contentItem());
  QStringList log;

  void SetUp() override {
    window.resize(1076, 656);
    screen->setSize(QSizeF(1076, 656));
    QImage img(1920, 1080, QImage::Format_RGBX8888);
    img.fill(Qt::darkGray);
    screen->setImage(img);
    QObject::connect(screen, &RemoteScreen::pointerMoved,
                     [this](int x, int y) { log << QString("move %1 %2").arg(x).arg(y); });
    QObject::connect(screen, &RemoteScreen::pointerButton,
                     [this](int b, bool p) { log << QString("button %1 %2").arg(b).arg(p ? "down" : "up"); });
    QObject::connect(screen, &RemoteScreen::wheelScrolled,
                     [this](int dx, int dy) { log << QString("wheel %1 %2").arg(dx).arg(dy); });
    QObject::connect(screen, &RemoteScreen::keyEvent, [this](const QString& t, bool p, bool c) {
      QString hex;
      for (QChar ch : t) hex += QString::number(ch.unicode(), 16) + ' ';
      log << QString("key %1%2%3").arg(hex, p ? "down" : "up", c ? " ctrl" : "");
    });
    QObject::connect(screen, &RemoteScreen::toggleFullscreen, [this] { log << "fullscreen"; });
    window.show();
    window.requestActivate();
    for (int i = 0; i < 20 && !window.isExposed(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::processEvents();
    screen->setFocus(false);  // the synthetic hover of showing may have given it focus
    log.clear();
  }

  void mouse(QEvent::Type type, QPointF p, Qt::MouseButton b, Qt::MouseButtons held) {
    QMouseEvent ev(type, p, window.mapToGlobal(p), b, held, Qt::NoModifier);
    QGuiApplication::sendEvent(&window, &ev);
  }
  void key(QEvent::Type type, int k, const QString& text, Qt::KeyboardModifiers mods = {}, bool repeat = false,
           quint32 scan = 0) {
    QKeyEvent ev(type, k, mods, scan, 0, 0, text, repeat);
    QGuiApplication::sendEvent(&window, &ev);
  }
  std::string take() { return std::exchange(log, {}).join(" | ").toStdString(); }
};

TEST_F(RemoteScreenItem, ClickIsMoveThenDownThenUpAndTakesFocus) {
  EXPECT_FALSE(screen->hasActiveFocus());
  mouse(QEvent::MouseButtonPress, {538, 328}, Qt::LeftButton, Qt::LeftButton);
  EXPECT_TRUE(screen->hasActiveFocus());
  mouse(QEvent::MouseMove, {100, 100}, Qt::NoButton, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, {100, 100}, Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(take(), std::string("move 32768 32768 | button 0 down | move 6091 8080 | button 0 up"));

  // A second button pressed while the first is held, and a button without a name.
  mouse(QEvent::MouseButtonPress, {0, 20}, Qt::RightButton, Qt::RightButton);
  mouse(QEvent::MouseButtonPress, {0, 20}, Qt::MiddleButton, Qt::RightButton | Qt::MiddleButton);
  mouse(QEvent::MouseButtonRelease, {0, 20}, Qt::MiddleButton, Qt::RightButton);
  mouse(QEvent::MouseButtonRelease, {0, 20}, Qt::RightButton, Qt::NoButton);
  EXPECT_EQ(take(), std::string("move 0 0 | button 1 down | move 0 0 | button 2 down | button 2 up | button 1 up"));
}

// A pointer resting on the picture: the host's own pointer must stay free, so only a change
// of the remote position is reported; Qt Quick's hover re-deliveries to the still pointer (the
// picture changes under it) and moves that land on the same remote pixel send nothing.
TEST_F(RemoteScreenItem, AStillPointerOverAChangingPictureSendsNoFurtherMoves) {
  mouse(QEvent::MouseMove, {538, 328}, Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(take(), std::string("move 32768 32768"));
  for (int i = 0; i < 5; ++i) {
    QImage img(1920, 1080, QImage::Format_RGBX8888);
    img.fill(QColor(i * 40, 0, 0));
    screen->setImage(img);
    QHoverEvent again(QEvent::HoverMove, QPointF(538, 328), window.mapToGlobal(QPointF(538, 328)), QPointF(538, 328));
    QCoreApplication::sendEvent(screen, &again);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
  }
  mouse(QEvent::MouseMove, {538.004, 328}, Qt::NoButton, Qt::NoButton);  // the same remote position
  EXPECT_EQ(take(), "");
  mouse(QEvent::MouseMove, {540, 328}, Qt::NoButton, Qt::NoButton);
  EXPECT_EQ(take(), std::string("move 32889 32768"));
  // A press reports where it happens, moved or not.
  mouse(QEvent::MouseButtonPress, {540, 328}, Qt::LeftButton, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, {540, 328}, Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(take(), std::string("move 32889 32768 | button 0 down | button 0 up"));
}

TEST_F(RemoteScreenItem, ACancelledGrabReleasesTheButtonsStillDown) {
  mouse(QEvent::MouseButtonPress, {538, 328}, Qt::LeftButton, Qt::LeftButton);
  mouse(QEvent::MouseButtonPress, {538, 328}, Qt::RightButton, Qt::LeftButton | Qt::RightButton);
  take();
  screen->ungrabMouse();
  EXPECT_EQ(take(), std::string("button 0 up | button 1 up"));
  // Nothing is left to release a second time.
  screen->ungrabMouse();
  EXPECT_EQ(take(), "");
}

TEST_F(RemoteScreenItem, DisabledItReportsNothing) {
  mouse(QEvent::MouseButtonPress, {538, 328}, Qt::LeftButton, Qt::LeftButton);
  take();
  screen->setEnabled(false);  // input held: the shell releases what it holds
  mouse(QEvent::MouseMove, {10, 10}, Qt::NoButton, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, {10, 10}, Qt::LeftButton, Qt::NoButton);
  key(QEvent::KeyPress, Qt::Key_A, "a");
  QWheelEvent wheel({10, 10}, window.mapToGlobal(QPointF(10, 10)), {}, {0, 120}, Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QGuiApplication::sendEvent(&window, &wheel);
  EXPECT_EQ(take(), "");
}

TEST_F(RemoteScreenItem, WheelAndKeys) {
  mouse(QEvent::MouseButtonPress, {538, 328}, Qt::LeftButton, Qt::LeftButton);
  mouse(QEvent::MouseButtonRelease, {538, 328}, Qt::LeftButton, Qt::NoButton);
  take();
  QWheelEvent wheel({538, 328}, window.mapToGlobal(QPointF(538, 328)), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QGuiApplication::sendEvent(&window, &wheel);
  EXPECT_TRUE(wheel.isAccepted());

  key(QEvent::KeyPress, Qt::Key_F11, {});
  key(QEvent::KeyRelease, Qt::Key_F11, {});
  // Ctrl+C with Ctrl released before the letter: the release still names the letter. (Qt
  // counts Control itself as held on its press and no longer on its release.)
  key(QEvent::KeyPress, Qt::Key_Control, {}, Qt::NoModifier, false, 37);
  key(QEvent::KeyPress, Qt::Key_C, "\x03", Qt::ControlModifier, false, 54);
  key(QEvent::KeyRelease, Qt::Key_Control, {}, Qt::ControlModifier, false, 37);
  key(QEvent::KeyRelease, Qt::Key_C, "c", Qt::NoModifier, false, 54);
  // A held key: X11's synthetic releases between the repeats are dropped, the repeats pass.
  key(QEvent::KeyPress, Qt::Key_X, "x", Qt::NoModifier, false, 53);
  key(QEvent::KeyRelease, Qt::Key_X, "x", Qt::NoModifier, true, 53);
  key(QEvent::KeyPress, Qt::Key_X, "x", Qt::NoModifier, true, 53);
  key(QEvent::KeyRelease, Qt::Key_X, {}, Qt::NoModifier, false, 53);
  EXPECT_EQ(take(), std::string("wheel 0 -53 | fullscreen | key 11 down ctrl | key 63 down ctrl | key 11 up | key 63 "
                                "up | key 78 down | key 78 down | key 78 up"));
}

TEST_F(RemoteScreenItem, PictureRectangleFollowsTheImageAndTheSize) {
  EXPECT_NEAR(screen->pictureRect().y(), 25.375, 1e-3);
  EXPECT_DOUBLE_EQ(screen->fitScale(1076, 656), double(float(1076.0 / 1920.0)));
  screen->setImage(QImage());
  EXPECT_FALSE(screen->hasPicture());
  EXPECT_TRUE(screen->pictureRect().isNull());
  EXPECT_DOUBLE_EQ(screen->fitScale(1076, 656), 1.0);
  EXPECT_EQ(screen->mapPosition(538, 328), QPoint(32768, 32768));
}

TEST(FrameMask, FillsOutsideTheRoundedCornersAndDrawsTheBorder) {
  const QImage img = FrameMask::render(100, 60, 16, 1, QColor("#040c14"), QColor(255, 255, 255), 1.0);
  ASSERT_EQ(img.size(), QSize(100, 60));
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 255);  // outside the corner: the window colour
  EXPECT_EQ(qAlpha(img.pixel(99, 59)), 255);
  EXPECT_EQ(qAlpha(img.pixel(50, 30)), 0);   // inside: the picture shows
  EXPECT_GT(qAlpha(img.pixel(50, 0)), 100);  // the border along the top edge
  EXPECT_EQ(qAlpha(img.pixel(50, 2)), 0);
  const QImage square = FrameMask::render(100, 60, 0, 0, Qt::black, Qt::transparent, 1.0);
  EXPECT_EQ(qAlpha(square.pixel(0, 0)), 0);
}

}  // namespace
}  // namespace qk::ui
