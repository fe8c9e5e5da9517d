// The X11 CLIPBOARD selection as the clipboard backend. A thread of its own
// holds a connection to the display and a hidden window: it owns the
// selection after set_text and answers other clients' requests for TARGETS
// and UTF8_STRING (large texts incrementally, INCR), and fetches the current
// owner's UTF8_STRING text for read_text. XCB is used so that a failed
// request (say, to a requestor window that went away) is an event of this
// connection, not a process-wide error handler shared with other X code.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qk_client_core/clipboard/clipboard_backend.h"

namespace qk_client_core::clipboard {

class ClipboardX11 final : public ClipboardBackend {
 public:
  // Connects to $DISPLAY; null when there is no display. `timeout` bounds each
  // read and set (an owner that never answers makes a read see no text).
  static std::shared_ptr<ClipboardX11> open(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  ~ClipboardX11() override;

  // False once the display has gone: every call then fails at once.
  bool connected() const;

  std::optional<std::string> read_text() override;
  Result<void> set_text(std::string_view text) override;

  struct Impl;

 private:
  explicit ClipboardX11(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qk_client_core::clipboard
