// The few X11 calls the end-to-end tests make, kept apart from Qt's headers (Xlib's macros
// clash with them).
#pragma once

#include <string>
#include <vector>

namespace qk_e2e {

class XConnection {
 public:
  explicit XConnection(const std::string& display);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  bool ok() const { return display_ != nullptr; }
  // Paints the root window in one colour (0xRRGGBB).
  void fill_root(unsigned long rgb);
  // Someone owns the system tray selection of screen 0.
  bool tray_owned();

  // A plain window above the others that records the pointer buttons and keys it gets; it
  // also takes the keyboard focus. 0 on failure.
  unsigned long open_probe(int x, int y, int width, int height);
  void close_probe(unsigned long window);
  struct InputRecord {
    bool key = false;  // a key, else a pointer button
    bool pressed = false;
    unsigned long detail;  // the key's keysym (unshifted) or the button number
    int x = 0, y = 0;      // in the probe window
  };
  // The events the probe has received since the last call.
  std::vector<InputRecord> probe_events(unsigned long window);
  // The pointer's position on the screen.
  bool pointer(int& x, int& y);
  // Moves the pointer and clicks a button (4 and 5 turn the wheel up and down, 6 and 7 scroll
  // left and right), as the display's own input would.
  void click_at(int x, int y, unsigned button);
  // Moves the pointer, as the display's own input would.
  void move_pointer(int x, int y);
  // Whether top-level window `a` is stacked above `b` (both children of the root window).
  bool stacked_above(unsigned long a, unsigned long b);
  // Puts a top-level window above its siblings, as a click on it does under a window manager.
  void raise(unsigned long window);
  // The window that has the keyboard focus.
  unsigned long focus();
  // Whether the window is mapped and so are its ancestors: the display shows it and its
  // input goes to it.
  bool viewable(unsigned long window);

 private:
  void* display_ = nullptr;
};

}  // namespace qk_e2e
