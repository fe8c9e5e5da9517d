#include "host/link/host_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <qk_proto/homebase.h>
#include <qk_runtime/log.h>
#include <qk_runtime/select.h>
#include <qk_runtime/task.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "channels/event_send.h"
#include "host/admission/accept_session_path.h"
#include "host/host_commands.h"
#include "qk_client_core/error.h"
#include "session/session_status.h"

namespace qk_client_core::host {
namespace {

using qk_proto::HomebaseMessage;

constexpr std::string_view LOG_TARGET = "qk_client_core::host";

// Announcements and offers held at once; the oldest gives way to a new one.
constexpr std::size_t ANNOUNCED_LIMIT = 64;
constexpr std::size_t READY_LIMIT = 16;

// A session the homebase announced and whose rendezvous offer has not come yet.
struct AnnouncedSession {
  qk_proto::ReriId peer_reri_id;
  std::string peer_name;
  std::uint64_t pin_rotations = 0;  // the PIN it was announced under (PinState::rotations)
  std::uint64_t order = 0;          // when it came, among the others
};

// An offer that matched its announcement, waiting for the loop to serve it.
struct ReadyOffer {
  qk_proto::RendezvousReady ready;
  std::string viewer_name;
  std::uint64_t pin_rotations = 0;
};

// The attempt being served, as the loop's intake of pushes sees it.
struct RunningAttempt {
  qk_proto::SessionId session_id;
  qk_proto::ReriId viewer;
  std::shared_ptr<AttemptSignals> signals;
};

HomebaseMessage rejected_unavailable() { return HomebaseMessage::Rejected{qk_proto::RejectReason::Unavailable}; }

// Passes the service's host commands on to the loop's own channel until the service closes its
// end, then marks the stop; the loop's channel closes as this ends.
asio::awaitable<void> pass_commands_on(HostCommandReceiver& from, HostCommandSender to,
                                       std::shared_ptr<qk_runtime::Event> stopped) {
  // No co_await in a loop's condition: the compiler mishandles it.
  for (;;) {
    std::optional<HostCommand> command = co_await from.recv();
    if (!command || !to.try_send(std::move(*command))) break;
  }
  stopped->set();
}

class HostLoop {
 public:
  explicit HostLoop(HostLoopArgs& args)
      : args_(args),
        pins_{
            .register_lookup =
                [this](const qk_crypto::Pin& pin) { return args_.link.register_pin(pin, args_.blocking_pool); },
            .send_rpc =
                [this](HomebaseMessage request) { return args_.link.request(std::move(request), "PakeFailed"); },
            .events = args.events,
            .clock = args.clock,
            .generate_pin = args.generate_pin,
        },
        rng_(std::random_device{}()) {}

  HostLoop(const HostLoop&) = delete;
  HostLoop& operator=(const HostLoop&) = delete;

  // The client service stops the host by closing the command channel. The loop and its
  // sessions take the commands from a channel of the loop's own, which a task fills from the
  // service's and closes once that one has closed; the task marks the stop as well, so that the
  // loop hears of it while it waits for anything else (an exchange with the homebase, a
  // lock-out, a viewer being admitted) and gives that up: no wait of a stopped host runs out
  // its limit. A session that streams is ended by the closed channel itself, as a stop asks.
  asio::awaitable<Result<void>> run() {
    // No structured bindings in coroutines: the compiler mishandles them.
    auto channel = host_command_channel();
    commands_ = std::move(channel.second);
    const qk_runtime::ScopedTask passing(qk_runtime::TaskHandle::spawn(
        co_await asio::this_coro::executor, pass_commands_on(args_.commands, std::move(channel.first), stopped_)));
    co_return co_await iterate();
  }

