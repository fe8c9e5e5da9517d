/*
 * Drives and inspects an X display over one Xlib connection, which the constructor opens and the
 * destructor closes. Every other method casts the stored pointer back to `Display*` and uses it
 * unchecked, so a caller must see `ok()` return true first. Requests wait in Xlib's buffer, so
 * methods that change something end with a flush or a sync. A test opens a probe window, sends
 * input through XTest, then collects what reached the probe.
 */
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
  // A new background shows only when the window is next painted, hence the clear that follows.
  XSetWindowBackground(d, root, rgb);
  XClearWindow(d, root);
  XFlush(d);
}

bool XConnection::tray_owned() {
  auto* d = static_cast<Display*>(display_);
  // False makes the server create the atom if it is missing, so the owner query gets a valid atom
  // even when no tray has ever run.
  return XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False)) != None;
}

unsigned long XConnection::open_probe(int x, int y, int width, int height) {
  auto* d = static_cast<Display*>(display_);
  XSetWindowAttributes a{};
  // Keeps a window manager from placing or reparenting the probe, so it stays a direct child of
  // the root, as `stacked_above` needs.
  a.override_redirect = True;
  a.background_pixel = 0x202020;
  a.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
  const Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, unsigned(width), unsigned(height), 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(d, w);
  // The window must be viewable before it takes the focus, or the server answers with a BadMatch
  // error.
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
  // Brings in events the server has already produced; False keeps those already queued, where True
  // would discard them.
  XSync(d, False);
  std::vector<InputRecord> out;
  XEvent ev;
  const long mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
  // Takes matching events off the queue without blocking, so the next call starts after them and
  // other windows' events stay queued.
  while (XCheckWindowEvent(d, window, mask, &ev)) {
    InputRecord r;
    if (ev.type == KeyPress || ev.type == KeyRelease) {
      r.key = true;
      r.pressed = ev.type == KeyPress;
      // The server's binding of the keycode as it stands now, not Xlib's copy of the keyboard
      // map: the host binds a spare keycode for each character it types, and Xlib's copy takes
      // in such changes lazily and can miss one that lands while it refreshes, so the key would
      // read as no symbol.
      int per = 0;
      KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(ev.xkey.keycode), 1, &per);
      r.detail = syms != nullptr && per > 0 ? syms[0] : NoSymbol;
      if (syms != nullptr) XFree(syms);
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
  // The button events carry no position: they land wherever the motion before them left the
  // pointer.
  XTestFakeButtonEvent(d, button, True, CurrentTime);
  XTestFakeButtonEvent(d, button, False, CurrentTime);
  XSync(d, False);
}

void XConnection::move_pointer(int x, int y) {
  auto* d = static_cast<Display*>(display_);
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XSync(d, False);
}

bool XConnection::stacked_above(unsigned long a, unsigned long b) {
  auto* d = static_cast<Display*>(display_);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return false;
  // Bottom first.
  int at_a = -1, at_b = -1;
  // With `b` at index 2 and `a` at 5 the answer is true; a window that is not a direct child of
  // the root stays at -1 and makes it false.
  for (unsigned int i = 0; i < n; ++i) {
    if (children[i] == a) at_a = int(i);
    if (children[i] == b) at_b = int(i);
  }
  if (children) XFree(children);
  return at_a >= 0 && at_b >= 0 && at_a > at_b;
}

void XConnection::raise(unsigned long window) {
  auto* d = static_cast<Display*>(display_);
  XRaiseWindow(d, window);
  XSync(d, False);
}

unsigned long XConnection::focus() {
  auto* d = static_cast<Display*>(display_);
  Window w = 0;
  int revert = 0;
  // The result may also be None (0) or PointerRoot (1), which are not window ids.
  XGetInputFocus(d, &w, &revert);
  return w;
}

bool XConnection::viewable(unsigned long window) {
  auto* d = static_cast<Display*>(display_);
  XWindowAttributes attrs{};
  return XGetWindowAttributes(d, window, &attrs) && attrs.map_state == IsViewable;
}

}  // namespace qk_e2e
