/*
 * Runs the client's central service: one coroutine that secures the identity, starts the host
 * thread and then routes the user interface's commands to the host, the viewer session or the
 * account. It goes through start_up, serve and release in that order, and a failed start skips
 * serve. Handlers are awaited one at a time inside the loop, so they share the members without a
 * lock; restoring the host's address runs beside the loop on values of its own.
 * client_core_thread_main gives the service its runtime, and spawn_client_core gives that a
 * thread.
 */
#include "qk_client_core/service.h"

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <variant>

#include <qk_crypto/pin.h>
#include <qk_runtime/log.h>
#include <qk_runtime/select.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "channels/event_send.h"
#include "qk_client_core/homebase/homebase_connection_slot.h"
#include "threads.h"

namespace qk_client_core {

namespace {

namespace fs = std::filesystem;

constexpr const char* TARGET = "qk_client_core";
// How long a Connect waits for the thread of a session that has just ended.
constexpr auto VIEWER_WIND_DOWN = std::chrono::seconds(3);
// How long putting the host's address back may take.
constexpr auto RESTORE_LIMIT = std::chrono::seconds(15);

// Any failure to read the file's metadata counts as "not there".
bool device_cert_present(const fs::path& data_dir) {
  std::error_code ec;
  // The overload with an error code keeps a failed lookup from throwing out of the start-up.
  const auto st = fs::status(data_dir / "device-cert.der", ec);
  return !ec && fs::exists(st);
}

// Lives in run_client_core's frame. The pool is held by reference, so the runtime that owns it
// must outlast the service; client_core_thread_main sees to that by resetting the runtime after
// block_on has returned.
class ClientService {
 public:
  ClientService(ClientCoreArgs args, ClientEnvironment entry, qk_runtime::BlockingPool& pool)
      : args_(std::move(args)), entry_(std::move(entry)), pool_(pool) {}

  asio::awaitable<void> run() {
    const bool started = co_await start_up();
    if (started) co_await serve();
    // Also runs after a failed start, when the account and the slot may never have been made.
    release();
  }

 private:
  // ---- start-up --------------------------------------------------------------------

  asio::awaitable<bool> start_up() {
    ClientEventSender status_events = args_.events;
    // Begins as a failure, so an environment that lacks the entry point its branch needs stops the
    // start instead of passing as enrolled.
    Result<void> identity = fail_msg("no identity entry point");
    if (!device_cert_present(args_.deployment.data_dir)) {
      if (entry_.enroll_device) {
        EnrollArgs enroll{args_.deployment, status_events, entry_.clock};
        identity = co_await entry_.enroll_device(std::move(enroll));
      }
    } else if (entry_.load_device_identity) {
      // It reads the identity's files and the pinned desk keys: on the pool, off this thread.
      auto check = [load = entry_.load_device_identity, dir = args_.deployment.data_dir] { return load(dir); };
      // Two results are nested here: the outer one fails when the task threw, the inner one is the
      // check's own verdict.
      auto loaded = co_await qk_runtime::run_blocking(pool_, std::move(check));
      if (!loaded)
        identity = fail(std::move(loaded.error()), "identity task panicked");
      else
        identity = std::move(*loaded);
    }
    status_events.reset();
    if (!identity) {
      co_await report("enroll: " + identity.error().chain(), true);
      co_return false;
    }

    slot_ = std::make_shared<HomebaseConnectionSlot>();
    // No structured bindings in coroutines: the compiler mishandles them.
    auto consent = consent_reply_channel();
    auto host = host_command_channel();
    consent_tx_ = std::move(consent.first);
    host_tx_ = std::move(host.first);

    // The receiving ends of both channels move to the host thread while the sending ends stay
    // here; the slot is shared by both sides.
    HostThreadArgs host_args{.deployment = args_.deployment,
                             .events = args_.events,
                             .consent = std::move(consent.second),
                             .commands = std::move(host.second),
                             .homebase_slot = slot_,
                             .make_runtime = entry_.make_runtime};
    // Mutable because the arguments are moved out when it runs, so the body is good for a single
    // call.
    auto body = [main = entry_.host_thread_main, host_args = std::move(host_args)]() mutable {
      if (main) main(std::move(host_args));
    };
    if (auto spawned = threads::start_host_thread(entry_.spawn_thread, std::move(body)); !spawned) {
      co_await report("spawn host thread: " + spawned.error().message(), true);
      co_return false;
    }

    auto ended = session_ended_channel();
    auto peer = peer_connected_channel();
    ended_tx_ = std::move(ended.first);
    ended_rx_ = std::move(ended.second);
    peer_tx_ = std::move(peer.first);
    peer_rx_ = std::move(peer.second);
    account_.emplace(slot_, entry_.account_rpc, entry_.clock, args_.events);
    // Must be set before serve begins: connect reads the policy without testing whether there is
    // one.
    file_policy_ = default_file_policy();
    co_return true;
  }