 private:
  asio::awaitable<Result<void>> iterate() {
    for (;;) {
      // A failure the intake met while a session ran.
      if (deferred_error_) co_return std::move(*std::exchange(deferred_error_, std::nullopt));

      if (pin_expired(args_.pin, args_.clock.now())) co_await rotate(RotationReason::Age);

      // A session lost earlier kept the PIN for its viewer; that time is over.
      if (reconnect_window_ended()) co_await rotate(RotationReason::SessionEnd);

      // Offers are served one at a time, in the order they came.
      if (!ready_.empty()) {
        ReadyOffer offer = std::move(ready_.front());
        ready_.pop_front();
        Result<void> served = co_await serve(std::move(offer));
        if (!served) co_return served;
        continue;
      }

      // While a PIN is kept for a reconnect, the loop also wakes when its time is up.
      const qk_runtime::SteadyTime window_end = kept_pin_ ? kept_pin_->until : args_.clock.now();
      auto woke = co_await qk_runtime::select(
          rng_, args_.link.pushes(), commands_, args_.link.ended(),
          qk_runtime::when(kept_pin_.has_value(), qk_runtime::Deadline(args_.clock, window_end)));
      switch (woke.index()) {
        case 0: {
          std::optional<HomebasePush> push = std::move(std::get<0>(woke));
          if (!push) co_return ErrorChain::msg("homebase link gone");
          Result<void> handled = co_await handle_push(std::move(*push));
          if (!handled) co_return handled;
          break;
        }
        case 1: {
          std::optional<HostCommand> command = std::move(std::get<1>(woke));
          if (!command) co_return Result<void>{};  // the client service is gone
          std::optional<Result<void>> handled = co_await unless_stopped(handle_command(std::move(*command)));
          if (handled && !*handled) co_return std::move(*handled);
          break;
        }
        case 2:  // no link will come any more
          co_return args_.link.end_reason().value_or(ErrorChain::msg("homebase link ended"));
        default:  // the reconnect window is over
          break;
      }
    }
  }

  // A rotation whose registration failed has dropped the link; the next link registers the
  // new PIN and shows it, so the loop goes on.
  asio::awaitable<void> rotate(RotationReason reason) {
    std::optional<Result<void>> rotated = co_await unless_stopped(rotate_pin(args_.pin, pins_, reason));
    if (rotated && !*rotated) note_unregistered(rotated->error());
  }
  static void note_unregistered(const ErrorChain& error) {
    QK_LOG_WARN(LOG_TARGET, "new PIN not registered; it is shown once the homebase takes it", {{"error", error}});
  }

  // ---- the stop ---------------------------------------------------------------------

  // `op` to its end, or nothing once the host is stopped (`op` is then given up).
  template <class T>
  asio::awaitable<std::optional<T>> unless_stopped(asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    if (stopped_->is_set()) co_return std::nullopt;
    auto raced = co_await (std::move(op) || stopped_->wait());
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return std::nullopt;
  }
  asio::awaitable<bool> unless_stopped(asio::awaitable<void> op) {
    using namespace asio::experimental::awaitable_operators;
    if (stopped_->is_set()) co_return false;
    auto raced = co_await (std::move(op) || stopped_->wait());
    co_return raced.index() == 0;
  }

  // Returns once the host is stopped before the attempt of `signals` streams; never once it
  // does, for the closed command channel ends a streaming session in its own order (it tells
  // its viewer).
  asio::awaitable<void> stopped_before_streaming(const AttemptSignals& signals) {
    co_await stopped_->wait();
    if (!signals.streaming.is_set()) co_return;
    qk_runtime::Event never;
    co_await never.wait();
  }

  // ---- pushed requests ------------------------------------------------------------
  //
  // Pushes are taken in between sessions and, by the intake, while a session is
  // set up: the loop knows at once when a viewer announces a newer attempt, and
  // which PIN every announcement was made under.

  // Announcements belong to their link: those of another link are forgotten.
  void forget_other_links(std::uint64_t link) {
    if (link == announced_link_) return;
    announced_.clear();
    announced_link_ = link;
  }

