/*
 * Converts between local window coordinates or events and what the remote session is told.
 * fitScale() is the shared base: fitRect() places the picture with it, and mapAxis() expects the
 * same scale so that pointer positions agree with the drawing. The functions keep no state.
 */
#include "session/remote_input.h"

#include <cmath>
#include <limits>

namespace qk::ui::session {
namespace {

// Infinities and large values stop at the int32 limits, because casting an out-of-range double is
// undefined.
std::int32_t roundSaturate(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // half away from zero
  if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return std::int32_t(r);
}

}  // namespace

float fitScale(double aw, double ah, int iw, int ih) {
  if (iw <= 0 || ih <= 0) return 1.0f;
  const float sx = float(aw / double(iw));
  const float sy = float(ah / double(ih));
  return sx < sy ? sx : sy;
}

QRectF fitRect(double aw, double ah, int iw, int ih) {
  if (iw <= 0 || ih <= 0) return {};
  const double s = fitScale(aw, ah, iw, ih);
  const double w = s * iw, h = s * ih;
  return {(aw - w) / 2, (ah - h) / 2, w, h};
}

std::int32_t mapAxis(double m, double a, int i, float s) {
  if (i <= 0) return roundSaturate(m / a * 65535.0);
  const double shown = double(s) * double(i);
  // The picture is centred, so half the spare length comes off first. With m = 500, a = 1000, i =
  // 800 and s = 1, the picture starts at 100 and the result is 0.5 x 65535, rounded to 32768.
  const double v = (m - (a - shown) / 2) / shown * 65535.0;
  // A picture shown at zero length can give 0 / 0 here, and NaN would pass through the clamp
  // below.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  return std::int32_t(r < 0 ? 0 : (r > 65535 ? 65535 : r));
}

int buttonCode(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton:
      return 0;
    case Qt::RightButton:
      return 1;
    case Qt::MiddleButton:
      return 2;
    case Qt::BackButton:
      return 3;
    case Qt::ForwardButton:
      return 4;
    default:
      return -1;
  }
}

WheelDelta wheelDelta(QPointF pixelDelta, QPointF angleDelta) {
  // A mouse wheel gives 120 per notch and no pixels; the shell counts 53 pixels a notch.
  const QPointF d = pixelDelta.isNull() ? angleDelta * (53.0 / 120.0) : pixelDelta;
  // x changes sign because Qt counts leftward scrolling as positive: an angle delta of (120, 120)
  // gives (-53, 53).
  return {roundSaturate(-d.x()), roundSaturate(d.y())};
}

QString keyText(int qtKey, quint32 nativeKey, bool ctrl, const QString& qtText) {
  constexpr quint32 XK_Shift_R = 0xffe2, XK_Control_R = 0xffe4;
  auto ch = [](char16_t c) { return QString(QChar(c)); };
  switch (qtKey) {
    case Qt::Key_Up:
      return ch(0xF700);
    case Qt::Key_Down:
      return ch(0xF701);
    case Qt::Key_Left:
      return ch(0xF702);
    case Qt::Key_Right:
      return ch(0xF703);
    case Qt::Key_Insert:
      return ch(0xF727);
    case Qt::Key_Home:
      return ch(0xF729);
    case Qt::Key_End:
      return ch(0xF72B);
    case Qt::Key_PageUp:
      return ch(0xF72C);
    case Qt::Key_PageDown:
      return ch(0xF72D);
    case Qt::Key_Backspace:
      return ch(0x08);
    case Qt::Key_Tab:
    // Qt reports Shift+Tab as Backtab; Shift is reported as a key of its own.
    case Qt::Key_Backtab:
      return ch(0x09);
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return ch(0x0A);
    case Qt::Key_Shift:
      return ch(nativeKey == XK_Shift_R ? 0x15 : 0x10);
    case Qt::Key_Control:
      return ch(nativeKey == XK_Control_R ? 0x16 : 0x11);
    case Qt::Key_Alt:
      return ch(0x12);
    case Qt::Key_Escape:
      return ch(0x1B);
    case Qt::Key_Delete:
      return ch(0x7F);
    default:
      break;
  }
  // The codes are consecutive, so F11 gives 0xF704 + 10 = 0xF70E, which must stay equal to
  // kF11Text.
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12) return ch(char16_t(0xF704 + (qtKey - Qt::Key_F1)));
  // With Ctrl, Qt's text for a letter is a control character, several of which the shell
  // reads as named keys (Ctrl+V is U+0016, the right Control): send the letter instead.
  if (ctrl && qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return ch(char16_t(u'a' + (qtKey - Qt::Key_A)));
  return qtText;
}

}  // namespace qk::ui::session
