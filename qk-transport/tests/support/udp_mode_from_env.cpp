// Lets a run of the test binary choose how every endpoint's socket sends and receives:
// QK_TEST_UDP_MODE names the mode ("segmented", "batched" or "single"). Unset, each socket
// uses the best its kernel supports.

#include "quic/udp_io.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

const bool udp_mode_applied = [] {
  using qk_transport::quic::detail::UdpSendMode;
  const char* value = std::getenv("QK_TEST_UDP_MODE");
  if (value == nullptr || *value == '\0') return false;
  const std::string_view mode(value);
  for (UdpSendMode m : {UdpSendMode::Segmented, UdpSendMode::Batched, UdpSendMode::Single}) {
    if (mode == qk_transport::quic::detail::to_string(m)) {
      qk_transport::quic::detail::force_udp_mode(m);
      return true;
    }
  }
  std::fprintf(stderr, "QK_TEST_UDP_MODE=%s is not a mode (segmented, batched, single)\n", value);
  std::abort();
}();

}  // namespace
