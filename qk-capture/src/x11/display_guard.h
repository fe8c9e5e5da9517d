// Keeps a lost X server from ending the program through a display it opened itself.
//
// When the connection to the X server breaks, Xlib first calls the process-wide I/O error
// handler, whose default prints and exits, and then the display's exit handler, whose default
// exits too. For a guarded display both return: the display's owner is told through its
// `on_lost` and the program goes on, every later call on that display failing quietly. Any
// other display (the toolkit's own) still gets the handler that was installed before ours.
//
//   Display* display = XOpenDisplay(nullptr);
//   guard_display(display, on_lost, this);
//   ...
//   XCloseDisplay(display);
//   unguard_display(display);  // after closing: the close may be what finds the server gone
#pragma once

#include <X11/Xlib.h>

namespace qk_capture::x11 {

// Guards `display` from now on: a broken connection calls `on_lost(display, data)` (on the
// thread whose X call found it) instead of ending the process.
void guard_display(Display* display, XIOErrorExitHandler on_lost, void* data);

// Ends the guard of `display`, once it is closed.
void unguard_display(Display* display);

}  // namespace qk_capture::x11
