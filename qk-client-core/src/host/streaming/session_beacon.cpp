#include "host/streaming/session_beacon.h"

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <qk_runtime/log.h>
#include <qk_runtime/select.h>

namespace qk_client_core::host {

namespace {

using qk_proto::HomebaseMessage;

constexpr std::string_view LOG_TARGET = "qk_client_core::host::video";

HomebaseMessage rejected_unavailable() { return HomebaseMessage::Rejected{qk_proto::RejectReason::Unavailable}; }

enum class Pushed { Other, Terminated, ViewerReturned };

// Answers one pushed request: the homebase ending this session, the session's
// own viewer announcing a new session (it has given this connection up, so
// the announcement is kept for the host loop), or anything else, refused.
// The answer gets the link's request limit; a silent homebase cannot hold the beacon.
asio::awaitable<Pushed> answer_push(const HostLink& homebase, HomebasePush push, const HeartbeatData& heartbeat,
                                    const SessionLoss& loss) {
  auto decoded = qk_proto::decode_homebase_message(push.request);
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
  co_await homebase.answer(std::move(push.reply), std::move(answer));
  co_return what;
}

}  // namespace

asio::awaitable<void> run_session_beacon(HostLink homebase, std::shared_ptr<std::atomic<bool>> session_stop,
                                         HeartbeatData heartbeat, qk_runtime::Clock& clock,
                                         std::chrono::nanoseconds period, SessionLoss loss) {
  std::minstd_rand rng{std::random_device{}()};
  qk_runtime::Ticker ticker(clock, period, qk_runtime::Ticker::First::Immediately);
  for (;;) {
    if (session_stop->load()) co_return;
    auto fired = co_await qk_runtime::select(rng, homebase.pushes(), ticker);
    if (fired.index() == 1) {
      if (!homebase.up()) continue;  // nobody to tell until the next link is up
      HomebaseMessage beat =
          HomebaseMessage::SessionHeartbeat{heartbeat.session_id, heartbeat.viewer_reri_id, heartbeat.host_reri_id,
                                            heartbeat.started_at, heartbeat.transport};
      auto reply = co_await homebase.request(std::move(beat), "SessionHeartbeat");
      if (!reply) {
        QK_LOG_DEBUG(LOG_TARGET, "session heartbeat failed",
                     {{"error", qk_runtime::log::Display{qk_transport::to_string(reply.error())}}});
      }
      continue;  // whatever the homebase answered
    }
    std::optional<HomebasePush> push = std::move(std::get<0>(fired));
    if (!push) co_return;
    if (push->link != homebase.number()) continue;  // of a link that is gone
    switch (co_await answer_push(homebase, std::move(*push), heartbeat, loss)) {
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
