// An in-memory clipboard for tests: what the "desktop" holds, with knobs for
// a clipboard without text and for failing applications.
//
//   auto board = std::make_shared<MemoryClipboard>("host text");
//   board->fail_sets(1);            // the next set_text fails
//   board->text();                  // what is on it now
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qk_client_core/clipboard/clipboard_backend.h"

namespace qk_client_core::clipboard::testing {

class MemoryClipboard final : public ClipboardBackend {
 public:
  // Starts holding `text`, or no text at all.
  explicit MemoryClipboard(std::optional<std::string> text = std::nullopt) : text_(std::move(text)) {}

  std::optional<std::string> read_text() override {
    std::lock_guard lock(m_);
    ++reads_;
    if (!text_) return std::nullopt;
    return clean_clipboard_text(*text_);
  }
  Result<void> set_text(std::string_view text) override {
    std::lock_guard lock(m_);
    ++sets_;
    if (failing_sets_ > 0) {
      --failing_sets_;
      return fail_msg("the clipboard is held by another program");
    }
    text_ = std::string(text);
    return {};
  }

  // What a local program copies (or none: an image, say).
  void put(std::optional<std::string> text) {
    std::lock_guard lock(m_);
    text_ = std::move(text);
  }
  std::optional<std::string> text() const {
    std::lock_guard lock(m_);
    return text_;
  }
  void fail_sets(std::size_t n) {
    std::lock_guard lock(m_);
    failing_sets_ = n;
  }
  std::size_t reads() const {
    std::lock_guard lock(m_);
    return reads_;
  }
  std::size_t sets() const {
    std::lock_guard lock(m_);
    return sets_;
  }

 private:
  mutable std::mutex m_;
  std::optional<std::string> text_;
  std::size_t failing_sets_ = 0;
  std::size_t reads_ = 0;
  std::size_t sets_ = 0;
};

}  // namespace qk_client_core::clipboard::testing
