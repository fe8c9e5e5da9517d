/*
 * Paints from a background thread over an X connection of its own. The constructor starts the
 * thread only if the display opened, and the destructor stops and joins it before closing the
 * connection.
 */
#include "drawn_rectangle.h"

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qk_test {

struct DrawnRectangle::Impl {
  Display* display = nullptr;
  std::atomic<bool> stop{false};
  std::thread thread;
};

DrawnRectangle::DrawnRectangle(const std::string& display, int x, int y, unsigned width, unsigned height,
                               unsigned long rgb)
    : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(display.c_str());
  if (impl_->display == nullptr) return;
  impl_->thread = std::thread([impl = impl_.get(), x, y, width, height, rgb] {
    Window root = DefaultRootWindow(impl->display);
    XWindowAttributes attrs{};
    XGetWindowAttributes(impl->display, root, &attrs);
    GC gc = XCreateGC(impl->display, root, 0, nullptr);
    while (!impl->stop) {
      XSetForeground(impl->display, gc, 0x101010);
      XFillRectangle(impl->display, root, gc, 0, 0, static_cast<unsigned>(attrs.width),
                     static_cast<unsigned>(attrs.height));
      XSetForeground(impl->display, gc, rgb);
      XFillRectangle(impl->display, root, gc, x, y, width, height);
      // Sends the buffered requests and waits until the server has handled them, so both fills are
      // done before the pause.
      XSync(impl->display, False);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    XFreeGC(impl->display, gc);
  });
}

DrawnRectangle::~DrawnRectangle() {
  // The thread may finish its current round first, including the 100 ms pause, and it frees its GC
  // over the connection, so closing must follow the join.
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->display != nullptr) XCloseDisplay(impl_->display);
}

bool DrawnRectangle::ok() const { return impl_->display != nullptr; }

}  // namespace qk_test
