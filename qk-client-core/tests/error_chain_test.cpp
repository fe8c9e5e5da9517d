/*
 * Checks how an ErrorChain is built, inspected and rendered. A chain has a root, either a typed
 * error or a message, with contexts added on top. plain() gives the outermost element, chain()
 * joins the elements with ": ", and debug() lists everything below the first under "Caused by:".
 * The fake error types supply the to_string and to_debug_string overloads that the renderings are
 * compared against. Stack capture is a static switch that changes what debug() prints, so the test
 * that turns it on turns it off again.
 */
#include "qk_client_core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>

#include <qk_runtime/thread.h>
#include "qk_runtime/log.h"

namespace qk_client_core {
namespace {

// Stand-ins for the error families of the lower layers.
namespace fake {
enum class RelayError { NoAck, WrongAck };
std::string to_string(RelayError e) {
  return e == RelayError::NoAck ? "relay error: no acknowledgement after 5 hellos" : "relay error: wrong ack";
}
// The debug text differs from the display text, so a test can tell which one was used: "WrongAck"
// here against "relay error: wrong ack" above.
std::string to_debug_string(RelayError e) { return e == RelayError::NoAck ? "NoAck" : "WrongAck"; }

struct TransportError {
  std::string what;
};
std::string to_string(const TransportError& e) { return "certificate verification: " + e.what; }
std::string to_debug_string(const TransportError& e) { return "Verify(\"" + e.what + "\")"; }

struct QuicError {
  int code;
};
std::string to_string(const QuicError& e) { return "timed out (code " + std::to_string(e.code) + ")"; }
std::string to_debug_string(const QuicError& e) { return "TimedOut(" + std::to_string(e.code) + ")"; }
}  // namespace fake

// One row of the rendering table. The chain is built by a function, so construction happens inside
// the loop, under the trace that names the row.
struct Case {
  const char* name;
  std::function<ErrorChain()> build;
  std::string plain;
  std::string chain;
  std::string debug;
};

TEST(ErrorChain, RenderingsTable) {
  // Captured by reference in one of the rows below, so it has to outlive the loop that calls the
  // builders. Its 7 reappears as "timed out (code 7)".
  const fake::QuicError quic{7};
  const std::vector<Case> cases = {
      {"typed root alone", [] { return ErrorChain(fake::TransportError{"unknown issuer"}); },
       "certificate verification: unknown issuer", "certificate verification: unknown issuer",
       "certificate verification: unknown issuer"},
      {"context over a typed error", [] { return ErrorChain::with_context(fake::RelayError::NoAck, "relay pairing"); },
       "relay pairing", "relay pairing: relay error: no acknowledgement after 5 hellos",
       "relay pairing\n\nCaused by:\n    relay error: no acknowledgement after 5 hellos"},
      {"prefixed message is one element",
       [] { return ErrorChain::prefixed("parse root: ", fake::TransportError{"bad der"}); },
       "parse root: certificate verification: bad der", "parse root: certificate verification: bad der",
       "parse root: certificate verification: bad der"},
      {"context over a context",
       [&] { return ErrorChain::with_context(quic, "connect").context("homebase connection"); }, "homebase connection",
       "homebase connection: connect: timed out (code 7)",
       "homebase connection\n\nCaused by:\n    connect\n    timed out (code 7)"},
      {"fixed message", [] { return ErrorChain::msg("homebase sent a malformed salt"); },
       "homebase sent a malformed salt", "homebase sent a malformed salt", "homebase sent a malformed salt"},
      {"formatted message", [] { return ErrorChain::fmt("unexpected reply to GetSalt: {}", "Ack"); },
       "unexpected reply to GetSalt: Ack", "unexpected reply to GetSalt: Ack", "unexpected reply to GetSalt: Ack"},
      {"message under a context", [] { return ErrorChain::msg("device cert has no common name").context("enroll"); },
       "enroll", "enroll: device cert has no common name", "enroll\n\nCaused by:\n    device cert has no common name"},
      {"io error under a path context",
       [] { return ErrorChain::with_context(os_error(ENOENT), "read /data/device-cert.der"); },
       "read /data/device-cert.der", "read /data/device-cert.der: No such file or directory (os error 2)",
       "read /data/device-cert.der\n\nCaused by:\n    No such file or directory (os error 2)"},
      {"background task failure",
       [] { return ErrorChain::with_context(qk_runtime::TaskFailure{"argon2 exploded"}, "hashing task panicked"); },
       "hashing task panicked", "hashing task panicked: task panicked with message \"argon2 exploded\"",
       "hashing task panicked\n\nCaused by:\n    task panicked with message \"argon2 exploded\""},
      {"address parse error",
       [] { return ErrorChain::with_context(AddrParseError{}, "bad homebase address: host:443"); },
       "bad homebase address: host:443", "bad homebase address: host:443: invalid socket address syntax",
       "bad homebase address: host:443\n\nCaused by:\n    invalid socket address syntax"},
      {"prefix over a chain keeps its whole text",
       [] {
         // prefixed() flattens the inner chain into text and makes one element of it: "homebase
         // connection lost: " plus "relay pairing: relay error: wrong ack". With nothing below
         // that element, plain() equals chain() and debug() has no "Caused by:" part.
         return ErrorChain::prefixed("homebase connection lost: ",
                                     ErrorChain::with_context(fake::RelayError::WrongAck, "relay pairing"));
       },
       "homebase connection lost: relay pairing: relay error: wrong ack",
       "homebase connection lost: relay pairing: relay error: wrong ack",
       "homebase connection lost: relay pairing: relay error: wrong ack"},
  };
  // The checks are EXPECT, so one wrong rendering does not hide the other two or the rows after
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorChain e = c.build();
    EXPECT_EQ(e.plain(), c.plain);
    EXPECT_EQ(e.chain(), c.chain);
    EXPECT_EQ(e.debug(), c.debug);
  }
}

// Adding contexts must not turn a typed root into text, because callers can branch on its type.
TEST(ErrorChain, TypedRootStaysWholeUnderContexts) {
  auto e = ErrorChain::with_context(fake::RelayError::WrongAck, "relay pairing").context("accept session");
  ASSERT_TRUE(e.root_is<fake::RelayError>());
  EXPECT_EQ(*e.root_as<fake::RelayError>(), fake::RelayError::WrongAck);
  // Asking for a type the root does not have gives a null pointer, so root_as() doubles as a type
  // test.
  EXPECT_EQ(e.root_as<fake::TransportError>(), nullptr);
  EXPECT_EQ(e.root_message(), nullptr);
  EXPECT_EQ(e.root_debug(), "WrongAck");
  // Contexts are listed outermost first and leave out the root. elements() includes it, hence two
  // contexts and three elements.
  EXPECT_EQ(e.contexts(), (std::vector<std::string>{"accept session", "relay pairing"}));
  EXPECT_EQ(e.elements().size(), 3u);

  auto m = ErrorChain::msg("relay addr not utf-8");
  ASSERT_NE(m.root_message(), nullptr);
  EXPECT_EQ(*m.root_message(), "relay addr not utf-8");
  // A message root is reached through root_message() only; it does not count as a typed
  // std::string root.
  EXPECT_FALSE(m.root_is<std::string>());

  // A std::error_code converts implicitly, and the root it produces is an IoError. Comparing its
  // code with std::errc tests the portable condition, not a raw platform number.
  ErrorChain io = std::make_error_code(std::errc::permission_denied);
  ASSERT_TRUE(io.root_is<IoError>());
  EXPECT_EQ(io.root_as<IoError>()->code, std::errc::permission_denied);
}

TEST(ErrorChain, StackCaptureOnlyWhenSwitchedOn) {
  // Set explicitly, so the exact comparison below does not depend on what ran earlier in the
  // process.
  ErrorChain::set_stack_capture(false);
  auto off = ErrorChain::msg("x").context("y");
  EXPECT_EQ(off.debug(), "y\n\nCaused by:\n    x");
  ErrorChain::set_stack_capture(true);
  auto on = ErrorChain::msg("x").context("y");
  // Switched off before on.debug() is called, yet the backtrace is still expected: the stack is
  // taken while the chain is built, not when it is printed. Resetting here also keeps other tests'
  // exact debug() strings valid.
  ErrorChain::set_stack_capture(false);
  EXPECT_EQ(on.plain(), "y");
  EXPECT_EQ(on.chain(), "y: x");
  // rfind(text, 0) == 0 means "starts with". The frames after the heading vary by build, so only
  // the fixed part is compared.
  EXPECT_EQ(on.debug().rfind("y\n\nCaused by:\n    x\n\nStack backtrace:\n", 0), 0u);
}

// Fails with a plain typed error instead of an ErrorChain, so the caller below has to convert it.
tl::expected<int, fake::TransportError> parse_number(bool ok) {
  if (ok) return 5;
  return tl::make_unexpected(fake::TransportError{"bad"});
}

// On success n is 5 and the result 10. On failure the macro returns early with "read number"
// placed over the TransportError.
Result<int> doubled(bool ok) {
  QK_TRY_ASSIGN(n, with_context(parse_number(ok), "read number"));
  return n * 2;
}

// Passes an error from a Result<int> on through a Result<void>, which shows that QK_TRY does not
// need matching value types.
Result<void> step(bool ok) {
  QK_TRY(doubled(ok));
  return {};
}

TEST(ErrorChain, ExpectedHelpers) {
  EXPECT_EQ(doubled(true).value(), 10);
  auto bad = step(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "read number: certificate verification: bad");

  Result<int> r = fail(fake::RelayError::NoAck, "relay pairing");
  EXPECT_EQ(r.error().plain(), "relay pairing");
  // The result already holds a chain, so "accept" becomes a new outermost context and the
  // RelayError stays at the bottom.
  Result<int> r2 = with_context(std::move(r), "accept");
  EXPECT_EQ(r2.error().chain(), "accept: relay pairing: relay error: no acknowledgement after 5 hellos");

  Result<void> f = fail_fmt("creating settings directory {}", "/cfg/Quelmark");
  EXPECT_EQ(f.error().plain(), "creating settings directory /cfg/Quelmark");
}

TEST(ErrorChain, OtherErrorTypesDisplayAndDebug) {
  // These strings contain the platform's errno values and system messages: ENOSPC is 28 and ENOENT
  // is 2.
  EXPECT_EQ(to_string(os_error(ENOSPC)), "No space left on device (os error 28)");
  EXPECT_EQ(to_debug_string(os_error(ENOENT)),
            "Os(code: 2, category: \"system\", message: \"No such file or directory\")");
  EXPECT_EQ(to_string(JsonError{"[json.exception.parse_error.101] parse error"}),
            "[json.exception.parse_error.101] parse error");
  // The Ip kind has its own wording; a default AddrParseError reads "invalid socket address
  // syntax" in the table above.
  EXPECT_EQ(to_string(AddrParseError{AddrParseError::Kind::Ip}), "invalid IP address syntax");
  EXPECT_EQ(to_debug_string(qk_runtime::TaskFailure{"x"}), "Panic(\"x\")");
}

TEST(ErrorChain, LogFieldCarriesTheChainRendering) {
  // The capture must exist before the warning is logged, or there would be no record to find.
  qk_runtime::log::ScopedCapture cap;
  auto e = ErrorChain::with_context(fake::RelayError::NoAck, "relay pairing");
  qk_runtime::log::warn("qk_client_core", "video session error", {{"error", e}});
  auto rec = cap->find("video session error");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->field("error"), "relay pairing: relay error: no acknowledgement after 5 hellos");
}

}  // namespace
}  // namespace qk_client_core
