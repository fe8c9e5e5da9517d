#include "qk_client_core/clipboard/clipboard_backend.h"

#include <sodium.h>

#include <array>
#include <chrono>
#include <mutex>

#if defined(QK_HAVE_X11)
#include "clipboard/clipboard_x11.h"
#endif

namespace qk_client_core::clipboard {

namespace {

constexpr const char* NO_CLIPBOARD = "no clipboard is available";

// The clipboard of a build or a session without a desktop.
class NoClipboard final : public ClipboardBackend {
 public:
  std::optional<std::string> read_text() override { return std::nullopt; }
  Result<void> set_text(std::string_view) override { return fail_msg(NO_CLIPBOARD); }
};

// The process's one desktop clipboard, opened at its first use (so a process
// that never syncs a clipboard never connects to the display for it) and
// opened again after a failure, at most every few seconds, so a display that
// appears later is found.
class SharedDesktopClipboard final : public ClipboardBackend {
 public:
  std::optional<std::string> read_text() override {
    auto backend = get();
    if (!backend) return std::nullopt;
    return backend->read_text();
  }
  Result<void> set_text(std::string_view text) override {
    auto backend = get();
    if (!backend) return fail_msg(NO_CLIPBOARD);
    return backend->set_text(text);
  }

 private:
  static constexpr std::chrono::seconds RETRY_AFTER{5};

  std::shared_ptr<ClipboardBackend> get() {
    std::lock_guard lock(m_);
    const auto now = std::chrono::steady_clock::now();
#if defined(QK_HAVE_X11)
    if (backend_ && !backend_->connected()) backend_.reset();
#endif
    if (!backend_ && (!tried_ || now - last_try_ >= RETRY_AFTER)) {
      tried_ = true;
      last_try_ = now;
#if defined(QK_HAVE_X11)
      backend_ = ClipboardX11::open();
#endif
    }
    return backend_;
  }

  std::mutex m_;
#if defined(QK_HAVE_X11)
  std::shared_ptr<ClipboardX11> backend_;
#else
  std::shared_ptr<ClipboardBackend> backend_;
#endif
  bool tried_ = false;
  std::chrono::steady_clock::time_point last_try_{};
};

// The keyed digest of the last text marked local-only; the key is this process's own.
class LocalOnlyMark {
 public:
  void set(std::string_view text) {
    std::lock_guard lock(m_);
    digest_ = digest(text);
    set_ = true;
  }
  bool matches(std::string_view text) {
    std::lock_guard lock(m_);
    if (!set_) return false;
    const auto d = digest(text);
    return sodium_memcmp(d.data(), digest_.data(), d.size()) == 0;
  }

 private:
  using Digest = std::array<unsigned char, crypto_generichash_BYTES>;
  Digest digest(std::string_view text) {
    if (!keyed_) {
      randombytes_buf(key_.data(), key_.size());
      keyed_ = true;
    }
    Digest d{};
    crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       key_.data(), key_.size());
    return d;
  }

  std::mutex m_;
  std::array<unsigned char, crypto_generichash_KEYBYTES> key_{};
  Digest digest_{};
  bool keyed_ = false;
  bool set_ = false;
};

LocalOnlyMark& local_only_mark() {
  static auto* mark = new LocalOnlyMark();  // never destroyed: sync threads may still ask at exit
  return *mark;
}

}  // namespace

void mark_local_only(std::string_view text) { local_only_mark().set(text); }
bool is_local_only(std::string_view text) { return local_only_mark().matches(text); }

std::shared_ptr<ClipboardBackend> open_desktop_clipboard() {
#if defined(QK_HAVE_X11)
  if (auto x11 = ClipboardX11::open()) return x11;
#endif
  return std::make_shared<NoClipboard>();
}

std::shared_ptr<ClipboardBackend> desktop_clipboard() {
  // Never destroyed: the selection this process owns stays available to other
  // programs until the process ends, and no thread that still syncs at exit
  // finds it gone.
  static auto* shared = new std::shared_ptr<ClipboardBackend>(std::make_shared<SharedDesktopClipboard>());
  return *shared;
}

}  // namespace qk_client_core::clipboard
