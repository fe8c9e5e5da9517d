#include "qk_client_core/unattended_password.h"

#include <qk_crypto/password_hash.h>
#include <qk_runtime/log.h>

#include "channels/event_send.h"

namespace qk_client_core {

tl::expected<std::string, qk_crypto::CryptoError> hash_unattended_password(SecretText password) {
  // hash_password_phc wipes the buffer it is given; SecretText wipes its own.
  return qk_crypto::hash_password_phc(password.take());
}

asio::awaitable<Result<std::string>> hash_on_pool(qk_runtime::BlockingPool& pool, const PasswordHasher& hash,
                                                  SecretText password) {
  auto task = [hash, pw = std::move(password)]() mutable { return hash(pw.take()); };
  auto outcome = co_await qk_runtime::run_blocking(pool, std::move(task));
  if (!outcome) co_return fail(outcome.error(), "hashing task panicked");
  if (!*outcome) co_return fail(ErrorChain::prefixed("hash unattended password: ", outcome->error()));
  co_return std::move(**outcome);
}

asio::awaitable<void> set_unattended_password(UnattendedPasswordContext ctx, SecretText password) {
  auto phc = co_await hash_on_pool(*ctx.pool, ctx.hash, std::move(password));
  if (!phc) {
    // Each event is named before its co_await: a temporary inside one is destroyed too early
    // by the compiler this project builds with.
    ClientEvent ev = service_error("failed to set unattended password: " + phc.error().chain(), false);
    co_await send_event(*ctx.events, std::move(ev));
    ClientEvent result = ClientEvent::UnattendedPasswordResult{phc.error().chain()};
    co_await send_event(*ctx.events, std::move(result));
    co_return;
  }
  SettingsUpdate update;
  update.unattended_password_phc = *phc;
  if (auto saved = ctx.save(std::move(update)); !saved) {
    // Not stored, so not put in force either: the host keeps what the settings file says, and
    // the settings page goes on showing what is stored.
    QK_LOG_WARN("qk_client_core", "failed to persist unattended password", {{"error", saved.error()}});
    ClientEvent result = ClientEvent::UnattendedPasswordResult{saved.error().chain()};
    co_await send_event(*ctx.events, std::move(result));
    co_return;
  }
  (void)ctx.host_commands->try_send(HostCommand::SetUnattendedPassword{std::move(*phc)});
  ClientEvent stored = ClientEvent::UnattendedPasswordResult{};
  co_await send_event(*ctx.events, std::move(stored));
}

}  // namespace qk_client_core
