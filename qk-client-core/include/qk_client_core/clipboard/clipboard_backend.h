// The desktop's clipboard text, behind one small interface: the X11 CLIPBOARD
// selection in the running program, an in-memory clipboard in tests
// (testing/memory_clipboard.h).
//
// Both calls block and may be made from any thread (the sync task makes them
// on its runtime's blocking pool, the shell from its UI thread).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qk_client_core/error.h"

namespace qk_client_core::clipboard {

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;

  // The clipboard's text as UTF-8 (ill-formed sequences replaced by U+FFFD,
  // cut at the first NUL), possibly empty; none when it holds no text or
  // cannot be read now.
  virtual std::optional<std::string> read_text() = 0;
  // Puts `text` on the clipboard; an error (a message) when that failed.
  virtual Result<void> set_text(std::string_view text) = 0;
};

// The clipboard text as the interface hands it out: cut at the first NUL,
// with ill-formed UTF-8 replaced by U+FFFD.
std::string clean_clipboard_text(std::string_view raw);

// The desktop's clipboard: the X11 selection owner when the build has X11 and
// a display can be opened, else a clipboard that never holds text and
// refuses to be set ("no clipboard is available").
std::shared_ptr<ClipboardBackend> open_desktop_clipboard();

// The process's one desktop clipboard, which the running program's sessions
// share: connected to the display at its first use (and again after the
// display went away), never closed, so text this process put on the clipboard
// stays there after the session that put it ends.
std::shared_ptr<ClipboardBackend> desktop_clipboard();

// Text this program put on the clipboard for the person at this desk alone (a copied secret
// or PIN): the clipboard sync of every session never sends it to the other desk. Only a keyed
// digest of the last such text is kept, never the text itself. Thread-safe.
void mark_local_only(std::string_view text);
bool is_local_only(std::string_view text);

}  // namespace qk_client_core::clipboard
