// SecretText: an owned UTF-8 text that holds a password or a one-time code.
//
// Its bytes are overwritten with zeros over the whole allocation whenever the
// value is discarded (destruction, assignment, being moved from), and its debug
// form never shows them. Hand the text to a consumer that wipes it itself with
// `take()`.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <qk_crypto/password_hash.h>

namespace qk_client_core {

class SecretText {
 public:
  SecretText() = default;
  SecretText(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit by design
  SecretText(const char* text) : text_(text) {}             // NOLINT
  SecretText(const SecretText& o) : text_(o.text_) {}
  SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { qk_crypto::wipe_string(o.text_); }
  SecretText& operator=(const SecretText& o) {
    if (this != &o) {
      qk_crypto::wipe_string(text_);
      text_ = o.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      qk_crypto::wipe_string(text_);
      text_ = std::move(o.text_);
      qk_crypto::wipe_string(o.text_);
    }
    return *this;
  }
  ~SecretText() { qk_crypto::wipe_string(text_); }

  std::string_view view() const noexcept { return text_; }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }

  // Moves the text out for a consumer that wipes it; this value is left empty
  // and its own buffer wiped.
  std::string take() {
    std::string out = std::move(text_);
    qk_crypto::wipe_string(text_);
    return out;
  }

  // Wipes the text now.
  void wipe() noexcept { qk_crypto::wipe_string(text_); }

  friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
};

// The debug form: the length only, e.g. "<secret: 12 bytes>".
std::string to_debug_string(const SecretText& s);

}  // namespace qk_client_core