  // ---- the loop ------------------------------------------------------------------------

  asio::awaitable<void> serve() {
    const auto executor = co_await asio::this_coro::executor;
    std::mt19937 rng{std::random_device{}()};
    for (;;) {
      // Once the input channel has closed, this switches its branch off; a closed channel would
      // otherwise be ready in every round and the loop would spin.
      auto input = qk_runtime::when(input_open_, args_.input);
      auto got = co_await qk_runtime::select(rng, args_.commands, input, ended_rx_, peer_rx_);
      switch (got.index()) {
        case 0: {
          auto& cmd = std::get<0>(got);
          if (!cmd) co_return;  // the user interface has gone
          // Awaited in the loop, so a slow command, such as an account exchange, holds back the
          // other branches until it is done.
          const bool go_on = co_await handle(std::move(*cmd));
          if (!go_on) co_return;
          break;
        }
        case 1: {
          // Events that arrive without a viewer are dropped. try_send does not wait, so a session
          // that has fallen behind cannot stall the loop.
          auto& ev = std::get<1>(got);
          if (!ev) {
            input_open_ = false;
          } else if (viewer_) {
            (void)viewer_->input.try_send(*ev);
          }
          break;
        }
        case 2:
          // Emptying the handle lets the next Connect start at once, without the wait in
          // previous_viewer_gone.
          viewer_.reset();
          restore_host_candidates(executor);
          break;
        case 3: {
          // Restoring does not depend on the received id, so it comes before the test for one.
          restore_host_candidates(executor);
          auto& id = std::get<3>(got);
          if (id) co_await account_->touch(*id);
          break;
        }
      }
    }
  }

  // The viewer side reported its own socket as this reri's address; the
  // homebase keeps one address per reri and offers it to every desk that dials
  // this one, so the host's is put back once the viewer has its rendezvous (and
  // again when it ends). Runs beside the loop; a failure only costs the direct
  // path and is logged.
  void restore_host_candidates(const asio::any_io_executor& executor) {
    if (!slot_) return;
    auto handle = slot_->get();
    auto report = slot_->own_candidates();
    // Needs both a connection to send on and a report of the host's own to send again; without
    // either there is nothing to put back.
    if (!handle || !report) return;
    // The lambda captures nothing and takes its values as parameters, because parameters are kept
    // in the coroutine's frame while captures would die with the temporary closure when this
    // function returns.
    asio::co_spawn(
        executor,
        [](HomebaseConnectionHandle h, qk_proto::HomebaseMessage request,
           std::shared_ptr<qk_runtime::Clock> clock) -> asio::awaitable<void> {
          // Waits at most RESTORE_LIMIT, 15 s. A failed exchange and an answer other than Ack are
          // both logged at debug level; an Ack passes silently.
          auto reply = co_await h.exchange(std::move(request), std::move(clock), RESTORE_LIMIT, "CandidateReport");
          if (!reply) {
            QK_LOG_DEBUG(TARGET, "host address not restored", {{"error", reply.error().chain()}});
          } else if (!reply->is<qk_proto::HomebaseMessage::Ack>()) {
            QK_LOG_DEBUG(TARGET, "host address not restored: " + qk_proto::to_debug_string(*reply));
          }
        }(std::move(*handle), std::move(*report), entry_.clock),
        asio::detached);
  }

