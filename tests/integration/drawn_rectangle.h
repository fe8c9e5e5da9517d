// A filled rectangle on a dark background, drawn on the root window of an X
// display and redrawn every 100 ms until the owner goes (so a capture that
// waits for changes keeps seeing some).
#pragma once

#include <memory>
#include <string>

namespace qk_test {

class DrawnRectangle {
 public:
  DrawnRectangle(const std::string& display, int x, int y, unsigned width, unsigned height, unsigned long rgb);
  ~DrawnRectangle();
  DrawnRectangle(const DrawnRectangle&) = delete;
  DrawnRectangle& operator=(const DrawnRectangle&) = delete;

  // False when the display could not be opened.
  bool ok() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qk_test
