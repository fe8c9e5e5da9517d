#include "host/streaming/streaming_commands.h"

#include "host/host_commands.h"

namespace qk_client_core::host::detail {

asio::awaitable<bool> apply_streaming_settings(const HostVideoArgs& args, HostCommand& command) {
  HostCommandTarget target{args.shared, args.events, args.data_dir};
  switch (co_await apply_host_command(command, target)) {
    case HostCommandRest::Applied:
      co_return true;
    case HostCommandRest::RequestNewPin:
      // The PIN rotates once the session is over, in the host loop.
      if (args.shared.pin_refresh_requested) args.shared.pin_refresh_requested->store(true);
      co_return true;
    default:
      co_return false;
  }
}

}  // namespace qk_client_core::host::detail
