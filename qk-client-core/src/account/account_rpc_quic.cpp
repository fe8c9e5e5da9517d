/*
 * Adapts the homebase connection's exchange call to the AccountRpcFn shape, binding the clock, the
 * time limit and the label once for the requests that go through it.
 */
#include <utility>

#include "qk_client_core/account/account.h"

namespace qk_client_core {

namespace {

asio::awaitable<Result<qk_proto::HomebaseMessage>> account_exchange(std::shared_ptr<qk_runtime::Clock> clock,
                                                                    HomebaseConnectionHandle handle,
                                                                    qk_proto::HomebaseMessage request) {
  co_return co_await handle.exchange(std::move(request), std::move(clock), ACCOUNT_RPC_LIMIT, "account request");
}

}  // namespace

AccountRpcFn quic_account_rpc(std::shared_ptr<qk_runtime::Clock> clock) {
  // This lambda is no coroutine: it hands account_exchange its own values, so the returned
  // awaitable refers neither to the closure nor to the caller's request.
  return [clock = std::move(clock)](HomebaseConnectionHandle handle, const qk_proto::HomebaseMessage& request) {
    // The copy's password, code and token fields wipe themselves when it goes.
    qk_proto::HomebaseMessage copy = request;
    return account_exchange(clock, std::move(handle), std::move(copy));
  };
}

}  // namespace qk_client_core
