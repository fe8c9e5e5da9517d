// The few X11 calls the end-to-end tests make, kept apart from Qt's headers (Xlib's macros
// clash with them).
#pragma once

#include <string>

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

 private:
  void* display_ = nullptr;
};

}  // namespace qk_e2e
