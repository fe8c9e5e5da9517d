#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <vector>

namespace qk_capture::x11 {

// One active monitor of the X screen, in root-window coordinates.
struct MonitorRect {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  double refresh_hz = 0.0;  // 0 when unknown

  bool same_geometry(const MonitorRect& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
};

// The monitor at (0, 0) when there is one, else the first of the list; none for an empty list.
std::optional<MonitorRect> choose_monitor(const std::vector<MonitorRect>& active);

// The active monitors that RandR reports (outputs that are connected and driven by a CRTC),
// clipped to the root window. Empty when RandR is missing or reports none.
std::vector<MonitorRect> list_monitors(Display* display, Window root);

// The monitor to capture: choose_monitor over list_monitors, else the whole root window.
std::optional<MonitorRect> find_capture_monitor(Display* display, Window root);

}  // namespace qk_capture::x11
