#include "qk_client_core/clipboard/clipboard_backend.h"

#if defined(QK_HAVE_X11)
#include "clipboard/clipboard_x11.h"
#endif

namespace qk_client_core::clipboard {

namespace {

// The clipboard of a build or a session without a desktop.
class NoClipboard final : public ClipboardBackend {
 public:
  std::optional<std::string> read_text() override { return std::nullopt; }
  tl::expected<void, std::string> set_text(std::string_view) override {
    return tl::unexpected(std::string("no clipboard is available"));
  }
};

}  // namespace

std::shared_ptr<ClipboardBackend> open_desktop_clipboard() {
#if defined(QK_HAVE_X11)
  if (auto x11 = ClipboardX11::open()) return x11;
#endif
  return std::make_shared<NoClipboard>();
}

}  // namespace qk_client_core::clipboard