  asio::awaitable<Result<void>> handle_push(HomebasePush push) {
    // A push of a link that is gone is answered there by nobody; its offers are void.
    if (push.link != args_.link.number()) co_return Result<void>{};
    forget_other_links(push.link);
    auto decoded = qk_proto::decode_homebase_message(push.request);
    if (!decoded) {
      QK_LOG_DEBUG(LOG_TARGET, "undecodable server rpc",
                   {{"error", qk_runtime::log::Display{qk_proto::to_string(decoded.error())}}});
      HomebaseMessage answer = rejected_unavailable();
      co_await answer_push(std::move(push.reply), std::move(answer));
      co_return Result<void>{};
    }

    if (auto* connect = decoded->get_if<HomebaseMessage::IncomingConnect>()) {
      std::string name = announced_peer_name(connect->peer_name.text());
      QK_LOG_INFO(LOG_TARGET, "incoming connect",
                  {{"peer", qk_proto::format_reri_id(connect->peer_reri_id)}, {"name", name}});
      announce(connect->session_id, connect->peer_reri_id, std::move(name));
      HomebaseMessage answer = HomebaseMessage::Ack{};
      co_await answer_push(std::move(push.reply), std::move(answer));
      co_return Result<void>{};
    }

    if (auto* pushed = decoded->get_if<HomebaseMessage::RendezvousReady>()) {
      qk_proto::RendezvousReady* ready = &pushed->value;
      // The homebase hears back at once, whatever becomes of the offer.
      HomebaseMessage answer = HomebaseMessage::Ack{};
      co_await answer_push(std::move(push.reply), std::move(answer));
      if (stopped_->is_set()) co_return Result<void>{};

      const auto found = announced_.find(ready->offer.session_id);
      if (found == announced_.end()) {
        QK_LOG_WARN(LOG_TARGET, "offer for an unannounced session; ignoring");
        co_return Result<void>{};
      }
      AnnouncedSession announcement = std::move(found->second);
      announced_.erase(found);
      if (announcement.peer_reri_id != ready->peer_reri_id) {
        QK_LOG_WARN(LOG_TARGET, "offer peer id does not match the announcement; ignoring");
        co_return Result<void>{};
      }
      if (ready_.size() >= READY_LIMIT) {
        QK_LOG_WARN(LOG_TARGET, "too many offers waiting; the oldest is dropped");
        ready_.pop_front();
      }
      ready_.push_back(ReadyOffer{std::move(*ready), std::move(announcement.peer_name), announcement.pin_rotations});
      co_return Result<void>{};
    }

    HomebaseMessage answer = rejected_unavailable();
    co_await answer_push(std::move(push.reply), std::move(answer));
    co_return Result<void>{};
  }

  // Remembers an announcement under the PIN in force now. A viewer runs one
  // attempt at a time, so its newer announcement is the end of every older one:
  // those not served yet are dropped, and the one being served is told.
  void announce(const qk_proto::SessionId& session_id, qk_proto::ReriId viewer, std::string name) {
    const auto older = [&](const qk_proto::SessionId& id, qk_proto::ReriId peer) {
      return peer == viewer && id != session_id;
    };
    std::erase_if(announced_, [&](const auto& entry) { return older(entry.first, entry.second.peer_reri_id); });
    const auto dropped = std::erase_if(
        ready_, [&](const ReadyOffer& offer) { return older(offer.ready.offer.session_id, offer.ready.peer_reri_id); });
    if (dropped > 0) {
      QK_LOG_INFO(LOG_TARGET, "offer dropped: its viewer announced a newer attempt",
                  {{"peer", qk_proto::format_reri_id(viewer)}});
    }
    if (running_ && older(running_->session_id, running_->viewer)) running_->signals->viewer_gone.set();

    if (!announced_.contains(session_id) && announced_.size() >= ANNOUNCED_LIMIT) {
      const auto oldest = std::min_element(announced_.begin(), announced_.end(), [](const auto& a, const auto& b) {
        return a.second.order < b.second.order;
      });
      announced_.erase(oldest);
    }
    announced_.insert_or_assign(session_id,
                                AnnouncedSession{viewer, std::move(name), args_.pin.rotations, ++announcements_});
  }

  // Takes pushes while the attempt in `running_` is set up, until it streams
  // (its session beacon takes them then) or `stop` is set. A failure to handle
  // one is kept for the loop, which ends with it after the session.
  asio::awaitable<void> take_pushes_during(std::shared_ptr<qk_runtime::Event> stop) {
    const std::shared_ptr<AttemptSignals> signals = running_->signals;
    while (!deferred_error_) {
      auto got = co_await qk_runtime::select(rng_, args_.link.pushes(), *stop, signals->streaming);
      if (got.index() != 0) co_return;  // over, or the session beacon takes the pushes from here on
      std::optional<HomebasePush> push = std::move(std::get<0>(got));
      if (!push) co_return;  // the loop meets the closed channel itself
      Result<void> handled = co_await handle_push(std::move(*push));
      if (!handled) deferred_error_ = std::move(handled.error());
    }
  }

  asio::awaitable<void> answer_push(qk_transport::quic::SendStream reply, HomebaseMessage answer) {
    (void)co_await unless_stopped(args_.link.answer(std::move(reply), std::move(answer)));
  }

  // ---- one session and what follows it --------------------------------------------

