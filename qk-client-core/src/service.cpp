#include "qk_client_core/service.h"

#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include <qk_crypto/pin.h>
#include <qk_runtime/log.h>
#include <qk_runtime/select.h>

#include "event_send.h"

namespace qk_client_core {

namespace {

namespace fs = std::filesystem;

constexpr const char* TARGET = "qk_client_core";
// How long a Connect waits for the thread of a session that has just ended.
constexpr auto VIEWER_WIND_DOWN = std::chrono::seconds(3);

// Any failure to read the file's metadata counts as "not there".
bool device_cert_present(const fs::path& data_dir) {
  std::error_code ec;
  const auto st = fs::status(data_dir / "device-cert.der", ec);
  return !ec && fs::exists(st);
}

class ClientService {
 public:
  ClientService(ClientCoreArgs args, ClientEnvironment entry, qk_runtime::BlockingPool& pool)
      : args_(std::move(args)), entry_(std::move(entry)), pool_(pool) {
    if (!entry_.clock) entry_.clock = qk_runtime::real_clock();
    if (!entry_.spawn_thread) entry_.spawn_thread = default_thread_spawner();
  }

  asio::awaitable<void> run() {
    const bool started = co_await start_up();
    if (started) co_await serve();
    release();
  }

 private:
  // ---- start-up --------------------------------------------------------------------

