// A stand-in for the host thread: takes what the client service moves into
// "qk-host" and keeps it, so a test can read the host commands and consent
// answers the service sends, and put a homebase connection in the slot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "qk_client_core/host/host_entry.h"

namespace qk_client_core::testing {

class FakeHost {
 public:
  // When set, the body puts a (dummy) connection in the slot as a live
  // homebase link would.
  explicit FakeHost(bool link_up = false) : s_(std::make_shared<State>()) { s_->link_up = link_up; }

  // The service does not wait for its host thread, so the entry may run after
  // the test and this object are gone: it holds the state it writes.
  HostThreadMainFn entry() {
    return [s = s_](HostThreadArgs args) {
      if (s->link_up) args.homebase_slot->set(HomebaseConnectionHandle{});
      std::lock_guard lock(s->m);
      s->args.emplace(std::move(args));
      ++s->starts;
      s->cv.notify_all();
    };
  }

  bool wait_started(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(s_->m);
    return s_->cv.wait_for(lock, timeout, [&] { return s_->args.has_value(); });
  }
  int starts() const {
    std::lock_guard lock(s_->m);
    return s_->starts;
  }

  // The next host command, or nullopt on timeout or once the channel closed.
  std::optional<HostCommand> next_command(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!wait_started(timeout)) return std::nullopt;
    return s_->args->commands.recv_blocking_for(timeout);
  }
  // True when no host command is queued right now.
  bool no_command_queued() {
    std::lock_guard lock(s_->m);
    return !s_->args || s_->args->commands.size() == 0;
  }
  // True once the service has let its host command sender go.
  bool commands_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!wait_started(timeout)) return false;
    auto r = s_->args->commands.recv_timeout(timeout);
    return !r && r.error() == qk_runtime::RecvTimeoutError::Closed;
  }
  std::optional<ConsentDecision> next_consent(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!wait_started(timeout)) return std::nullopt;
    return s_->args->consent.recv_blocking_for(timeout);
  }
  HostThreadArgs& args() { return *s_->args; }

 private:
  struct State {
    bool link_up = false;
    mutable std::mutex m;
    std::condition_variable cv;
    std::optional<HostThreadArgs> args;
    int starts = 0;
  };
  std::shared_ptr<State> s_;
};

}  // namespace qk_client_core::testing
