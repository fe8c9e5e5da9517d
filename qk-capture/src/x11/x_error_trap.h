#pragma once

#include <X11/Xlib.h>

namespace qk_capture::x11 {

// Catches X protocol errors raised between construction and release() instead of letting Xlib's
// default handler end the process. The handler is process-wide, so traps are serialised.
class XErrorTrap {
 public:
  explicit XErrorTrap(Display* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Syncs with the server and returns the first error code seen (Success when none).
  int release();
  // The same without the sync, for when the last request was answered by a reply: the server
  // answers in order, so any error of the earlier requests has come already.
  int release_after_reply();

 private:
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
  bool released_ = false;
};

}  // namespace qk_capture::x11