  asio::awaitable<Result<void>> serve(ReadyOffer offer) {
    // The homebase matched this viewer's request against the PIN of its
    // announcement; one made under an earlier PIN cannot know this one, and its
    // exchange would be a wrong PIN that is nobody's (nor a guess worth counting).
    if (offer.pin_rotations != args_.pin.rotations) {
      QK_LOG_INFO(LOG_TARGET, "offer announced under an earlier PIN; refusing it",
                  {{"peer", qk_proto::format_reri_id(offer.ready.peer_reri_id)}});
      // Its viewer's dial, when it waits already, is told at once rather than left to the accept grace.
      const DialFilter dialled = dial_from_reported(offer.ready.offer);
      while (auto waiting = args_.endpoint.take_matching(dialled)) waiting->close(0, "denied");
      co_return Result<void>{};
    }
    co_return co_await run_session(std::move(offer.ready), std::move(offer.viewer_name));
  }

  asio::awaitable<Result<void>> run_session(qk_proto::RendezvousReady offer, std::string viewer_name) {
    const qk_proto::SessionId session_id = offer.offer.session_id;
    auto signals = std::make_shared<AttemptSignals>();
    signals->failed_before = failed_in_a_row();
    const std::uint64_t pin_of_attempt = args_.pin.rotations;
    running_ = RunningAttempt{session_id, offer.peer_reri_id, signals};

    Result<SessionOutcome> outcome;
    {
      AcceptSessionArgs session{
          .endpoint = args_.endpoint,
          .homebase = args_.link,
          .identity = args_.identity,
          .announcement = std::move(offer),
          .viewer_name = std::move(viewer_name),
          .pin = args_.pin,
          .shared = args_.shared,
          .events = args_.events,
          .consent = args_.consent,
          .commands = commands_,
          .run_host_video = args_.run_host_video,
          .clock = args_.clock,
          .blocking_pool = args_.blocking_pool,
          .signals = signals,
      };
      auto stop = std::make_shared<qk_runtime::Event>();
      auto intake = qk_runtime::spawn_future(co_await asio::this_coro::executor, take_pushes_during(stop));
      asio::awaitable<Result<SessionOutcome>> accepting = args_.hooks.accept_session
                                                              ? args_.hooks.accept_session(std::move(session))
                                                              : accept_session(std::move(session));
      // A stop gives up a viewer still being admitted (its connection closes with the host).
      using namespace asio::experimental::awaitable_operators;
      auto raced = co_await (std::move(accepting) || stopped_before_streaming(*signals));
      stop->set();
      co_await intake.get();
      running_.reset();
      if (raced.index() == 1) co_return Result<void>{};
      outcome = std::move(std::get<0>(raced));
    }
    if (stopped_->is_set()) co_return Result<void>{};  // the PIN is left as it is

    // The session's viewer announced itself again while its lost session was
    // still streaming: that announcement is this loop's now.
    if (auto back = args_.shared.returning_viewer->with([](auto& v) { return std::exchange(v, std::nullopt); })) {
      std::string name = announced_peer_name(back->peer_name);
      QK_LOG_INFO(LOG_TARGET, "incoming connect",
                  {{"peer", qk_proto::format_reri_id(back->peer_reri_id)}, {"name", name}});
      forget_other_links(args_.link.number());
      announce(back->session_id, back->peer_reri_id, std::move(name));
    }
    const bool lost = args_.shared.session_lost->exchange(false);

    bool rotated = false;
    bool failed = false;
    if (!outcome) {
      QK_LOG_WARN(LOG_TARGET, "session error", {{"error", qk_runtime::log::Display{outcome.error().plain()}}});
      failed = signals->started && !signals->pin_verified && !signals->viewer_gone.is_set();
    } else {
      // What follows the session (a new PIN, the report of a failed exchange, a lock-out) is
      // given up at a stop.
      std::optional<Result<bool>> followed = Result<bool>(false);
      switch (*outcome) {
        case SessionOutcome::Streamed:
          failed_ = 0;
          if (lost) {
            keep_pin_for_reconnect();
          } else {
            followed = co_await unless_stopped(after_streamed_session(args_.pin, pins_));
          }
          break;
        case SessionOutcome::PinFailed:
          failed = true;
          followed = co_await unless_stopped(after_pin_failure(args_.pin, pins_, session_id));
          break;
        case SessionOutcome::UnattendedFailed:
          failed = true;
          followed = co_await unless_stopped(after_unattended_failure(args_.pin, pins_));
          break;
        case SessionOutcome::Refused:
          // A viewer that connected and did not prove the PIN: it stalled, said
          // something else, or never opened its control stream. A newer attempt
          // of its own ended it, that is no failure.
          failed = signals->started && !signals->pin_verified && !signals->viewer_gone.is_set();
          break;
      }
      if (!followed) co_return Result<void>{};
      const Result<bool>& after = *followed;
      if (after) {
        rotated = *after;
      } else {
        note_unregistered(after.error());
        rotated = true;  // the PIN was replaced, only not registered
      }
    }
    // A failure that replaced the PIN (a lock-out) was one under the PIN it
    // replaced; the new PIN starts with none, and the lock-out says so itself.
    if (failed && args_.pin.rotations == pin_of_attempt) co_await count_failed_attempt();

    // A refresh asked for while the session streamed; one arriving from now on
    // stays set for the next session.
    const bool refresh = args_.shared.pin_refresh_requested->exchange(false);
    if (refresh && !rotated) co_await rotate(RotationReason::ManualRefreshMidSession);
    co_return Result<void>{};
  }

