/*
 * Works out which rectangle of the X screen to capture. find_capture_monitor takes the list that
 * list_monitors gets from RandR, lets choose_monitor pick one entry, and falls back to the root
 * window's own size when nothing was picked. No state is kept, so each call of
 * find_capture_monitor asks the server again.
 */
#if defined(QK_HAVE_X11)
#include "x11/monitor_x11.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>

namespace qk_capture::x11 {

std::optional<MonitorRect> choose_monitor(const std::vector<MonitorRect>& active) {
  for (const auto& m : active) {
    if (m.x == 0 && m.y == 0) return m;
  }
  if (active.empty()) return std::nullopt;
  return active.front();
}

std::vector<MonitorRect> list_monitors(Display* display, Window root) {
  std::vector<MonitorRect> out;
  int event_base = 0;
  int error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return out;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(display, root);
  if (res == nullptr) return out;

  // Zeroed first: should the query fail, the clipping below leaves no area and the list stays
  // empty.
  XWindowAttributes root_attrs{};
  XGetWindowAttributes(display, root, &root_attrs);

  for (int i = 0; i < res->noutput; ++i) {
    XRROutputInfo* output = XRRGetOutputInfo(display, res, res->outputs[i]);
    if (output == nullptr) continue;
    if (output->connection == RR_Connected && output->crtc != None) {
      XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, res, output->crtc);
      if (crtc != nullptr && crtc->mode != None && crtc->width > 0 && crtc->height > 0) {
        MonitorRect m;
        m.x = std::max(crtc->x, 0);
        m.y = std::max(crtc->y, 0);
        // Clips to the root window: with a root 1920 wide, a CRTC at x 1280 and 1280 wide ends at
        // 1920 instead of 2560, so its width becomes 640.
        const int right = std::min<int>(crtc->x + static_cast<int>(crtc->width), root_attrs.width);
        const int bottom = std::min<int>(crtc->y + static_cast<int>(crtc->height), root_attrs.height);
        if (right > m.x && bottom > m.y) {
          m.width = static_cast<unsigned>(right - m.x);
          m.height = static_cast<unsigned>(bottom - m.y);
          for (int k = 0; k < res->nmode; ++k) {
            const XRRModeInfo& mode = res->modes[k];
            if (mode.id == crtc->mode && mode.hTotal != 0 && mode.vTotal != 0) {
              // Pixels per second over pixels per full scan, blanking included: 148,500,000 /
              // (2200 * 1125) = 60 Hz.
              m.refresh_hz = static_cast<double>(mode.dotClock) /
                             (static_cast<double>(mode.hTotal) * static_cast<double>(mode.vTotal));
            }
          }
          out.push_back(m);
        }
      }
      if (crtc != nullptr) XRRFreeCrtcInfo(crtc);
    }
    XRRFreeOutputInfo(output);
  }
  XRRFreeScreenResources(res);
  return out;
}

std::optional<MonitorRect> find_capture_monitor(Display* display, Window root) {
  if (auto m = choose_monitor(list_monitors(display, root))) return m;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(display, root, &attrs) || attrs.width <= 0 || attrs.height <= 0) {
    return std::nullopt;
  }
  // x and y stay 0, and so does refresh_hz, as the rate is not known here.
  MonitorRect whole;
  whole.width = static_cast<unsigned>(attrs.width);
  whole.height = static_cast<unsigned>(attrs.height);
  return whole;
}

}  // namespace qk_capture::x11
#endif  // QK_HAVE_X11
