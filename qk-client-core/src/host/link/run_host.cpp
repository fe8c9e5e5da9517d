// The host side's frame: the "qk-host" thread and run_host, which starts the
// host, keeps its homebase link up beside the host loop and runs the loop.
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <qk_crypto/seal.h>
#include <qk_crypto/unattended_secret.h>
#include <qk_runtime/log.h>
#include <qk_runtime/select.h>
#include <qk_transport/tls.h>
#include <asio/this_coro.hpp>

#include "channels/event_send.h"
#include "host/host_link.h"
#include "host/link/host_loop.h"
#include "host/link/link_keeper.h"
#include "host/link/run_host.h"
#include "host/streaming/streaming_session.h"
#include "host/unattended_prefs.h"
#include "identity/identity_on_pool.h"
#include "qk_client_core/host/host_environment.h"
#include "qk_client_core/settings/config.h"
#include "qk_client_core/settings/setting_groups.h"
#include "qk_client_core/settings/settings_snapshot.h"
#include "run_host_internal.h"
#include "threads.h"

namespace qk_client_core {

namespace host {

namespace {

// One endpoint for the homebase link and every direct reri connection; it answers other
// reris with this reri's device certificate.
Result<qk_transport::quic::Endpoint> open_host_endpoint(const asio::any_io_executor& executor,
                                                        const DeviceIdentity& identity) {
  const asio::ip::udp::endpoint any(asio::ip::address_v4::any(), 0);
  auto bound = qk_transport::bind_quic_endpoint(executor, any);
  if (!bound) return ErrorChain(std::move(bound.error()));
  auto server = qk_transport::peer_server_tls_config(identity.root_der, std::nullopt, identity.tls_identity());
  if (!server) return ErrorChain(std::move(server.error()));
  // A viewer's dial waits there until the host comes to its offer.
  server->limits.accept_grace = DIAL_WAIT_LIMIT;
  bound->set_server_config(std::move(*server));
  return std::move(*bound);
}

}  // namespace

std::chrono::seconds reconnect_delay(std::uint32_t attempt) {
  if (attempt < 32) {
    const std::uint64_t power = std::uint64_t{1} << attempt;
    if (power < 30) return std::chrono::seconds(power);
  }
  return std::chrono::seconds(30);
}

UnattendedSettings initial_unattended_settings(const SettingsSnapshot& snapshot, const SettingsFile& file,
                                               const std::filesystem::path& data_dir) {
  UnattendedSettings u;
  take_unattended_prefs(u, settings_unattended_prefs(snapshot));
  u.password_phc = file.unattended_password_phc;
  if (snapshot.unattended_require_2fa) {
    // Only a secret that is already stored is taken here: one made now would
    // never be shown to the operator. The host loop makes and shows it when a
    // code is first required. A failure leaves the secret empty.
    auto stored = qk_crypto::load_unattended_secret(data_dir, qk_crypto::machine_key_path(data_dir));
    if (stored && *stored) u.totp_secret = std::move(**stored);
  }
  return u;
}

asio::awaitable<Result<void>> run_host(const DeviceIdentity& identity, DeploymentConfig deployment,
                                       ClientEventSender events, ConsentReplyReceiver& consent,
                                       HostCommandReceiver& commands, std::shared_ptr<HomebaseConnectionSlot> slot,
                                       HostOptions options) {
  const std::shared_ptr<qk_runtime::Clock> shared_clock = options.env.clock;
  qk_runtime::Clock& clock = *shared_clock;
  const asio::ip::udp::endpoint homebase = deployment.homebase;
  HostLoopFn run_loop =
      options.hooks.run_host_loop ? std::move(options.hooks.run_host_loop) : HostLoopFn(run_host_loop);
  const PinGenerator generate_pin = options.env.generate_pin;
  RunHostVideoFn video = host_video(std::move(options.env), options.video);
  qk_runtime::BlockingPool* const pool = options.blocking_pool;

  auto executor = co_await asio::this_coro::executor;
  auto opened = open_host_endpoint(executor, identity);
  if (!opened) co_return std::move(opened.error());
  qk_transport::quic::Endpoint endpoint = std::move(*opened);

  // The homebase's key pin, checked on every connection to it.
  auto pin = qk_transport::parse_spki_pin(deployment.spki);
  if (!pin) co_return ErrorChain(std::move(pin.error()));
  const qk_transport::SpkiFingerprint key_pin = *pin;

  // A fresh PIN, and the settings the host starts with.
  PinState pin_state = PinState::create(clock, generate_pin);
  const SettingsSnapshot snapshot = load_settings_snapshot();
  HostShared::Initial initial;
  initial.video_prefs = settings_video_prefs(snapshot);
  initial.unattended = initial_unattended_settings(snapshot, load_settings(), identity.data_dir);
  HostShared shared = HostShared::create(std::move(initial));

  // The link is kept up beside the loop, so that a session in progress never keeps the host
  // from noticing a lost link or from establishing the next one.
  HostLink link(shared_clock, options.link);
  qk_runtime::Event stop_keeping;
  LinkKeeperArgs keeper{
      .link = link,
      .endpoint = endpoint,
      .homebase = homebase,
      .key_pin = key_pin,
      .identity = identity,
      .pin = pin_state,
      .events = events,
      .slot = slot,
      .blocking_pool = pool,
      .stop = stop_keeping,
  };
  qk_runtime::Future<Result<void>> kept = qk_runtime::spawn_future(executor, keep_homebase_link(std::move(keeper)));

  // Serves until the host is told to stop, or until no link will come any more.
  HostLoopArgs loop_args{
      .link = link,
      .endpoint = endpoint,
      .identity = identity,
      .pin = pin_state,
      .shared = shared,
      .events = events,
      .consent = consent,
      .commands = commands,
      .clock = clock,
      .run_host_video = video,
      .generate_pin = generate_pin,
      .blocking_pool = pool,
      .hooks = {},
  };
  Result<void> ended = co_await run_loop(std::move(loop_args));
  stop_keeping.set();
  Result<void> keeper_ended = co_await kept.get();
  if (!ended) co_return ended;
  co_return keeper_ended;
}

namespace {

// The thread's task on its runtime: identity, then the host until it ends.
asio::awaitable<void> host_task(HostThreadArgs& args, HostOptions options) {
  auto identity = co_await load_device_identity_on(options.blocking_pool, args.deployment.data_dir);
  if (!identity) {
    ClientEvent failed = service_error("host identity: " + identity.error().chain(), true);
    (void)co_await send_event(args.events, std::move(failed));
    co_return;
  }
  ClientEventSender events = args.events;
  Result<void> ended = co_await run_host(*identity, args.deployment, std::move(events), args.consent, args.commands,
                                         args.homebase_slot, std::move(options));
  if (!ended) {
    QK_LOG_WARN("qk_client_core", "host loop ended", {{"error", ended.error()}});
    ClientEvent offline = ClientEvent::HomebaseOnline{false};
    (void)co_await send_event(args.events, std::move(offline));
  }
}

}  // namespace

}  // namespace host

void host_thread_main(HostThreadArgs args, host::HostOptions options) {
  auto runtime = args.make_runtime(threads::HOST_POOL);
  if (!runtime) {
    // No runtime on this thread: the blocking send.
    send_event_blocking(args.events, service_error("host runtime: " + runtime.error().message(), true));
    return;
  }
  {
    auto& rt = **runtime;
    options.blocking_pool = &rt.blocking_pool();
    // Sessions sync the clipboard and move files with this runtime's pool.
    if (host::HostEnvironment& env = options.env; env.clipboard)
      env.transfers = host::host_transfer_tasks(rt.blocking_pool(), env.clipboard, env.clock);
    try {
      rt.block_on(host::host_task(args, std::move(options)));
    } catch (const std::exception& e) {
      QK_LOG_ERROR("qk_client_core", "host thread failed", {{"error", e.what()}});
    } catch (...) {
      QK_LOG_ERROR("qk_client_core", "host thread failed", {{"error", "unknown"}});
    }
  }
  // A connection left in the slot belongs to this runtime: the slot is emptied
  // while the runtime still exists, so nobody uses or releases it afterwards.
  if (args.homebase_slot) args.homebase_slot->clear();
  // Tasks still queued on the runtime are dropped with it.
  runtime->reset();
}

}  // namespace qk_client_core
