/*
 * Fills a ClientEnvironment with the real entry points for enrolment, identity loading, the host
 * thread, the viewer and account requests, so that the code using it reaches them through its
 * fields.
 */
#include "qk_client_core/environment.h"

#include <utility>

#include "host/link/run_host.h"
#include "qk_client_core/account/account.h"
#include "qk_client_core/enroll/enroll.h"
#include "qk_client_core/viewer/viewer_environment.h"
#include "qk_client_core/viewer/viewer_thread.h"
#include "viewer/viewer_session.h"

namespace qk_client_core {

ClientEnvironment production_environment() {
  ClientEnvironment entry;
  entry.enroll_device = enroll_device_entry_point();
  entry.load_device_identity = load_identity_entry_point();
  entry.host_thread_main = [](HostThreadArgs args) { host_thread_main(std::move(args)); };
  viewer::ViewerSessionOptions viewer_options;
  // Must be set before the options are moved into the session body on the next line.
  viewer_options.env = viewer::production_viewer_environment();
  entry.start_viewer = make_start_viewer(viewer::viewer_session_body(std::move(viewer_options)));
  entry.account_rpc = quic_account_rpc();
  return entry;
}

}  // namespace qk_client_core
