/*
 * Writes the log records for peer certificate checks, all under one target so that a single filter
 * selects them, with the variable parts passed as fields.
 */
#include "verify/verify_log.h"

#include <qk_runtime/log.h>

namespace qk_transport::detail {

namespace {
constexpr std::string_view TARGET = "qk_transport::verify";
}

void log_chain_rejected(const std::string& error) { QK_LOG_DEBUG(TARGET, "peer chain rejected", {{"error", error}}); }

void log_wrong_reri(std::uint64_t got, std::uint64_t expected) {
  QK_LOG_WARN(TARGET, "peer presented a valid certificate for the WRONG reri id",
              {{"got", got}, {"expected", expected}});
}

}  // namespace qk_transport::detail
