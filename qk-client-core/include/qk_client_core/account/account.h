// Account requests: sign-in with one-time codes, sign-out and the saved desks
// of the signed-in user, each one or two homebase requests under a 15-second
// limit, reported to the user interface as ClientEvents.
//
// Everything here runs on the client-service thread, one operation at a time;
// nothing is persisted and nothing is logged. The session token lives only in
// memory and is wiped whenever the session is discarded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qk_proto/homebase.h>
#include <qk_runtime/clock.h>
#include <asio/awaitable.hpp>

#include "qk_client_core/channels/events.h"
#include "qk_client_core/channels/secret_text.h"
#include "qk_client_core/error.h"
#include "qk_client_core/homebase/homebase_connection_slot.h"

namespace qk_client_core {

inline constexpr std::chrono::seconds ACCOUNT_RPC_LIMIT{15};

// Wire caps checked before anything is sent.
inline constexpr std::size_t MAX_USERNAME_BYTES = 64;
inline constexpr std::size_t MAX_PASSWORD_BYTES = 256;
inline constexpr std::size_t MAX_TOTP_CODE_BYTES = 8;
inline constexpr std::size_t MAX_TOKEN_BYTES = 32;
inline constexpr std::size_t MAX_LABEL_BYTES = 256;

// One request/answer exchange on a fresh stream of the homebase connection.
// `request` stays alive until the returned awaitable completes. The awaitable
// runs on the caller's executor; an implementation that talks to the
// connection does so through `handle.exchange`, which runs it on the
// connection's own thread.
using AccountRpcFn = std::function<asio::awaitable<Result<qk_proto::HomebaseMessage>>(
    HomebaseConnectionHandle handle, const qk_proto::HomebaseMessage& request)>;

// The production exchange: send_rpc on the handle's connection, run on the
// connection's own executor (the host thread) under the 15-second limit
// counted on `clock` (and cancelled there when it passes), resumed on the
// caller's.
AccountRpcFn quic_account_rpc(std::shared_ptr<qk_runtime::Clock> clock = qk_runtime::real_clock());

struct AccountSession {
  std::string username;
  SecretText token;  // at most 32 bytes when it came from LoginOk
  std::uint64_t expires_at_unix = 0;
};

class AccountState {
 public:
  AccountState(std::shared_ptr<HomebaseConnectionSlot> slot, AccountRpcFn rpc, std::shared_ptr<qk_runtime::Clock> clock,
               ClientEventSender events);

  // The operations started by UiCommands (and, for touch, by a connected
  // viewer session).
  asio::awaitable<void> register_account(std::string username, SecretText password);
  asio::awaitable<void> sign_in(std::string username, SecretText password, SecretText totp_code);
  asio::awaitable<void> confirm_totp(SecretText code);
  asio::awaitable<void> sign_out();
  asio::awaitable<void> save_reri(std::string_view reri_id_text, std::string label);
  asio::awaitable<void> forget_saved_reri(std::string_view reri_id_text);
  asio::awaitable<void> refresh_saved_desks();
  asio::awaitable<void> touch(qk_proto::ReriId reri_id);

  // The request under the 15-second limit. Fails at once without a
  // homebase connection; a late answer is abandoned.
  asio::awaitable<Result<qk_proto::HomebaseMessage>> account_rpc(qk_proto::HomebaseMessage request);
  // Forgets the session (token wiped), then AccountStatus and an empty SavedDesks.
  asio::awaitable<void> sign_out_locally();
  // AccountStatus with an empty user name, `message` and signed_in false.
  asio::awaitable<void> send_account_status(std::optional<std::string> message);

  bool signed_in() const { return session_.has_value(); }
  const std::optional<AccountSession>& session() const { return session_; }
  const std::optional<std::string>& pending_totp_username() const { return pending_totp_username_; }

  // Discards the session and the event sender (token wiped).
  void reset();

 private:
  const AccountSession* usable_session() const;
  asio::awaitable<void> saved_conn_request(qk_proto::HomebaseMessage request);

  std::optional<AccountSession> session_;
  std::optional<std::string> pending_totp_username_;
  std::shared_ptr<HomebaseConnectionSlot> slot_;
  AccountRpcFn rpc_;
  std::shared_ptr<qk_runtime::Clock> clock_;
  ClientEventSender events_;
};

// Keeps only the characters '0' to '9' and reads them as a decimal u64; none
// without a digit or above 18446744073709551615.
std::optional<std::uint64_t> parse_reri_id_digits(std::string_view text);

// The failure text of a refused sign-in or code confirmation.
std::string_view account_reject_text(qk_proto::RejectReason reason);

// A saved desk as the user interface shows it.
SavedReriEntry saved_reri_entry(const qk_proto::SavedConn& conn);

// Overwrites the password, code and token fields of a request.
void wipe_secret_fields(qk_proto::HomebaseMessage& msg);

}  // namespace qk_client_core
