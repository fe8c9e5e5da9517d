#include "qk_client_core/environment.h"

#include <utility>

#include "qk_client_core/account/account.h"
#include "qk_client_core/host/homebase_link.h"
#include "qk_client_core/identity/enroll.h"
#include "qk_client_core/transfer/session_transfers.h"
#include "qk_client_core/viewer/viewer_session.h"
#include "qk_client_core/viewer/viewer_thread.h"

namespace qk_client_core {

ClientEnvironment production_environment() {
  ClientEnvironment entry;
  entry.enroll_device = enroll_device_entry_point();
  entry.load_device_identity = load_identity_entry_point();
  entry.host_thread_main = [](HostThreadArgs args) { host_thread_main(std::move(args)); };
  viewer::ViewerSessionOptions viewer_options;
  viewer_options.transfers = transfer::viewer_transfer_tasks(clipboard::desktop_clipboard());
  entry.start_viewer =
      make_start_viewer(ViewerThreadOptions{.run_session = viewer::viewer_session_body(std::move(viewer_options))});
  entry.account_rpc = quic_account_rpc();
  return entry;
}

}  // namespace qk_client_core
