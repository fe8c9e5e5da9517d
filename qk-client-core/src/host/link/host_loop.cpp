#include "host/link/host_loop.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <qk_proto/homebase.h>
#include <qk_runtime/log.h>
#include <qk_runtime/select.h>

#include "host/host_commands.h"
#include "qk_client_core/error.h"
#include "session/session_status.h"

namespace qk_client_core::host {
namespace {

using qk_proto::HomebaseMessage;

constexpr std::string_view LOG_TARGET = "qk_client_core::host";

// A session the homebase announced and whose rendezvous offer has not come yet.
struct AnnouncedSession {
  qk_proto::ReriId peer_reri_id;
  std::string peer_name;
};

HomebaseMessage rejected_unavailable() { return HomebaseMessage::Rejected{qk_proto::RejectReason::Unavailable}; }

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

  asio::awaitable<Result<void>> run() { co_return co_await iterate(); }

 private:
  asio::awaitable<Result<void>> iterate() {
    for (;;) {
      if (pin_expired(args_.pin, args_.clock.now())) co_await rotate(RotationReason::Age);

      // A session lost earlier kept the PIN for its viewer; that time is over.
      if (reconnect_window_ended()) co_await rotate(RotationReason::SessionEnd);

      // While a PIN is kept for a reconnect, the loop also wakes when its time is up.
      const qk_runtime::SteadyTime window_end = kept_pin_ ? kept_pin_->until : args_.clock.now();
      auto woke = co_await qk_runtime::select(
          rng_, args_.link.pushes(), args_.commands, args_.link.ended(),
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
          Result<void> handled = co_await handle_command(std::move(*command));
          if (!handled) co_return handled;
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
    Result<void> rotated = co_await rotate_pin(args_.pin, pins_, reason);
    if (!rotated) note_unregistered(rotated.error());
  }
  static void note_unregistered(const ErrorChain& error) {
    QK_LOG_WARN(LOG_TARGET, "new PIN not registered; it is shown once the homebase takes it", {{"error", error}});
  }

  // ---- pushed requests ------------------------------------------------------------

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
      co_await args_.link.answer(std::move(push.reply), std::move(answer));
      co_return Result<void>{};
    }

    if (auto* connect = decoded->get_if<HomebaseMessage::IncomingConnect>()) {
      std::string name = announced_peer_name(connect->peer_name.text());
      QK_LOG_INFO(LOG_TARGET, "incoming connect",
                  {{"peer", qk_proto::format_reri_id(connect->peer_reri_id)}, {"name", name}});
      announced_.insert_or_assign(connect->session_id, AnnouncedSession{connect->peer_reri_id, std::move(name)});
      HomebaseMessage answer = HomebaseMessage::Ack{};
      co_await args_.link.answer(std::move(push.reply), std::move(answer));
      co_return Result<void>{};
    }

    if (auto* pushed = decoded->get_if<HomebaseMessage::RendezvousReady>()) {
      qk_proto::RendezvousReady* ready = &pushed->value;
      // The homebase hears back at once, whatever becomes of the offer.
      HomebaseMessage answer = HomebaseMessage::Ack{};
      co_await args_.link.answer(std::move(push.reply), std::move(answer));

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
      qk_proto::RendezvousReady offer = std::move(*ready);
      co_return co_await run_session(std::move(offer), std::move(announcement.peer_name));
    }

    HomebaseMessage answer = rejected_unavailable();
    co_await args_.link.answer(std::move(push.reply), std::move(answer));
    co_return Result<void>{};
  }

  // ---- one session and what follows it --------------------------------------------

  asio::awaitable<Result<void>> run_session(qk_proto::RendezvousReady offer, std::string viewer_name) {
    const qk_proto::SessionId session_id = offer.offer.session_id;
    const bool asked_for_earlier_pin = offer_predates_pin(offer.offer.punch_at_unix_us);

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
          .commands = args_.commands,
          .run_host_video = args_.run_host_video,
          .clock = args_.clock,
          .blocking_pool = args_.blocking_pool,
      };
      if (args_.hooks.accept_session) {
        outcome = co_await args_.hooks.accept_session(std::move(session));
      } else {
        outcome = co_await accept_session(std::move(session));
      }
    }

    // The session's viewer announced itself again while its lost session was
    // still streaming: that announcement is this loop's now.
    if (auto back = args_.shared.returning_viewer->with([](auto& v) { return std::exchange(v, std::nullopt); })) {
      std::string name = announced_peer_name(back->peer_name);
      QK_LOG_INFO(LOG_TARGET, "incoming connect",
                  {{"peer", qk_proto::format_reri_id(back->peer_reri_id)}, {"name", name}});
      forget_other_links(args_.link.number());
      announced_.insert_or_assign(back->session_id, AnnouncedSession{back->peer_reri_id, std::move(name)});
    }
    const bool lost = args_.shared.session_lost->exchange(false);

    bool rotated = false;
    if (!outcome) {
      QK_LOG_WARN(LOG_TARGET, "session error", {{"error", qk_runtime::log::Display{outcome.error().plain()}}});
    } else {
      Result<bool> after = false;
      switch (*outcome) {
        case SessionOutcome::Streamed:
          if (lost) {
            keep_pin_for_reconnect();
          } else {
            after = co_await after_streamed_session(args_.pin, pins_);
          }
          break;
        case SessionOutcome::PinFailed:
          if (asked_for_earlier_pin) {
            // The viewer typed the PIN shown when it asked; the one it met is newer.
            QK_LOG_INFO(LOG_TARGET, "PIN exchange failed for an offer made before the current PIN; not counted");
            break;
          }
          after = co_await after_pin_failure(args_.pin, pins_, session_id);
          break;
        case SessionOutcome::UnattendedFailed:
          after = co_await after_unattended_failure(args_.pin, pins_);
          break;
        case SessionOutcome::Refused:
          break;
      }
      if (after) {
        rotated = *after;
      } else {
        note_unregistered(after.error());
        rotated = true;  // the PIN was replaced, only not registered
      }
    }

    // A refresh asked for while the session streamed; one arriving from now on
    // stays set for the next session.
    const bool refresh = args_.shared.pin_refresh_requested->exchange(false);
    if (refresh && !rotated) co_await rotate(RotationReason::ManualRefreshMidSession);
    co_return Result<void>{};
  }

  // True when the viewer asked for the session (some time before the punch
  // instant) before the homebase had taken the current PIN: the homebase then
  // matched its request against the PIN before, so the viewer cannot know this one.
  bool offer_predates_pin(std::uint64_t punch_at_unix_us) const {
    const auto since =
        std::chrono::duration_cast<std::chrono::microseconds>(args_.clock.now() - args_.pin.registered_at);
    const std::int64_t registered_us = args_.clock.unix_micros() - since.count();
    return registered_us > 0 && punch_at_unix_us < static_cast<std::uint64_t>(registered_us);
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
  PinContext pins_;
  std::mt19937 rng_;
  std::unordered_map<qk_proto::SessionId, AnnouncedSession> announced_;
  std::uint64_t announced_link_ = 0;  // the link the announcements came on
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
