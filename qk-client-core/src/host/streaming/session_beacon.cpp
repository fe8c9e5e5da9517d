#include "host/streaming/session_beacon.h"

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <qk_runtime/log.h>
#include <qk_runtime/select.h>
#include <qk_transport/rpc.h>
#include <asio/this_coro.hpp>

#include "host/streaming/session_task.h"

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

enum class Pushed { Other, Terminated, ViewerReturned };

// Answers one pushed request: the homebase ending this session, the session's
// own viewer announcing a new session (it has given this connection up, so
// the announcement is kept for the host loop), or anything else, refused.
// The read and the answer each get RPC_LIMIT; a silent homebase cannot hold the beacon.
asio::awaitable<Pushed> answer_push(BiStream stream, const HeartbeatData& heartbeat, const SessionLoss& loss,
                                    qk_runtime::Clock& clock) {
  auto bytes = co_await qk_transport::read_rpc_message_within(std::move(stream.recv), clock, qk_transport::RPC_LIMIT,
                                                              "pushed request");
  if (!bytes) co_return Pushed::Other;  // dropped without an answer
  auto decoded = qk_proto::decode_homebase_message(*bytes);
  Pushed what = Pushed::Other;
  if (decoded) {
    if (const auto* end = decoded->get_if<HomebaseMessage::TerminateSession>();
        end && end->session_id == heartbeat.session_id) {
      what = Pushed::Terminated;
    } else if (const auto* connect = decoded->get_if<HomebaseMessage::IncomingConnect>();
               connect && loss.returning && connect->peer_reri_id == heartbeat.viewer_reri_id &&
               connect->session_id != heartbeat.session_id) {
      loss.returning->set(
          ReturningViewer{connect->session_id, connect->peer_reri_id, std::string(connect->peer_name.text())});
      what = Pushed::ViewerReturned;
    }
  }
  HomebaseMessage answer = what == Pushed::Other ? rejected_unavailable() : HomebaseMessage(HomebaseMessage::Ack{});
  co_await qk_transport::host_rpc_within(std::move(stream.send), std::move(answer), clock, qk_transport::RPC_LIMIT);
  co_return what;
}

}  // namespace

asio::awaitable<void> run_session_beacon(qk_transport::quic::Connection homebase,
                                         std::shared_ptr<std::atomic<bool>> session_stop, HeartbeatData heartbeat,
                                         qk_runtime::Clock& clock, std::chrono::nanoseconds period, SessionLoss loss) {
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
    switch (co_await answer_push(std::move(*accepted), heartbeat, loss, clock)) {
      case Pushed::Terminated:
        QK_LOG_INFO(LOG_TARGET, "admin ordered this session ended");
        session_stop->store(true);
        co_return;
      case Pushed::ViewerReturned:
        QK_LOG_INFO(LOG_TARGET, "viewer reconnects; ending its lost session");
        if (loss.lost) loss.lost->store(true);
        session_stop->store(true);
        co_return;
      case Pushed::Other:
        break;
    }
  }
}

}  // namespace qk_client_core::host
