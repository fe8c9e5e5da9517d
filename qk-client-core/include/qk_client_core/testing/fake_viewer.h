// A stand-in for start_viewer: records every request, hands the service a
// handle whose channels the test reads, and lets the test end the session or
// report the host it connected to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "qk_client_core/viewer/viewer_thread.h"

namespace qk_client_core::testing {

struct FakeViewerSession {
  ViewerSessionArgs request;
  SessionCommandReceiver commands;
  InputReceiver input;

  // What the viewer thread does at its very end.
  void end() {
    (void)request.session_ended.try_send(SessionEndedNotice{});
    request.session_ended.reset();
  }
  void connected_to(std::uint64_t host_reri_id) {
    (void)request.peer_connected.try_send(qk_proto::ReriId{host_reri_id});
  }
  std::optional<SessionCommand> next_command(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return commands.recv_blocking_for(timeout);
  }
  std::optional<qk_proto::InputEvent> next_input(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return input.recv_blocking_for(timeout);
  }
  bool channels_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto r = commands.recv_timeout(timeout);
    return !r && r.error() == qk_runtime::RecvTimeoutError::Closed;
  }
};

class FakeViewer {
 public:
  StartViewerFn entry() {
    return [self = this](ViewerSessionArgs request, const ThreadSpawner&,
                         const RuntimeFactory&) -> tl::expected<ViewerSessionHandle, std::error_code> {
      std::lock_guard lock(self->m_);
      if (self->fail_next_) {
        self->fail_next_.reset();
        return tl::make_unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      auto [cmd_tx, cmd_rx] = session_command_channel();
      auto [in_tx, in_rx] = input_channel();
      self->sessions_.push_back(std::make_shared<FakeViewerSession>(
          FakeViewerSession{std::move(request), std::move(cmd_rx), std::move(in_rx)}));
      self->cv_.notify_all();
      return ViewerSessionHandle{std::move(cmd_tx), std::move(in_tx)};
    };
  }

  // The next start fails as an OS refusing a thread would.
  void fail_next_start() {
    std::lock_guard lock(m_);
    fail_next_ = true;
  }

  // The n-th session started (0-based), waiting for it.
  std::shared_ptr<FakeViewerSession> session(std::size_t n = 0,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, timeout, [&] { return sessions_.size() > n; })) return nullptr;
    return sessions_[n];
  }
  std::size_t started() const {
    std::lock_guard lock(m_);
    return sessions_.size();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeViewerSession>> sessions_;
  std::optional<bool> fail_next_;
};

}  // namespace qk_client_core::testing
