#include "qk_client_core/homebase/homebase_connection_slot.h"

#include <random>

#include <qk_runtime/channel.h>
#include <qk_runtime/select.h>
#include <qk_transport/rpc.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

namespace qk_client_core {

using qk_proto::HomebaseMessage;
using qk_transport::quic::Connection;

struct HomebaseConnectionHandle::Shared {
  asio::any_io_executor executor;
  std::mutex m;
  std::optional<Connection> connection;  // copied and dropped only on the executor's thread

  Shared(Connection c, asio::any_io_executor ex) : executor(std::move(ex)), connection(std::move(c)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    // Never given up by its owner (whose runtime is then still running): the
    // last copy went on some thread, the connection goes on its own.
    if (connection) asio::post(executor, [gone = std::move(*connection)]() mutable { gone = Connection(); });
  }
};

namespace {

using Reply = Result<HomebaseMessage>;

// On the connection's thread: the exchange under its limit, its result sent back.
asio::awaitable<void> run_exchange(Connection connection, HomebaseMessage request,
                                   std::shared_ptr<qk_runtime::Clock> clock, std::chrono::nanoseconds limit,
                                   std::string_view context, qk_runtime::Sender<Reply> done) {
  auto reply =
      co_await qk_transport::send_rpc_within(std::move(connection), std::move(request), *clock, limit, context);
  Reply out = reply ? Reply(std::move(*reply)) : Reply(ErrorChain(std::move(reply.error())));
  (void)done.try_send(std::move(out));
}

}  // namespace

HomebaseConnectionHandle::HomebaseConnectionHandle(Connection connection, asio::any_io_executor executor)
    : shared_(std::make_shared<Shared>(std::move(connection), std::move(executor))) {}

bool HomebaseConnectionHandle::usable() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->m);
  return shared_->connection.has_value();
}

void HomebaseConnectionHandle::release_connection() const {
  if (!shared_) return;
  std::optional<Connection> gone;
  {
    std::lock_guard lock(shared_->m);
    gone.swap(shared_->connection);
  }
}

asio::awaitable<Result<HomebaseMessage>> HomebaseConnectionHandle::exchange(HomebaseMessage request,
                                                                            std::shared_ptr<qk_runtime::Clock> clock,
                                                                            std::chrono::nanoseconds limit,
                                                                            std::string_view context) const {
  std::shared_ptr<Shared> shared = shared_;
  if (!shared) co_return fail_msg("no homebase connection");
  auto channel = qk_runtime::bounded_channel<Reply>(1);
  qk_runtime::Sender<Reply> tx = std::move(channel.first);
  qk_runtime::Receiver<Reply> rx = std::move(channel.second);
  // The connection's thread ends the exchange at `limit` and answers; this
  // wait allows a little more, for a runtime that stopped running first.
  const auto deadline = qk_runtime::after(*clock, limit + std::chrono::seconds(1));
  {
    // Posted under the lock: the owner gives the connection up under it before
    // its runtime ends, so the executor is alive while this posts.
    std::lock_guard lock(shared->m);
    if (!shared->connection) co_return fail_msg("no homebase connection");
    asio::post(shared->executor,
               [shared, clock, limit, context, request = std::move(request), done = std::move(tx)]() mutable {
                 std::optional<Connection> connection;
                 {
                   std::lock_guard held(shared->m);
                   connection = shared->connection;
                 }
                 if (!connection) {
                   (void)done.try_send(Reply(ErrorChain::msg("no homebase connection")));
                   return;
                 }
                 asio::co_spawn(shared->executor,
                                run_exchange(std::move(*connection), std::move(request), std::move(clock), limit,
                                             context, std::move(done)),
                                asio::detached);
               });
  }
  std::minstd_rand rng(0x5eed);
  auto got = co_await qk_runtime::select(rng, rx, deadline);
  if (got.index() == 1) co_return fail_msg(std::string(context) + ": timed out");
  std::optional<Reply> reply = std::move(std::get<0>(got));
  if (!reply) co_return fail_msg("homebase connection lost");
  co_return std::move(*reply);
}

}  // namespace qk_client_core