  // Returns false when the service must stop.
  asio::awaitable<bool> handle(UiCommand cmd) {
    // Overload resolution picks the handler for the command held, so a command type added without
    // a matching `on` does not compile.
    co_return co_await std::visit([this](auto& c) { return on(c); }, cmd.value);
  }

  // One handler per command; each returns false when the service must stop. The
  // command lives in handle's frame while its handler runs.
  using C = UiCommand;
  asio::awaitable<bool> on(C::Connect& c) {
    co_await connect(c);
    co_return true;
  }
  asio::awaitable<bool> on(C::AnswerConsent& c) {
    (void)consent_tx_.try_send(ConsentDecision{c.allow, c.allow_control, c.request_number});
    co_return true;
  }
  asio::awaitable<bool> on(C::StopSession& c) {
    // Direction 0 ends the viewer session; any other value goes to the host.
    if (c.direction == 0) {
      if (viewer_) to_session(SessionCommand::StopSession{});
    } else {
      to_host(HostCommand::StopSession{});
    }
    co_return true;
  }
  asio::awaitable<bool> on(C::SetHostOption& c) {
    to_host(HostCommand::SetHostOption{c.value});
    co_return true;
  }
  asio::awaitable<bool> on(C::SetClipboardMode& c) {
    to_host(HostCommand::SetClipboardMode{c.mode});
    co_return true;
  }
  asio::awaitable<bool> on(C::SetInputEnabled& c) {
    // Remembered even without a session, since connect hands the current value to the next viewer.
    input_enabled_ = c.enabled;
    if (viewer_) to_session(SessionCommand::SetInputEnabled{input_enabled_});
    co_return true;
  }
  asio::awaitable<bool> on(C::SendFiles& c) {
    // One side gets the path: the viewer session when there is one, otherwise the host.
    if (viewer_)
      to_session(SessionCommand::SendFiles{std::move(c.path)});
    else
      to_host(HostCommand::SendFiles{std::move(c.path)});
    co_return true;
  }
  asio::awaitable<bool> on(C::SetFilePolicy& c) {
    // Kept for viewers started later, and sent now to the host and to a running viewer so that
    // they follow the same policy.
    file_policy_ = c.policy;
    to_host(HostCommand::SetFilePolicy{c.policy});
    if (viewer_) to_session(SessionCommand::SetFilePolicy{c.policy});
    co_return true;
  }
  asio::awaitable<bool> on(C::SetVideoPrefs& c) {
    to_host(HostCommand::SetVideoPrefs{c.prefs});
    co_return true;
  }
  asio::awaitable<bool> on(C::SetUnattendedPrefs& c) {
    // Forwarded whole; the host loop applies it to the shared settings.
    to_host(std::move(c));
    co_return true;
  }
  asio::awaitable<bool> on(C::SetUnattendedPassword& c) {
    // The context holds pointers to this service's members, which stay valid because the handler
    // is awaited to its end before anything else runs here.
    UnattendedPasswordContext ctx{&pool_, entry_.hash_password, entry_.save_settings, &host_tx_, &args_.events};
    co_await set_unattended_password(std::move(ctx), std::move(c.password));
    co_return true;
  }
  asio::awaitable<bool> on(C::UnattendedConnect& c) {
    // Without a session both texts are wiped with the command.
    if (viewer_) to_session(SessionCommand::UnattendedConnect{std::move(c.password), std::move(c.totp_code)});
    co_return true;
  }
  asio::awaitable<bool> on(C::RequestNewPin&) {
    to_host(HostCommand::RequestNewPin{});
    co_return true;
  }
  asio::awaitable<bool> on(C::RegisterAccount& c) {
    co_await account_->register_account(std::move(c.username), std::move(c.password));
    co_return true;
  }
  asio::awaitable<bool> on(C::ConfirmTotp& c) {
    co_await account_->confirm_totp(std::move(c.code));
    co_return true;
  }
  asio::awaitable<bool> on(C::SignIn& c) {
    co_await account_->sign_in(std::move(c.username), std::move(c.password), std::move(c.totp_code));
    co_return true;
  }
  asio::awaitable<bool> on(C::SignOut&) {
    co_await account_->sign_out();
    co_return true;
  }
  asio::awaitable<bool> on(C::SaveReri& c) {
    co_await account_->save_reri(c.reri_id, std::move(c.label));
    co_return true;
  }
  asio::awaitable<bool> on(C::ForgetSavedReri& c) {
    co_await account_->forget_saved_reri(c.reri_id);
    co_return true;
  }
  asio::awaitable<bool> on(C::RefreshSavedDesks&) {
    co_await account_->refresh_saved_desks();
    co_return true;
  }
  // The false passes through handle to serve, which returns and lets run go on to release.
  asio::awaitable<bool> on(C::Shutdown&) { co_return false; }