  asio::awaitable<bool> start_up() {
    ClientEventSender status_events = args_.events;
    Outcome<void> identity = fail_msg("no identity entry point");
    if (!device_cert_present(args_.deployment.data_dir)) {
      if (entry_.enroll_device) {
        EnrollArgs enroll{args_.deployment, status_events, entry_.clock};
        identity = co_await entry_.enroll_device(std::move(enroll));
      }
    } else if (entry_.load_device_identity) {
      if (auto loaded = entry_.load_device_identity(args_.deployment.data_dir); !loaded)
        identity = ErrorChain(std::move(loaded.error()));
      else
        identity = Outcome<void>{};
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

    HostThreadArgs host_args{args_.deployment, args_.events, std::move(consent.second), std::move(host.second), slot_};
    auto body = [main = entry_.host_thread_main, host_args = std::move(host_args)]() mutable {
      if (main) main(std::move(host_args));
    };
    if (auto spawned = entry_.spawn_thread("qk-host", std::move(body)); !spawned) {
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
    file_policy_ = default_file_policy();
    co_return true;
  }

  // ---- the loop ------------------------------------------------------------------------

  asio::awaitable<void> serve() {
    std::mt19937 rng{std::random_device{}()};
    for (;;) {
      auto input = qk_runtime::when(input_open_, args_.input);
      auto got = co_await qk_runtime::select(rng, args_.commands, input, ended_rx_, peer_rx_);
      switch (got.index()) {
        case 0: {
          auto& cmd = std::get<0>(got);
          if (!cmd) co_return;  // the user interface has gone
          const bool go_on = co_await handle(std::move(*cmd));
          if (!go_on) co_return;
          break;
        }
        case 1: {
          auto& ev = std::get<1>(got);
          if (!ev) {
            input_open_ = false;
          } else if (viewer_) {
            (void)viewer_->input.try_send(*ev);
          }
          break;
        }
        case 2:
          viewer_.reset();
          break;
        case 3: {
          auto& id = std::get<3>(got);
          if (id) co_await account_->touch(*id);
          break;
        }
      }
    }
  }

  // Returns false when the service must stop.
  asio::awaitable<bool> handle(UiCommand cmd) {
    using C = UiCommand;
    switch (cmd.index()) {
      case 0:
        co_await connect(std::get<C::Connect>(cmd.value));
        break;
      case 1: {
        const auto& c = std::get<C::AnswerConsent>(cmd.value);
        (void)consent_tx_.try_send(ConsentDecision{c.allow, c.allow_control, c.request_number});
        break;
      }
      case 2: {
        if (std::get<C::StopSession>(cmd.value).direction == 0) {
          if (viewer_) to_session(SessionCommand::StopSession{});
        } else {
          to_host(HostCommand::StopSession{});
        }
        break;
      }
      case 3:
        to_host(HostCommand::SetHostOption{std::get<C::SetHostOption>(cmd.value).value});
        break;
      case 4:
        to_host(HostCommand::SetClipboardMode{std::get<C::SetClipboardMode>(cmd.value).mode});
        break;
      case 5: {
        input_enabled_ = std::get<C::SetInputEnabled>(cmd.value).enabled;
        if (viewer_) to_session(SessionCommand::SetInputEnabled{input_enabled_});
        break;
      }
      case 6: {
        auto& path = std::get<C::SendFiles>(cmd.value).path;
        if (viewer_)
          to_session(SessionCommand::SendFiles{std::move(path)});
        else
          to_host(HostCommand::SendFiles{std::move(path)});
        break;
      }
      case 7: {
        const auto& policy = std::get<C::SetFilePolicy>(cmd.value).policy;
        file_policy_ = policy;
        to_host(HostCommand::SetFilePolicy{policy});
        if (viewer_) to_session(SessionCommand::SetFilePolicy{policy});
        break;
      }
      case 8:
        to_host(HostCommand::SetVideoPrefs{std::get<C::SetVideoPrefs>(cmd.value).prefs});
        break;
      case 9: {
        auto& p = std::get<C::SetUnattendedPrefs>(cmd.value);
        to_host(HostCommand::SetUnattendedPrefs{std::move(p.ip_whitelist), p.idle_lock_index, p.enabled, p.require_2fa,
                                                p.notify});
        break;
      }
      case 10: {
        UnattendedPasswordContext ctx{&pool_, entry_.hash_password, entry_.save_settings, &host_tx_, &args_.events};
        if (!ctx.save) ctx.save = [](SettingsUpdate u) { return save_settings(std::move(u)); };
        if (!ctx.hash) ctx.hash = [](std::string pw) { return hash_unattended_password(SecretText(std::move(pw))); };
        co_await set_unattended_password(std::move(ctx),
                                         std::move(std::get<C::SetUnattendedPassword>(cmd.value).password));
        break;
      }
      case 11: {
        auto& c = std::get<C::UnattendedConnect>(cmd.value);
        if (viewer_) to_session(SessionCommand::UnattendedConnect{std::move(c.password), std::move(c.totp_code)});
        break;  // without a session both texts are wiped with the command
      }
      case 12:
        to_host(HostCommand::RequestNewPin{});
        break;
      case 13: {
        auto& c = std::get<C::RegisterAccount>(cmd.value);
        co_await account_->register_account(std::move(c.username), std::move(c.password));
        break;
      }
      case 14:
        co_await account_->confirm_totp(std::move(std::get<C::ConfirmTotp>(cmd.value).code));
        break;
      case 15: {
        auto& c = std::get<C::SignIn>(cmd.value);
        co_await account_->sign_in(std::move(c.username), std::move(c.password), std::move(c.totp_code));
        break;
      }
      case 16:
        co_await account_->sign_out();
        break;
      case 17: {
        auto& c = std::get<C::SaveReri>(cmd.value);
        co_await account_->save_reri(c.reri_id, std::move(c.label));
        break;
      }
      case 18:
        co_await account_->forget_saved_reri(std::get<C::ForgetSavedReri>(cmd.value).reri_id);
        break;
      case 19:
        co_await account_->refresh_saved_desks();
        break;
      case 20:
        co_return false;
      default:
        break;
    }
    co_return true;
  }

  asio::awaitable<void> connect(const UiCommand::Connect& c) {
    if (viewer_) {
      const bool gone = co_await previous_viewer_gone();
      if (!gone) {
        co_await report("a session is already active", false);
        co_return;
      }
    }
    auto pin = qk_crypto::normalize_pin(c.pin);
    if (!pin) {
      co_await report("invalid PIN (expected 8 digits)", false);
      co_return;
    }
    if (!entry_.start_viewer) {
      co_await report("start viewer: " + std::make_error_code(std::errc::function_not_supported).message(), false);
      co_return;
    }
    ViewerStartRequest request{args_.deployment, *pin,     args_.events,  args_.frames,
                               ended_tx_,        peer_tx_, *file_policy_, input_enabled_};
    auto handle = entry_.start_viewer(std::move(request));
    if (!handle) {
      co_await report("start viewer: " + handle.error().message(), false);
      co_return;
    }
    viewer_ = std::move(*handle);
  }

  // A session that has just ended tells the user at once, but its thread still closes its
  // connection and runtime before it says it is gone; a Connect in that gap waits for it a
  // little rather than being refused as a second session.
  asio::awaitable<bool> previous_viewer_gone() {
    std::minstd_rand rng(0x5eed);
    qk_runtime::Deadline limit = qk_runtime::after(*entry_.clock, VIEWER_WIND_DOWN);
    auto got = co_await qk_runtime::select(rng, ended_rx_, limit);
    if (got.index() != 0) co_return false;
    viewer_.reset();
    co_return true;
  }

  // Closed channels drop the command without a report.
  void to_host(HostCommand c) { (void)host_tx_.try_send(std::move(c)); }
  void to_session(SessionCommand c) {
    if (viewer_) (void)viewer_->commands.try_send(std::move(c));
  }

  asio::awaitable<void> report(std::string msg, bool fatal) {
    co_await send_event(args_.events, service_error(std::move(msg), fatal));
  }

  // ---- stopping ----------------------------------------------------------------------------

  void release() {
    file_policy_.reset();
    viewer_.reset();
    if (account_) account_->reset();
    account_.reset();
    peer_tx_.reset();
    peer_rx_ = PeerConnectedReceiver{};
    ended_tx_.reset();
    ended_rx_ = SessionEndedReceiver{};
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
  std::optional<ViewerSessionHandle> viewer_;
  bool input_enabled_ = false;
  bool input_open_ = true;
  std::optional<FileTransferPolicy> file_policy_;
};

}  // namespace

asio::awaitable<void> run_client_core(ClientCoreArgs args, ClientEnvironment entry, qk_runtime::BlockingPool& pool) {
  ClientService service(std::move(args), std::move(entry), pool);
  co_await service.run();
}

void client_core_thread_main(ClientCoreArgs args, ClientEnvironment entry) {
  RuntimeFactory make_runtime = entry.make_runtime ? entry.make_runtime : default_runtime_factory();
  auto runtime = make_runtime();
  if (!runtime) {
    send_event_blocking(args.events, service_error("client runtime: " + runtime.error().message(), true));
    return;
  }
  auto& rt = **runtime;
  try {
    rt.block_on(run_client_core(std::move(args), std::move(entry), rt.blocking_pool()));
  } catch (const std::exception& e) {
    QK_LOG_ERROR(TARGET, "client service failed", {{"error", e.what()}});
  }
  runtime->reset();
}

Result<void> spawn_client_core(ClientCoreArgs args, ClientEnvironment entry) {
  ThreadSpawner spawn = entry.spawn_thread ? entry.spawn_thread : default_thread_spawner();
  auto r = spawn("qk-client-core", [args = std::move(args), entry = std::move(entry)]() mutable {
    client_core_thread_main(std::move(args), std::move(entry));
  });
  if (!r) return fail(IoError{r.error()}, "spawn qk-client-core thread");
  return {};
}

}  // namespace qk_client_core
