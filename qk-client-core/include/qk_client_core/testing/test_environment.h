// The client core's environment for tests: fakes for the host thread, the viewer
// sessions and the homebase request exchange, a manual clock, and recorders for the
// enrolment, the identity check and the settings writer. A test adjusts `entry` before
// handing it to the service.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <qk_runtime/clock.h>

#include "qk_client_core/environment.h"
#include "qk_client_core/testing/fake_account_rpc.h"
#include "qk_client_core/testing/fake_host.h"
#include "qk_client_core/testing/fake_viewer.h"

namespace qk_client_core::testing {

class TestEnvironment {
 public:
  explicit TestEnvironment(bool link_up = true) : host(link_up), clock(std::make_shared<qk_runtime::ManualClock>()) {
    entry.enroll_device = [this](EnrollArgs) -> asio::awaitable<Result<void>> {
      ++enroll_calls;
      co_return Result<void>{};
    };
    entry.load_device_identity = [this](const std::filesystem::path&) -> Result<void> {
      ++load_calls;
      return {};
    };
    entry.host_thread_main = host.entry();
    entry.start_viewer = viewer.entry();
    entry.account_rpc = rpc.entry();
    entry.clock = clock;
    entry.save_settings = [this](SettingsUpdate u) -> Result<void> {
      std::lock_guard lock(m);
      saved.push_back(std::move(u));
      if (save_fails) return fail_msg("writing settings.json");
      return {};
    };
  }
  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

  FakeHost host;
  FakeViewer viewer;
  FakeAccountRpc rpc;
  std::shared_ptr<qk_runtime::ManualClock> clock;
  ClientEnvironment entry;

  std::mutex m;
  std::vector<SettingsUpdate> saved;
  std::atomic<bool> save_fails{false};
  std::atomic<int> enroll_calls{0};
  std::atomic<int> load_calls{0};
};

}  // namespace qk_client_core::testing
