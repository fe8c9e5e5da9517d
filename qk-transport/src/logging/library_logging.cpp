/*
 * Routes the messages of GnuTLS and ngtcp2 into the program's log, each under its own target.
 * install_library_logging() registers the GnuTLS callbacks and sets its verbosity from the log's
 * current levels, while ngtcp2_log_printf() returns the callback that a new connection puts into
 * its settings.
 */
#include "qk_transport/library_logging.h"

#include <cstdarg>
#include <cstdio>
#include <string_view>

#include <gnutls/gnutls.h>

#include <qk_runtime/log.h>

namespace qk_transport {
namespace {

using qk_runtime::log::Level;

constexpr std::string_view GNUTLS_TARGET = "gnutls";
constexpr std::string_view NGTCP2_TARGET = "ngtcp2";

// The libraries end their lines with a line break; the log adds its own.
std::string_view trimmed(const char* text) {
  // A string_view must not be built from a null pointer. The result points into the caller's text,
  // so it has to be used before that text goes.
  std::string_view v = text != nullptr ? std::string_view(text) : std::string_view();
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

Level gnutls_level(int level) {
  if (level <= 1) return Level::Info;
  if (level <= 3) return Level::Debug;
  return Level::Trace;
}

void gnutls_log(int level, const char* text) {
  const Level l = gnutls_level(level);
  if (qk_runtime::log::enabled(l, GNUTLS_TARGET)) qk_runtime::log::emit(l, GNUTLS_TARGET, trimmed(text));
}

void gnutls_audit(gnutls_session_t, const char* text) {
  qk_runtime::log::emit(Level::Warn, GNUTLS_TARGET, trimmed(text));
}

void ngtcp2_log(void* /*user_data*/, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // Negative means formatting failed and the buffer can't be relied on; a line too long for it is
  // merely cut at 511 characters.
  if (n < 0) return;
  qk_runtime::log::emit(Level::Debug, NGTCP2_TARGET, trimmed(line));
}

}  // namespace

void install_library_logging() {
  gnutls_global_set_log_function(gnutls_log);
  gnutls_global_set_audit_log_function(gnutls_audit);
  // GnuTLS formats nothing above the level it is given.
  int level = 0;
  // Ascending, so the most verbose enabled level wins; 1 and 3 are the upper bounds gnutls_level()
  // maps to Info and Debug.
  if (qk_runtime::log::enabled(Level::Info, GNUTLS_TARGET)) level = 1;
  if (qk_runtime::log::enabled(Level::Debug, GNUTLS_TARGET)) level = 3;
  if (qk_runtime::log::enabled(Level::Trace, GNUTLS_TARGET)) level = 9;
  gnutls_global_set_log_level(level);
}

Ngtcp2Printf ngtcp2_log_printf() {
  return qk_runtime::log::enabled(Level::Debug, NGTCP2_TARGET) ? &ngtcp2_log : nullptr;
}

}  // namespace qk_transport
