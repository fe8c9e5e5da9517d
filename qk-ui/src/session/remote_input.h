#pragma once
// The arithmetic of the remote screen: how a picture is fitted into the stream area, how a
// local pointer position becomes a position normalised to the remote picture, how wheel
// deltas and keys are turned into what the session window reports. Pure functions, so the
// drawing and the input mapping share one fit and the tables can be tested on their own.
#include <QRectF>
#include <QString>
#include <cstdint>

namespace qk::ui::session {

// The scale at which a picture of iw x ih pixels is shown inside an area of aw x ah: the
// smaller of the two quotients, each rounded to single precision; 1 without a picture.
float fitScale(double aw, double ah, int iw, int ih);

// Where the picture is drawn: scaled by fitScale and centred in the area.
QRectF fitRect(double aw, double ah, int iw, int ih);

// One axis of a pointer position, normalised to 0..65535 across the shown picture.
// m: pointer position in the area, a: area length, i: picture length, s: the fit scale.
// Without a picture (i == 0) the value is m / a across the area, not clamped; with one it is
// clamped to the picture's edges.
std::int32_t mapAxis(double m, double a, int i, float s);

// The toolkit's button numbers: left 0, right 1, middle 2, back 3, forward 4, other -1.
int buttonCode(Qt::MouseButton b);

// Wheel deltas in the pixel units the session window reports (53 pixels a notch, positive
// dx to the right, positive dy away from the user). Qt reports mouse wheels as angle deltas of
// 120 a notch without pixel deltas, and scrolling left as a positive x.
struct WheelDelta {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
};
WheelDelta wheelDelta(QPointF pixelDelta, QPointF angleDelta);

// The text a key reports: the named keys as the private-use and control characters the
// shell's key table reads, a letter with Ctrl as the letter itself, anything else as Qt's own
// text. `nativeKey` is the platform's key symbol (X11 keysym), which tells the right-hand
// Shift and Control apart.
QString keyText(int qtKey, quint32 nativeKey, bool ctrl, const QString& qtText);

// The text of F11, which toggles fullscreen instead of reaching the remote reri.
inline constexpr char16_t kF11Text = 0xF70E;

}  // namespace qk::ui::session
