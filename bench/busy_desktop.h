// The benchmarks' desktop workload: picture `n` of a busy desktop (a moving box
// over a plain background with text-like stripes whose lengths change), drawn on
// `window` of size w x h. Callers draw one picture per refresh interval.
#pragma once

#include <X11/Xlib.h>

#include <algorithm>

namespace qk_bench {

inline void draw_busy_desktop(Display* display, Window window, GC gc, int w, int h, int n) {
  const int bx = (n * 7) % std::max(w - 200, 1);
  const int by = (n * 5) % std::max(h - 150, 1);
  XSetForeground(display, gc, 0x2a4a6a);
  XFillRectangle(display, window, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSetForeground(display, gc, 0xf0dc14);
  XFillRectangle(display, window, gc, bx, by, 200, 150);
  XSetForeground(display, gc, 0xe8e8e8);
  for (int y = 40; y < h - 40; y += 18) {
    const int len = 200 + ((y * 37 + n * 11) % 400);
    XFillRectangle(display, window, gc, 60, y, static_cast<unsigned>(len), 9);
  }
}

}  // namespace qk_bench
