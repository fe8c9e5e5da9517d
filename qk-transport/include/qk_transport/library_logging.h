// The QUIC and TLS libraries' own diagnostics, into the process log.
//
//   qk_runtime::log::init_process_logging();
//   qk_transport::install_library_logging();   // once, before the first connection
//
// GnuTLS writes under the target "gnutls" (its level 1 as INFO, 2 and 3 as DEBUG, above as
// TRACE; its audit messages as WARN), ngtcp2 under "ngtcp2" at DEBUG. Each library is asked
// only for what the log filter lets through, so nothing is formatted for nothing.
#pragma once

namespace qk_transport {

void install_library_logging();

// The printf-style logger that ngtcp2 connections are given, or none when the log filter
// drops the target's DEBUG lines.
using Ngtcp2Printf = void (*)(void* user_data, const char* format, ...);
Ngtcp2Printf ngtcp2_log_printf();

}  // namespace qk_transport