  // Starts a viewer session after three checks: no session still active, a usable PIN, and an
  // entry point to start with. Each refusal is reported as not fatal and leaves the service
  // running; viewer_ is set once the start has succeeded.
  asio::awaitable<void> connect(const UiCommand::Connect& c) {
    if (viewer_) {
      const bool gone = co_await previous_viewer_gone();
      if (!gone) {
        co_await report("a session is already active", false, ServiceErrorKind::SessionActive);
        co_return;
      }
    }
    auto pin = qk_crypto::normalize_pin(c.pin);
    if (!pin) {
      co_await report("invalid PIN (expected 8 digits)", false, ServiceErrorKind::ConnectRefused);
      co_return;
    }
    if (!entry_.start_viewer) {
      co_await report("start viewer: " + std::make_error_code(std::errc::function_not_supported).message(), false,
                      ServiceErrorKind::ConnectRefused);
      co_return;
    }
    // The two signal senders are copies. The service keeps its own, so the receivers it selects on
    // stay open from one session to the next.
    ViewerSessionArgs request{.deployment = args_.deployment,
                              .pin = *pin,
                              .events = args_.events,
                              .frames = args_.frames,
                              .session_ended = ended_tx_,
                              .peer_connected = peer_tx_,
                              .file_policy = *file_policy_,
                              .input_enabled = input_enabled_};
    auto handle = entry_.start_viewer(std::move(request), entry_.spawn_thread, entry_.make_runtime);
    if (!handle) {
      co_await report("start viewer: " + handle.error().message(), false, ServiceErrorKind::ConnectRefused);
      co_return;
    }
    viewer_ = std::move(*handle);
  }

  // A session that has just ended tells the user at once, but its thread still closes its
  // connection and runtime before it says it is gone; a Connect in that gap waits for it a
  // little rather than being refused as a second session.
  asio::awaitable<bool> previous_viewer_gone() {
    std::minstd_rand rng(0x5eed);
    // Measured on the environment's clock, so a substituted clock governs this wait too.
    qk_runtime::Deadline limit = qk_runtime::after(*entry_.clock, VIEWER_WIND_DOWN);
    auto got = co_await qk_runtime::select(rng, ended_rx_, limit);
    // On a timeout viewer_ stays set and the Connect is refused; the ended signal, when it does
    // come, is then picked up by serve.
    if (got.index() != 0) co_return false;
    // The signal was consumed by this select, so serve will not see it; the handle has to be
    // cleared here.
    viewer_.reset();
    co_return true;
  }

  // Closed channels drop the command without a report.
  void to_host(HostCommand c) { (void)host_tx_.try_send(std::move(c)); }
  void to_session(SessionCommand c) {
    if (viewer_) (void)viewer_->commands.try_send(std::move(c));
  }

