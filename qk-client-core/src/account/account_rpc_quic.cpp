#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <qk_transport/rpc.h>

#include "qk_client_core/account/account.h"

namespace qk_client_core {

AccountRpcFn quic_account_rpc() {
  return [](HomebaseConnectionHandle handle,
            const qk_proto::HomebaseMessage& request) -> asio::awaitable<Outcome<qk_proto::HomebaseMessage>> {
    if (!handle.connection.valid() || !handle.executor) co_return fail_msg("no homebase connection");
    qk_proto::HomebaseMessage copy = request;
    auto exchange = qk_transport::send_rpc(handle.connection, std::move(copy));
    auto reply = co_await asio::co_spawn(handle.executor, std::move(exchange), asio::use_awaitable);
    if (!reply) co_return fail(std::move(reply.error()));
    co_return std::move(*reply);
  };
}

}  // namespace qk_client_core
