// A scripted homebase request exchange for the account operations: answers
// requests in order from a queue (an answer, a failure, or silence) and keeps a
// copy of every request it was given.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include <qk_runtime/select.h>

#include "qk_client_core/account/account.h"

namespace qk_client_core::testing {

class FakeAccountRpc {
 public:
  struct Failure {};
  struct Silence {};
  using Reply = std::variant<qk_proto::HomebaseMessage, Failure, Silence>;

  void answer(qk_proto::HomebaseMessage m) { push(Reply(std::move(m))); }
  void fail() { push(Failure{}); }
  void stay_silent() { push(Silence{}); }

  AccountRpcFn entry() {
    return
        [self = this](HomebaseConnectionHandle,
                      const qk_proto::HomebaseMessage& request) -> asio::awaitable<Result<qk_proto::HomebaseMessage>> {
          Reply reply = Failure{};
          {
            std::lock_guard lock(self->m_);
            self->requests_.push_back(request);
            if (!self->replies_.empty()) {
              reply = std::move(self->replies_.front());
              self->replies_.pop_front();
            }
          }
          if (std::holds_alternative<Silence>(reply)) {
            co_await self->release_.wait();
            co_return fail_msg("send rpc: connection closed");
          }
          if (auto* m = std::get_if<qk_proto::HomebaseMessage>(&reply)) co_return std::move(*m);
          co_return fail_msg("send rpc: stream reset");
        };
  }

  std::vector<qk_proto::HomebaseMessage> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(m_);
    return requests_.size();
  }
  // Lets every silent exchange finish (with a failure nobody waits for any more).
  void release() { release_.set(); }

 private:
  void push(Reply r) {
    std::lock_guard lock(m_);
    replies_.push_back(std::move(r));
  }
  mutable std::mutex m_;
  std::deque<Reply> replies_;
  std::vector<qk_proto::HomebaseMessage> requests_;
  qk_runtime::Event release_;
};

}  // namespace qk_client_core::testing