  // Sends a service error to the user interface. The start-up failures pass `fatal` as true and
  // stop the service; those in connect pass false.
  asio::awaitable<void> report(std::string msg, bool fatal, ServiceErrorKind kind = ServiceErrorKind::Other) {
    co_await send_event(args_.events, service_error(std::move(msg), fatal, kind));
  }

  // ---- stopping ----------------------------------------------------------------------------

  void release() {
    file_policy_.reset();
    // The viewer and the account go before the slot and the senders they were given.
    viewer_.reset();
    // Two different resets: this one is AccountState's own and needs an account to exist, while
    // the next empties the optional and does no harm when it is already empty.
    if (account_) account_->reset();
    account_.reset();
    peer_tx_.reset();
    peer_rx_ = PeerConnectedReceiver{};
    ended_tx_.reset();
    ended_rx_ = SessionEndedReceiver{};
    // Once no other sender is left, this closes the host's command channel, which ends a running
    // host session.
    host_tx_.reset();
    consent_tx_.reset();
    slot_.reset();
    args_.frames.reset();
    args_.events.reset();
    args_.input = InputReceiver{};
    args_.commands = UiCommandReceiver{};
    args_.deployment = DeploymentConfig{};
  }

  ClientCoreArgs args_;
  ClientEnvironment entry_;
  qk_runtime::BlockingPool& pool_;

  std::shared_ptr<HomebaseConnectionSlot> slot_;
  HostCommandSender host_tx_;
  ConsentReplySender consent_tx_;
  SessionEndedSender ended_tx_;
  SessionEndedReceiver ended_rx_;
  PeerConnectedSender peer_tx_;
  PeerConnectedReceiver peer_rx_;
  std::optional<AccountState> account_;
  // Its presence is what the handlers take as "a session is active"; it is cleared on the ended
  // signal, not when a stop is requested.
  std::optional<ViewerSessionHandle> viewer_;
  bool input_enabled_ = false;
  // Turns false when the input channel closes and is not set again.
  bool input_open_ = true;
  // Empty until start_up has succeeded and again after release.
  std::optional<FileTransferPolicy> file_policy_;
};

}  // namespace

asio::awaitable<void> run_client_core(ClientCoreArgs args, ClientEnvironment entry, qk_runtime::BlockingPool& pool) {
  ClientService service(std::move(args), std::move(entry), pool);
  co_await service.run();
}

void client_core_thread_main(ClientCoreArgs args, ClientEnvironment entry) {
  auto runtime = entry.make_runtime(threads::CLIENT_CORE_POOL);
  if (!runtime) {
    // Without a runtime no coroutine can run, so the failure goes out through the blocking send.
    send_event_blocking(args.events, service_error("client runtime: " + runtime.error().message(), true));
    return;
  }
  auto& rt = **runtime;
  try {
    rt.block_on(run_client_core(std::move(args), std::move(entry), rt.blocking_pool()));
  } catch (const std::exception& e) {
    // Caught here so that a failure in the service is logged rather than leaving the thread's body
    // as an exception.
    QK_LOG_ERROR(TARGET, "client service failed", {{"error", e.what()}});
  }
  // The service and its frame are gone by now, so nothing still refers to the pool; `rt` dangles
  // from here on.
  runtime->reset();
}

Result<void> spawn_client_core(ClientCoreArgs args, ClientEnvironment entry) {
  // Copied out first, because the lambda below takes `entry` by move while the spawner is still
  // needed to start the thread.
  ThreadSpawner spawn = entry.spawn_thread;
  auto r = threads::start_client_core_thread(spawn, [args = std::move(args), entry = std::move(entry)]() mutable {
    client_core_thread_main(std::move(args), std::move(entry));
  });
  // Reports a thread that could not be started and nothing later: failures inside the service
  // arrive as events or in the log.
  if (!r) return fail(IoError{r.error()}, "spawn qk-client-core thread");
  return {};
}

}  // namespace qk_client_core