  // Failed attempts in a row under the current PIN: a new PIN starts over.
  std::uint32_t failed_in_a_row() {
    if (failed_rotations_ != args_.pin.rotations) {
      failed_ = 0;
      failed_rotations_ = args_.pin.rotations;
    }
    return failed_;
  }

  // One more failed attempt; from FAILED_ATTEMPTS_NOTICE in a row on, the host's
  // user is told each time, so that NEW PIN is at hand. A lock-out that replaced
  // the PIN says so itself.
  asio::awaitable<void> count_failed_attempt() {
    const std::uint32_t failed = failed_in_a_row() + 1;
    failed_ = failed;
    if (failed < FAILED_ATTEMPTS_NOTICE) co_return;
    QK_LOG_WARN(LOG_TARGET, "connection attempts keep failing", {{"attempts", failed}});
    ClientEvent notice = failed_attempts_notice(failed);
    co_await send_event(args_.events, std::move(notice));
  }

  // A session lost without either side ending it: its viewer comes back with
  // the PIN it typed, so the PIN stays as it is for RECONNECT_WINDOW and is
  // rotated for the session's end only when no rotation happened meanwhile.
  void keep_pin_for_reconnect() {
    args_.pin.failed_attempts = 0;
    args_.pin.lockouts = 0;
    kept_pin_ = KeptPin{args_.clock.now() + RECONNECT_WINDOW, args_.pin.rotations};
    QK_LOG_INFO(LOG_TARGET, "session lost; PIN kept for the viewer's reconnect",
                {{"secs", static_cast<std::uint64_t>(RECONNECT_WINDOW.count())}});
  }

  // True once when the reconnect window has passed and the kept PIN is still the current one.
  bool reconnect_window_ended() {
    if (!kept_pin_ || args_.clock.now() < kept_pin_->until) return false;
    // Counted, not timed: a rotation at the very instant the PIN was kept is still a rotation.
    const bool unchanged = args_.pin.rotations == kept_pin_->rotations;
    kept_pin_.reset();
    return unchanged;
  }

  // ---- host commands between sessions -----------------------------------------------

  asio::awaitable<Result<void>> handle_command(HostCommand command) {
    const HostCommandTarget target{.shared = args_.shared, .events = args_.events, .data_dir = args_.identity.data_dir};
    switch (co_await apply_host_command(command, target)) {
      case HostCommandRest::Applied:
      case HostCommandRest::StopSession:  // no session is running
        break;
      case HostCommandRest::RequestNewPin:
        co_await rotate(RotationReason::ManualRefresh);
        break;
      case HostCommandRest::SendFiles:
        co_await refuse_files_without_session(args_.events);
        break;
    }
    co_return Result<void>{};
  }

  HostLoopArgs& args_;
  HostCommandReceiver commands_;  // the loop's own, passed on from the service's (see run)
  std::shared_ptr<qk_runtime::Event> stopped_ = std::make_shared<qk_runtime::Event>();
  PinContext pins_;
  std::mt19937 rng_;
  std::unordered_map<qk_proto::SessionId, AnnouncedSession> announced_;
  std::uint64_t announced_link_ = 0;  // the link the announcements came on
  std::uint64_t announcements_ = 0;
  std::deque<ReadyOffer> ready_;
  std::optional<RunningAttempt> running_;
  std::optional<ErrorChain> deferred_error_;
  std::uint32_t failed_ = 0;
  std::uint64_t failed_rotations_ = 0;
  struct KeptPin {
    qk_runtime::SteadyTime until;
    std::uint64_t rotations;  // of the PIN state when it was kept
  };
  std::optional<KeptPin> kept_pin_;
};

}  // namespace

asio::awaitable<Result<void>> run_host_loop(HostLoopArgs args) {
  HostLoop loop(args);
  co_return co_await loop.run();
}

}  // namespace qk_client_core::host
