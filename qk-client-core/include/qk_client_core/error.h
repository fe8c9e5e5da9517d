// The client core's errors: ErrorChain, the one error value of the client-core, host and
// viewer threads, and Result<T>, the one result type of its fallible calls.
//
// It keeps the root failure whole (a typed error of a lower layer, or a plain
// message) and the stack of short context texts that callers add on the way
// up, the newest outermost.
//
//   Result<Identity> load(const fs::path& dir) {
//     auto bytes = read_file(dir / "device-cert.der");              // tl::expected<Bytes, IoError>
//     if (!bytes) return fail(bytes.error(), fmt::format("read {}", path.string()));
//     auto id = parse(*bytes);                                      // tl::expected<Id, TransportError>
//     if (!id) return fail(ErrorChain::prefixed("parse device cert: ", id.error()));
//     QK_TRY_ASSIGN(salt, with_context(get_salt(conn), "homebase connection"));
//     ...
//   }
//
// Renderings:
//   plain()  the outermost element: the newest context, else the root's text
//   chain()  every element, outermost to root, joined by ": "
//   debug()  plain, then a blank line, "Caused by:" and one indented line per
//            further element, then the stack capture when there is one
//
// Roots: any error type E with ADL-visible `std::string to_string(const E&)`
// and `std::string to_debug_string(const E&)`; retrieve it with root_as<E>().
// Stack capture is off unless QK_BACKTRACE=1 is set in the environment or
// ErrorChain::set_stack_capture(true) is called.
#pragma once

#include <concepts>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace qk_client_core {

class ErrorChain;
template <class T>
class Result;

namespace detail {
template <class T>
struct is_result_wrapper : std::false_type {};
template <class E>
struct is_result_wrapper<tl::unexpected<E>> : std::true_type {};
template <class T, class E>
struct is_result_wrapper<tl::expected<T, E>> : std::true_type {};
template <class T>
struct is_result_wrapper<Result<T>> : std::true_type {};
}  // namespace detail

// An error type an ErrorChain can hold as its root. The cheap exclusions come
// first so that checking a wrapper of ErrorChain never recurses.
template <class E>
concept ChainableError = !detail::is_result_wrapper<std::remove_cvref_t<E>>::value &&
                         !std::same_as<std::remove_cvref_t<E>, ErrorChain> && requires(const E& e) {
  { to_string(e) } -> std::convertible_to<std::string>;
  { to_debug_string(e) } -> std::convertible_to<std::string>;
}
&&std::copy_constructible<E>;

// ---- small error types for failures that have no family of their own -------

// An operating-system I/O error. Display: the OS's message and code, e.g.
// "No such file or directory (os error 2)".
struct IoError {
  std::error_code code;
  friend bool operator==(const IoError&, const IoError&) = default;
};
std::string to_string(const IoError& e);
std::string to_debug_string(const IoError& e);
// The IoError of errno (or of `errnum`).
IoError last_os_error();
IoError os_error(int errnum);

// A JSON reading or writing failure, with the parser's text.
struct JsonError {
  std::string message;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};
std::string to_string(const JsonError& e);
std::string to_debug_string(const JsonError& e);

// A text that is not a socket address or an IP address.
struct AddrParseError {
  enum class Kind { SocketAddr, Ip };
  Kind kind = Kind::SocketAddr;
  friend bool operator==(const AddrParseError&, const AddrParseError&) = default;
};
// "invalid socket address syntax" / "invalid IP address syntax"
std::string to_string(const AddrParseError& e);
std::string to_debug_string(const AddrParseError& e);

// ---- ErrorChain -----------------------------------------------------------------

class ErrorChain {
 public:
  // From a typed error that propagates unchanged (root = that error).
  template <ChainableError E>
  ErrorChain(E e) : root_(std::make_shared<TypedRoot<E>>(std::move(e))) {
    capture_stack();
  }
  // From an OS error code (root = IoError).
  ErrorChain(std::error_code ec) : ErrorChain(IoError{ec}) {}

  // A root message, fixed or formatted at run time.
  static ErrorChain msg(std::string text);
  template <class... A>
  static ErrorChain fmt(fmt::format_string<A...> f, A&&... args) {
    return msg(fmt::format(f, std::forward<A>(args)...));
  }
  // `context` over a typed error: the error stays a separate element.
  template <ChainableError E>
  static ErrorChain with_context(E e, std::string context) {
    return ErrorChain(std::move(e)).context(std::move(context));
  }
  // One message of a fixed prefix (ending in ": ") and the cause's display
  // text; the cause does not stay a separate element.
  template <ChainableError E>
  static ErrorChain prefixed(std::string_view prefix, const E& cause) {
    return msg(std::string(prefix) + std::string(to_string(cause)));
  }
  static ErrorChain prefixed(std::string_view prefix, const ErrorChain& cause) {
    return msg(std::string(prefix) + cause.chain());
  }
  static ErrorChain prefixed(std::string_view prefix, std::string_view cause_text) {
    return msg(std::string(prefix) + std::string(cause_text));
  }

  // Adds a context text as the new outermost element.
  ErrorChain context(std::string text) && {
    contexts_.push_back(std::move(text));
    return std::move(*this);
  }

  std::string plain() const;
  std::string chain() const;
  std::string debug() const;

  // The elements, outermost first (contexts newest first, then the root).
  std::vector<std::string> elements() const;
  // The context texts, newest first.
  std::vector<std::string> contexts() const { return {contexts_.rbegin(), contexts_.rend()}; }
  // The root's display text.
  std::string root_text() const { return root_->display(); }
  // The root's debug form (for a message: the message itself).
  std::string root_debug() const { return root_->debug(); }

