/*
 * Renders the small error values as display and debug text and implements ErrorChain, a typed root
 * beneath a list of context strings. The contexts are stored innermost first, and the renderings
 * walk them backwards so that the outermost is read first. A chain may also carry a stack trace,
 * governed by one process-wide switch that is decided from the environment on first use or set
 * explicitly. The switch affects captures made after it changes; traces already taken stay in
 * their chains.
 */
#include "qk_client_core/error.h"

#include <execinfo.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <qk_runtime/text_escape.h>

namespace qk_client_core {

// ---- small error types ---------------------------------------------------------

std::string to_string(const IoError& e) {
  // Codes of these two categories are errno values, so the number is worth showing: ENOENT gives
  // "No such file or directory (os error 2)" on Linux. Other categories number their codes in
  // their own way and show the message alone.
  if (e.code.category() == std::system_category() || e.code.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", e.code.message(), e.code.value());
  }
  return e.code.message();
}

std::string to_debug_string(const IoError& e) {
  return fmt::format("Os(code: {}, category: {}, message: {})", e.code.value(),
                     qk_runtime::quoted(e.code.category().name()), qk_runtime::quoted(e.code.message()));
}

IoError last_os_error() { return os_error(errno); }
IoError os_error(int errnum) { return IoError{std::error_code(errnum, std::system_category())}; }

std::string to_string(const JsonError& e) { return e.message; }
std::string to_debug_string(const JsonError& e) { return "Json(" + qk_runtime::quoted(e.message) + ")"; }

std::string to_string(const AddrParseError& e) {
  return e.kind == AddrParseError::Kind::Ip ? "invalid IP address syntax" : "invalid socket address syntax";
}
std::string to_debug_string(const AddrParseError& e) {
  return e.kind == AddrParseError::Kind::Ip ? "AddrParseError(Ip)" : "AddrParseError(SocketAddr)";
}

// ---- ErrorChain --------------------------------------------------------------------

struct ErrorChain::MessageRoot final : ErrorChain::Root {
  explicit MessageRoot(std::string m) : text(std::move(m)) {}
  std::string display() const override { return text; }
  std::string debug() const override { return text; }
  const std::type_info& type() const override { return typeid(MessageRoot); }
  // Points at the string rather than at the MessageRoot that type() names; root_message relies on
  // this pairing for its cast.
  const void* get() const override { return &text; }
  std::string text;
};

namespace {

// Only the exact values "1" and "full" turn capture on; unset, empty or anything else leaves it
// off.
int env_stack_capture() {
  const char* v = std::getenv("QK_BACKTRACE");
  return (v != nullptr && (std::strcmp(v, "1") == 0 || std::strcmp(v, "full") == 0)) ? 1 : 0;
}

// -1: not decided yet (environment consulted on first use).
std::atomic<int> stack_capture{-1};

bool stack_capture_enabled() {
  int v = stack_capture.load();
  if (v < 0) {
    v = env_stack_capture();
    int expected = -1;
    // Stores the environment's answer only if the switch is still undecided. If set_stack_capture
    // or another thread got there first, the exchange fails and the reload below picks up that
    // value instead.
    stack_capture.compare_exchange_strong(expected, v);
    v = stack_capture.load();
  }
  return v == 1;
}

}  // namespace

void ErrorChain::set_stack_capture(bool on) { stack_capture.store(on ? 1 : 0); }

void ErrorChain::capture_stack() {
  if (!stack_capture_enabled()) return;
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // The strings come in a single malloc'ed block, so one free of the array releases them all. On a
  // null result the chain simply stays without a trace.
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return;
  // Skip this function and the constructor that called it.
  for (int i = 2; i < n; ++i) {
    stack_ += fmt::format("  {}: {}\n", i - 2, symbols[i]);
  }
  std::free(symbols);
}

ErrorChain ErrorChain::msg(std::string text) {
  return ErrorChain(std::shared_ptr<const Root>(std::make_shared<MessageRoot>(std::move(text))));
}

// Null when the root is some other error type. Otherwise the pointer leads into the root object
// and is valid only as long as a chain still shares that root.
const std::string* ErrorChain::root_message() const {
  if (root_->type() != typeid(MessageRoot)) return nullptr;
  return static_cast<const std::string*>(root_->get());
}

// Outermost context first, root last: contexts stored as {"open", "load"} over a root "denied"
// give "load", "open", "denied". The root is always appended, so the list is never empty, and
// debug relies on that when it takes the front.
std::vector<std::string> ErrorChain::elements() const {
  std::vector<std::string> out(contexts_.rbegin(), contexts_.rend());
  out.push_back(root_->display());
  return out;
}

std::string ErrorChain::plain() const {
  if (!contexts_.empty()) return contexts_.back();
  return root_->display();
}

std::string ErrorChain::chain() const {
  std::string out;
  for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  out += root_->display();
  return out;
}

std::string ErrorChain::debug() const {
  const auto elems = elements();
  std::string out = elems.front();
  if (elems.size() > 1) {
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < elems.size(); ++i) {
      out += "\n    ";
      out += elems[i];
    }
  }
  if (!stack_.empty()) {
    out += "\n\nStack backtrace:\n";
    out += stack_;
    // Each captured frame ends in a newline; the last one is dropped so that the text does not end
    // in an empty line.
    if (!out.empty() && out.back() == '\n') out.pop_back();
  }
  return out;
}

}  // namespace qk_client_core
