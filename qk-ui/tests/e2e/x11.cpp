#include "x11.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace qk_e2e {

XConnection::XConnection(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XConnection::~XConnection() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void XConnection::fill_root(unsigned long rgb) {
  auto* d = static_cast<Display*>(display_);
  const Window root = DefaultRootWindow(d);
  XSetWindowBackground(d, root, rgb);
  XClearWindow(d, root);
  XFlush(d);
}

bool XConnection::tray_owned() {
  auto* d = static_cast<Display*>(display_);
  return XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False)) != None;
}

unsigned long XConnection::open_probe(int x, int y, int width, int height) {
  auto* d = static_cast<Display*>(display_);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0x202020;
  a.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, unsigned(width), unsigned(height), 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(d, w);
  XSync(d, False);
  XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  return w;
}

void XConnection::close_probe(unsigned long window) {
  auto* d = static_cast<Display*>(display_);
  XDestroyWindow(d, window);
  XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
}

std::vector<XConnection::InputRecord> XConnection::probe_events(unsigned long window) {
  auto* d = static_cast<Display*>(display_);
  XSync(d, False);
  std::vector<InputRecord> out;
  XEvent ev;
  const long mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
  while (XCheckWindowEvent(d, window, mask, &ev)) {
    InputRecord r;
    if (ev.type == KeyPress || ev.type == KeyRelease) {
      r.key = true;
      r.pressed = ev.type == KeyPress;
      r.detail = XLookupKeysym(&ev.xkey, 0);
      r.x = ev.xkey.x;
      r.y = ev.xkey.y;
    } else {
      r.pressed = ev.type == ButtonPress;
      r.detail = ev.xbutton.button;
      r.x = ev.xbutton.x;
      r.y = ev.xbutton.y;
    }
    out.push_back(r);
  }
  return out;
}

bool XConnection::pointer(int& x, int& y) {
  auto* d = static_cast<Display*>(display_);
  Window root, child;
  int wx, wy;
  unsigned int mask;
  return XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
}

void XConnection::click_at(int x, int y, unsigned button) {
  auto* d = static_cast<Display*>(display_);
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XTestFakeButtonEvent(d, button, True, CurrentTime);
  XTestFakeButtonEvent(d, button, False, CurrentTime);
  XSync(d, False);
}

}  // namespace qk_e2e
