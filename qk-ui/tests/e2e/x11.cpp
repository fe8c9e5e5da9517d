#include "x11.h"

#include <X11/Xlib.h>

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

}  // namespace qk_e2e
