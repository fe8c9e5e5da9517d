// The host environment of tests: the injector records what a session injects
// into `injected`, the clock is the test's, and the clipboard is the one given
// (none by default, so no session syncs the desktop's). The capture thread
// still runs; HostVideoOptions::force_synthetic has it draw pictures instead of
// grabbing the screen, and `capture` takes scripted sources and encoders.
#pragma once

#include <memory>

#include <qk_capture/testing/recording_injector.h>
#include <qk_runtime/clock.h>

#include "qk_client_core/clipboard/clipboard_backend.h"
#include "qk_client_core/host/host_environment.h"

namespace qk_client_core::testing {

inline host::HostEnvironment fake_host_environment(
    std::shared_ptr<qk_capture::testing::RecordingInjector::Log> injected,
    std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock(),
    std::shared_ptr<clipboard::ClipboardBackend> clipboard = nullptr) {
  host::HostEnvironment env;
  env.clock = std::move(clock);
  env.make_injector = [injected = std::move(injected)] {
    return std::make_unique<qk_capture::testing::RecordingInjector>(injected);
  };
  env.clipboard = std::move(clipboard);
  return env;
}

}  // namespace qk_client_core::testing
