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
  explicit FakeHost(bool link_up = false) : link_up_(link_up) {}

  HostThreadMainFn entry() {
    return [self = this](HostThreadArgs args) {
      if (self->link_up_) args.homebase_slot->set(HomebaseConnectionHandle{});
      std::lock_guard lock(self->m_);
      self->args_.emplace(std::move(args));
      ++self->starts_;
      self->cv_.notify_all();
    };
  }

  bool wait_started(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return args_.has_value(); });
  }
  int starts() const {
    std::lock_guard lock(m_);
    return starts_;
  }

  // The next host command, or nullopt on timeout or once the channel closed.
  std::optional<HostCommand> next_command(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!wait_started(timeout)) return std::nullopt;
    return args_->commands.recv_blocking_for(timeout);
  }
  // True when no host command is queued right now.
  bool no_command_queued() {
    std::lock_guard lock(m_);
    return !args_ || args_->commands.size() == 0;
  }
  // True once the service has let its host command sender go.
  bool commands_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!wait_started(timeout)) return false;
    auto r = args_->commands.recv_timeout(timeout);
    return !r && r.error() == qk_runtime::RecvTimeoutError::Closed;
  }
  std::optional<ConsentDecision> next_consent(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    if (!wait_started(timeout)) return std::nullopt;
    return args_->consent.recv_blocking_for(timeout);
  }
  HostThreadArgs& args() { return *args_; }

 private:
  bool link_up_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<HostThreadArgs> args_;
  int starts_ = 0;
};

}  // namespace qk_client_core::testing
