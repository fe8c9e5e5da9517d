#include "qk_client_core/host/session_beacon.h"

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <qk_runtime/log.h>
#include <qk_runtime/select.h>
#include <qk_transport/rpc.h>
#include <asio/this_coro.hpp>

#include "host/session_task.h"

namespace qk_client_core::host {

namespace {

using qk_proto::HomebaseMessage;
using qk_transport::quic::BiStream;
using qk_transport::quic::StreamError;

constexpr std::string_view LOG_TARGET = "qk_client_core::host::video";

using Accepted = tl::expected<BiStream, StreamError>;

// One pending accept of a pushed stream, raced with the ticker turn after
// turn. It is cancelled when the beacon ends, so no stream pushed after the
// session is taken by an accept nobody serves.
class PendingAccept {
 public:
  PendingAccept(const asio::any_io_executor& ex, qk_transport::quic::Connection homebase)
      : accept_(ex, accept(std::move(homebase))) {}
  PendingAccept(const PendingAccept&) = delete;
  PendingAccept& operator=(const PendingAccept&) = delete;
  ~PendingAccept() { accept_.abort(); }
  qk_runtime::Future<Accepted>& future() { return accept_.future(); }

 private:
  // An accept that ends by cancellation or an exception gives a closed stream.
  static asio::awaitable<Accepted> accept(qk_transport::quic::Connection homebase) {
    try {
      co_return co_await homebase.accept_bi();
    } catch (...) {
      co_return Accepted(tl::unexpect, StreamError::closed());
    }
  }
  qk_runtime::AbortableFuture<Accepted> accept_;
};

HomebaseMessage rejected_unavailable() { return HomebaseMessage::Rejected{qk_proto::RejectReason::Unavailable}; }

// Answers one pushed request; true when it ordered this session's end.
// The read and the answer each get RPC_LIMIT; a silent homebase cannot hold the beacon.
asio::awaitable<bool> answer_push(BiStream stream, const qk_proto::SessionId& session_id, qk_runtime::Clock& clock) {
  auto bytes = co_await qk_transport::read_rpc_message_within(std::move(stream.recv), clock, qk_transport::RPC_LIMIT,
                                                              "pushed request");
  if (!bytes) co_return false;  // dropped without an answer
  auto decoded = qk_proto::decode_homebase_message(*bytes);
  if (decoded) {
    if (const auto* end = decoded->get_if<HomebaseMessage::TerminateSession>(); end && end->session_id == session_id) {
      HomebaseMessage ack = HomebaseMessage::Ack{};
      co_await qk_transport::host_rpc_within(std::move(stream.send), std::move(ack), clock, qk_transport::RPC_LIMIT);
      co_return true;
    }
  }
  HomebaseMessage refused = rejected_unavailable();
  co_await qk_transport::host_rpc_within(std::move(stream.send), std::move(refused), clock, qk_transport::RPC_LIMIT);
  co_return false;
}

}  // namespace

asio::awaitable<void> run_session_beacon(qk_transport::quic::Connection homebase,
                                         std::shared_ptr<std::atomic<bool>> session_stop, HeartbeatData heartbeat,
                                         qk_runtime::Clock& clock, std::chrono::nanoseconds period) {
  const auto ex = co_await asio::this_coro::executor;
  std::minstd_rand rng{std::random_device{}()};
  qk_runtime::Ticker ticker(clock, period, qk_runtime::Ticker::First::Immediately);
  std::optional<PendingAccept> pending;
  for (;;) {
    if (session_stop->load()) co_return;
    if (!pending) pending.emplace(ex, homebase);
    auto fired = co_await qk_runtime::select(rng, pending->future(), ticker);
    if (fired.index() == 1) {
      HomebaseMessage beat =
          HomebaseMessage::SessionHeartbeat{heartbeat.session_id, heartbeat.viewer_reri_id, heartbeat.host_reri_id,
                                            heartbeat.started_at, heartbeat.transport};
      auto reply = co_await qk_transport::send_rpc_within(homebase, std::move(beat), clock, qk_transport::RPC_LIMIT,
                                                          "SessionHeartbeat");
      if (!reply) {
        QK_LOG_DEBUG(LOG_TARGET, "session heartbeat failed; stopping beacon",
                     {{"error", qk_runtime::log::Display{qk_transport::to_string(reply.error())}}});
        co_return;
      }
      continue;  // whatever the homebase answered
    }
    Accepted accepted = std::move(std::get<0>(fired));
    pending.reset();
    if (!accepted) {
      QK_LOG_DEBUG(LOG_TARGET, "homebase link lost; stopping beacon",
                   {{"error", qk_runtime::log::Display{qk_transport::quic::to_string(accepted.error())}}});
      co_return;
    }
    if (co_await answer_push(std::move(*accepted), heartbeat.session_id, clock)) {
      QK_LOG_INFO(LOG_TARGET, "admin ordered this session ended");
      session_stop->store(true);
      co_return;
    }
  }
}

}  // namespace qk_client_core::host
