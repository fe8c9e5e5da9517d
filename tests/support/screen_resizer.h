// Changes the X screen's monitor layout through RandR for a test, and puts it back.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace qk_capture::test {

// Resizes the X screen through RandR 1.2: a new mode on the first output, the CRTC switched to
// it and the screen size changed. Restores the old mode and size when dropped.
class ScreenResizer {
 public:
  explicit ScreenResizer(Display* display) : display_(display), root_(DefaultRootWindow(display)) {}
  ~ScreenResizer() { restore(); }

  // The first output's CRTC shows a w x h mode with its top-left corner at (x, y); with
  // keep_screen the screen keeps its size, so the monitor covers only part of it.
  bool shrink_to(unsigned w, unsigned h, int x = 0, int y = 0, bool keep_screen = false) {
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, root_);
    if (res == nullptr || res->noutput < 1) return false;
    output_ = res->outputs[0];
    XRROutputInfo* out = XRRGetOutputInfo(display_, res, output_);
    bool ok = false;
    if (out != nullptr && out->crtc != None) {
      crtc_ = out->crtc;
      XRRCrtcInfo* info = XRRGetCrtcInfo(display_, res, crtc_);
      old_mode_ = info->mode;
      XWindowAttributes attrs{};
      XGetWindowAttributes(display_, root_, &attrs);
      old_w_ = attrs.width;
      old_h_ = attrs.height;
      XRRFreeCrtcInfo(info);
      XRRModeInfo mode{};
      char name[] = "qk-test-mode";
      mode.width = w;
      mode.height = h;
      mode.hTotal = w;
      mode.vTotal = h;
      mode.dotClock = static_cast<unsigned long>(w) * h * 60;
      mode.name = name;
      mode.nameLength = sizeof(name) - 1;
      new_mode_ = XRRCreateMode(display_, root_, &mode);
      XRRAddOutputMode(display_, output_, new_mode_);
      ok = XRRSetCrtcConfig(display_, res, crtc_, CurrentTime, x, y, new_mode_, RR_Rotate_0, &output_, 1) ==
           RRSetConfigSuccess;
      if (ok) {
        if (!keep_screen) XRRSetScreenSize(display_, root_, static_cast<int>(w), static_cast<int>(h), 200, 150);
        changed_ = true;
      }
    }
    if (out != nullptr) XRRFreeOutputInfo(out);
    XRRFreeScreenResources(res);
    XSync(display_, False);
    return ok;
  }

  void restore() {
    if (!changed_) return;
    changed_ = false;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(display_, root_);
    XRRSetScreenSize(display_, root_, old_w_, old_h_, 339, 190);
    XRRSetCrtcConfig(display_, res, crtc_, CurrentTime, 0, 0, old_mode_, RR_Rotate_0, &output_, 1);
    XRRFreeScreenResources(res);
    XRRDeleteOutputMode(display_, output_, new_mode_);
    XRRDestroyMode(display_, new_mode_);
    XSync(display_, False);
  }

 private:
  Display* display_;
  Window root_;
  RROutput output_ = 0;
  RRCrtc crtc_ = 0;
  RRMode old_mode_ = 0;
  RRMode new_mode_ = 0;
  int old_w_ = 0;
  int old_h_ = 0;
  bool changed_ = false;
};

}  // namespace qk_capture::test