  // The typed root, when it is of type E.
  template <class E>
  const E* root_as() const {
    if (root_->type() != typeid(E)) return nullptr;
    return static_cast<const E*>(root_->get());
  }
  template <class E>
  bool root_is() const {
    return root_as<E>() != nullptr;
  }
  // The root message, when the root is a message.
  const std::string* root_message() const;

  // Switches the stack capture of errors made from now on (else QK_BACKTRACE decides).
  static void set_stack_capture(bool on);

  // The chain rendering, for the `error` field of log events (hidden friends:
  // found for ErrorChain arguments only).
  // Templates so that no conversion to ErrorChain is ever considered.
  template <class T>
  requires std::same_as<T, ErrorChain>
  friend std::string log_display(const T& e) { return e.chain(); }
  template <class T>
  requires std::same_as<T, ErrorChain>
  friend std::string to_string(const T& e) { return e.chain(); }

 private:
  struct Root {
    virtual ~Root() = default;
    virtual std::string display() const = 0;
    virtual std::string debug() const = 0;
    virtual const std::type_info& type() const = 0;
    virtual const void* get() const = 0;
  };
  template <class E>
  struct TypedRoot final : Root {
    explicit TypedRoot(E e) : err(std::move(e)) {}
    std::string display() const override { return std::string(to_string(err)); }
    std::string debug() const override { return std::string(to_debug_string(err)); }
    const std::type_info& type() const override { return typeid(E); }
    const void* get() const override { return &err; }
    E err;
  };
  struct MessageRoot;

  ErrorChain(std::shared_ptr<const Root> root) : root_(std::move(root)) { capture_stack(); }
  void capture_stack();

  std::shared_ptr<const Root> root_;
  std::vector<std::string> contexts_;  // oldest first
  std::string stack_;
};

// The result of every fallible call of the client core: a value (none for Result<void>) or
// the ErrorChain of the failure. It is a tl::expected<T, ErrorChain> that an ErrorChain also
// converts to, so a function may `return ErrorChain::msg(...)` as well as `return fail(...)`.
// Built without arguments it holds a value-initialised T (success for Result<void>), never an
// error.
template <class T>
class Result : public tl::expected<T, ErrorChain> {
  using Base = tl::expected<T, ErrorChain>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& r) : Base(r) {}                                  // NOLINT: implicit by design
  Result(Base&& r) : Base(std::move(r)) {}                            // NOLINT
  Result(ErrorChain error) : Base(tl::unexpect, std::move(error)) {}  // NOLINT
};

// ---- helpers ----------------------------------------------------------------------

// `return fail(...)` from a function returning Result<T>.
inline tl::unexpected<ErrorChain> fail(ErrorChain e) { return tl::unexpected<ErrorChain>(std::move(e)); }
template <ChainableError E>
tl::unexpected<ErrorChain> fail(E e) {
  return tl::unexpected<ErrorChain>(ErrorChain(std::move(e)));
}
template <ChainableError E>
tl::unexpected<ErrorChain> fail(E e, std::string context) {
  return tl::unexpected<ErrorChain>(ErrorChain::with_context(std::move(e), std::move(context)));
}
inline tl::unexpected<ErrorChain> fail(ErrorChain e, std::string context) {
  return tl::unexpected<ErrorChain>(std::move(e).context(std::move(context)));
}
inline tl::unexpected<ErrorChain> fail_msg(std::string text) {
  return tl::unexpected<ErrorChain>(ErrorChain::msg(std::move(text)));
}
template <class... A>
tl::unexpected<ErrorChain> fail_fmt(fmt::format_string<A...> f, A&&... args) {
  return tl::unexpected<ErrorChain>(ErrorChain::fmt(f, std::forward<A>(args)...));
}

// Adds a context to the error of an expected (typed error or ErrorChain).
template <class T, class E>
Result<T> with_context(tl::expected<T, E>&& r, std::string context) {
  if (r) {
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*r);
  }
  if constexpr (std::same_as<E, ErrorChain>)
    return tl::unexpected<ErrorChain>(std::move(r.error()).context(std::move(context)));
  else
    return tl::unexpected<ErrorChain>(ErrorChain::with_context(std::move(r.error()), std::move(context)));
}
}  // namespace qk_client_core

// Early return on error inside a function returning Result<U> (or any
// tl::expected whose error type the failing error converts to).
//   QK_TRY(write_all(...));
//   QK_TRY_ASSIGN(bytes, read_all(...));   // declares `auto bytes`
#define QK_CHAIN_CAT2(a, b) a##b
#define QK_CHAIN_CAT(a, b) QK_CHAIN_CAT2(a, b)
#define QK_TRY(expr)                                                                      \
  do {                                                                                    \
    auto&& qk_try_result_ = (expr);                                                       \
    if (!qk_try_result_) return ::tl::make_unexpected(std::move(qk_try_result_.error())); \
  } while (0)
#define QK_TRY_ASSIGN(name, expr)                                                         \
  auto QK_CHAIN_CAT(qk_try_tmp_, __LINE__) = (expr);                                      \
  if (!QK_CHAIN_CAT(qk_try_tmp_, __LINE__))                                               \
    return ::tl::make_unexpected(std::move(QK_CHAIN_CAT(qk_try_tmp_, __LINE__).error())); \
  auto name = std::move(*QK_CHAIN_CAT(qk_try_tmp_, __LINE__))
