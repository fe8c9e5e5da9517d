/*
 * Carries out the user's account requests as single question-and-answer exchanges with the
 * homebase and turns the answers into client events. An operation checks its sizes, packs a
 * message and passes it to account_rpc, which waits a limited time for the answer. Two pieces of
 * state link the operations: the session, whose token the saved-desk requests carry, and the
 * username waiting for a TOTP code. A sign-in answered with a TOTP secret creates no session:
 * confirm_totp must follow, and then a second sign_in to obtain a token. A saved-desk request
 * answered with NotAuthorized ends the session locally.
 */
#include "qk_client_core/account/account.h"

#include <exception>
#include <limits>
#include <random>
#include <utility>

#include <qk_runtime/select.h>

#include "channels/event_send.h"

namespace qk_client_core {

namespace hb = qk_proto;
using Msg = qk_proto::HomebaseMessage;

namespace {

// UTF-8 decoding with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    const unsigned char c = byte(i);
    std::size_t len = 0;
    std::uint32_t min = 0;
    // Lead bytes C0, C1 and F5 to FF match no branch, since they could only begin overlong forms
    // or values above U+10FFFF. Like a stray continuation byte, each becomes one U+FFFD.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      min = 0x10000;
    } else {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte. For E2 82 AC, len is 3 and the mask 0x0F, leaving
    // 2; the two continuation bytes then make it 130 and 8364, which is U+20AC.
    std::uint32_t cp = c & (0xFF >> (len + 1));
    std::size_t k = 1;
    for (; k < len && i + k < in.size(); ++k) {
      const unsigned char cc = byte(i + k);
      if ((cc & 0xC0) != 0x80) break;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // A complete sequence can still be invalid: E0 80 80 decodes to 0, below the three-byte
    // minimum of 0x800, and ED A0 80 decodes to the surrogate D800.
    if (k == len && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      // Maximal-subpart replacement: one U+FFFD for the bytes consumed so far.
      out += REPLACEMENT;
      // The byte that broke the sequence is not consumed, so it is decoded afresh: E2 82 41 stops
      // with k at 2, gives one U+FFFD and then a plain "A".
      i += (k == 0 ? 1 : k);
    }
  }
  return out;
}

// Text over N bytes yields an empty field and no error, so a caller that skipped its size check
// would send a request with a blank value.
template <std::size_t N>
hb::Bounded<N> bounded(std::string_view text) {
  auto b = hb::Bounded<N>::create(text);
  return b ? std::move(*b) : hb::Bounded<N>{};  // callers check the caps first
}

ClientEvent status_event(std::string username, std::optional<std::string> message, bool signed_in) {
  return ClientEvent::AccountStatus{std::move(username), std::move(message), signed_in};
}

ClientEvent empty_saved_desks() { return ClientEvent::SavedDesks{}; }

bool is_not_authorized(const Msg& answer) {
  const auto* r = answer.get_if<Msg::Rejected>();
  return r && r->reason == hb::RejectReason::NotAuthorized;
}

}  // namespace

// Characters other than digits are skipped, so "123 456" and "123-456" both give 123456. Text
// without a digit, or a number beyond 64 bits, gives none.
std::optional<std::uint64_t> parse_reri_id_digits(std::string_view text) {
  bool any = false;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') continue;
    any = true;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With value at
    // 1844674407370955161, a next digit of 5 just fits the maximum, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (!any) return std::nullopt;
  return value;
}

// Only the two limit reasons are named to the user; the others, NotAuthorized among them, read
// "login failed".
std::string_view account_reject_text(hb::RejectReason reason) {
  switch (reason) {
    case hb::RejectReason::LimitReached:
      return "instance limit reached";
    case hb::RejectReason::RateLimited:
      return "rate limited";
    default:
      return "login failed";
  }
}

// Carries the id twice, formatted and as plain decimal digits. The label comes from the homebase
// and need not be valid UTF-8, hence the lossy decoding.
SavedReriEntry saved_reri_entry(const hb::SavedConn& conn) {
  return SavedReriEntry{hb::format_reri_id(conn.reri_id), std::to_string(conn.reri_id.value),
                        utf8_lossy(conn.label.text()), conn.last_connected_unix};
}

// Wipes the secrets of requests and answers alike. Message types not listed here pass through
// untouched, so a new message that carries a password, code or token needs its own branch.
void wipe_secret_fields(Msg& msg) {
  std::visit(
      [](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Msg::CreateAccount>) {
          v.password.wipe();
        } else if constexpr (std::is_same_v<T, Msg::VerifyTotp>) {
          v.code.wipe();
        } else if constexpr (std::is_same_v<T, Msg::Login>) {
          v.password.wipe();
          v.totp_code.wipe();
        } else if constexpr (std::is_same_v<T, Msg::LoginOk> || std::is_same_v<T, Msg::Logout> ||
                             std::is_same_v<T, Msg::SavedConnList> || std::is_same_v<T, Msg::SavedConnAdd> ||
                             std::is_same_v<T, Msg::SavedConnDelete> || std::is_same_v<T, Msg::SavedConnTouch>) {
          v.token.wipe();
        } else if constexpr (std::is_same_v<T, Msg::TotpProvision>) {
          v.secret_b32.wipe();
          v.otpauth_uri.wipe();
        }
      },
      msg.value);
}

AccountState::AccountState(std::shared_ptr<HomebaseConnectionSlot> slot, AccountRpcFn rpc,
                           std::shared_ptr<qk_runtime::Clock> clock, ClientEventSender events)
    : slot_(std::move(slot)), rpc_(std::move(rpc)), clock_(std::move(clock)), events_(std::move(events)) {}

void AccountState::reset() {
  session_.reset();  // SecretText wipes the token
  pending_totp_username_.reset();
  events_.reset();
}

// The pointer refers into session_ and dangles once the session is reset. Callers use it to build
// their request before the first co_await and not afterwards. An oversized token counts as no
// session, as bounded would turn it into an empty one.
const AccountSession* AccountState::usable_session() const {
  if (!session_ || session_->token.size() > MAX_TOKEN_BYTES) return nullptr;
  return &*session_;
}

asio::awaitable<Result<Msg>> AccountState::account_rpc(Msg request) {
  // The handle is fetched anew for each request. The two early returns wipe the request themselves
  // because the exchange task, which otherwise does so, is never started.
  std::optional<HomebaseConnectionHandle> handle = slot_ ? slot_->get() : std::nullopt;
  if (!handle) {
    wipe_secret_fields(request);
    co_return fail_msg("no homebase connection");
  }
  if (!rpc_) {
    wipe_secret_fields(request);
    co_return fail_msg("no homebase request exchange");
  }
  // The exchange runs as its own task so that the limit can abandon it; the
  // task owns the request and wipes it when the exchange is over.
  auto exchange = [](AccountRpcFn rpc, HomebaseConnectionHandle h, Msg req) -> asio::awaitable<Result<Msg>> {
    Result<Msg> r = fail_msg("send rpc: exchange failed");
    // An exception from the exchange becomes an error result, so callers handle it like any other
    // failed request.
    try {
      r = co_await rpc(std::move(h), req);
    } catch (const std::exception& e) {
      r = fail_msg(std::string("send rpc: ") + e.what());
    }
    wipe_secret_fields(req);
    co_return r;
  };
  auto ex = co_await asio::this_coro::executor;
  auto future = qk_runtime::spawn_future(ex, exchange(rpc_, std::move(*handle), std::move(request)));
  qk_runtime::Deadline limit = qk_runtime::after(*clock_, ACCOUNT_RPC_LIMIT);
  std::minstd_rand rng(0x5eed);
  auto got = co_await qk_runtime::select(rng, future, limit);
  // Index 1 is the deadline, the second awaitable given to select; index 0 holds the answer of the
  // exchange.
  if (got.index() == 1) co_return fail_msg("account request timed out");
  co_return std::move(std::get<0>(got));
}

asio::awaitable<void> AccountState::send_account_status(std::optional<std::string> message) {
  co_await send_event(events_, status_event(std::string(), std::move(message), false));
}

// Used when the homebase no longer accepts the token: nothing is sent to it, and the UI gets a
// signed-out status and an empty desk list.
asio::awaitable<void> AccountState::sign_out_locally() {
  session_.reset();
  co_await send_account_status(std::nullopt);
  co_await send_event(events_, empty_saved_desks());
}

asio::awaitable<void> AccountState::refresh_saved_desks() {
  const AccountSession* s = usable_session();
  if (!s) co_return;
  Msg request = Msg::SavedConnList{bounded<32>(s->token.view())};
  auto answer = co_await account_rpc(std::move(request));
  // A failed request sends no event, so the list sent earlier is not replaced by an empty one.
  if (!answer) co_return;
  if (auto* list = answer->get_if<Msg::SavedConns>()) {
    ClientEvent::SavedDesks desks;
    desks.entries.reserve(list->entries.size());
    for (const auto& c : list->entries) desks.entries.push_back(saved_reri_entry(c));
    ClientEvent ev = std::move(desks);
    co_await send_event(events_, std::move(ev));
  } else if (is_not_authorized(*answer)) {
    co_await sign_out_locally();
  }
}

asio::awaitable<void> AccountState::register_account(std::string username, SecretText password) {
  if (username.size() > MAX_USERNAME_BYTES || password.size() > MAX_PASSWORD_BYTES) {
    password.wipe();
    ClientEvent refused = ClientEvent::AccountStatus{std::move(username), "account request refused", false, false};
    co_await send_event(events_, std::move(refused));
    co_return;
  }
  Msg req = Msg::CreateAccount{bounded<64>(username), bounded<256>(password.view())};
  password.wipe();
  auto answer = co_await account_rpc(std::move(req));
  // The answer tells the user whether the request now waits for approval.
  std::optional<std::string> message;
  // True only for Ack, and sent as the event's last field. Ack carries no message; RateLimited,
  // for instance, gives "rate limited" with this flag false.
  const bool taken = answer && answer->is<Msg::Ack>();
  if (!answer) {
    message = "account request failed";
  } else if (const auto* rej = answer->get_if<Msg::Rejected>();
             rej && (rej->reason == hb::RejectReason::RateLimited || rej->reason == hb::RejectReason::LimitReached)) {
    message = std::string(account_reject_text(rej->reason));
  } else if (!taken) {
    message = "account request refused";
  }
  ClientEvent ev = ClientEvent::AccountStatus{std::move(username), std::move(message), false, taken};
  co_await send_event(events_, std::move(ev));
}

asio::awaitable<void> AccountState::sign_in(std::string username, SecretText password, SecretText totp_code) {
  if (username.size() > MAX_USERNAME_BYTES || password.size() > MAX_PASSWORD_BYTES ||
      totp_code.size() > MAX_TOTP_CODE_BYTES) {
    co_await send_account_status("login failed");
    co_return;
  }
  Msg req = Msg::Login{bounded<64>(username), bounded<256>(password.view()), bounded<8>(totp_code.view())};
  password.wipe();
  totp_code.wipe();
  auto answer = co_await account_rpc(std::move(req));
  if (!answer) {
    co_await send_account_status("login failed");
    co_return;
  }
  if (auto* ok = answer->get_if<Msg::LoginOk>()) {
    pending_totp_username_.reset();
    session_.reset();
    // The token is copied out before the answer is wiped, since `ok` points into that answer. The
    // session must also be in place before refresh_saved_desks, which returns at once without one.
    session_.emplace(AccountSession{username, SecretText(std::string(ok->token.text())), ok->expires_at_unix});
    wipe_secret_fields(*answer);
    co_await send_event(events_, status_event(username, std::nullopt, true));
    co_await refresh_saved_desks();
  } else if (auto* prov = answer->get_if<Msg::TotpProvision>()) {
    // Remembered for confirm_totp, which receives only the code. The secret and URI are likewise
    // copied into the event before the answer is wiped.
    pending_totp_username_ = username;
    ClientEvent ev =
        ClientEvent::TotpEnrollmentStarted{utf8_lossy(prov->secret_b32.text()), utf8_lossy(prov->otpauth_uri.text())};
    wipe_secret_fields(*answer);
    co_await send_event(events_, std::move(ev));
  } else if (auto* rej = answer->get_if<Msg::Rejected>()) {
    co_await send_account_status(std::string(account_reject_text(rej->reason)));
  } else {
    co_await send_account_status("login failed");
  }
}

asio::awaitable<void> AccountState::confirm_totp(SecretText code) {
  if (!pending_totp_username_) {
    co_await send_account_status("login failed");
    co_return;
  }
  // A copy, because the member is reset on success while the name is still needed for the event
  // after it.
  const std::string username = *pending_totp_username_;
  if (username.size() > MAX_USERNAME_BYTES || code.size() > MAX_TOTP_CODE_BYTES) {
    co_await send_event(events_, status_event(username, "login failed", false));
    co_return;
  }
  Msg req = Msg::VerifyTotp{bounded<64>(username), bounded<8>(code.view())};
  code.wipe();
  auto answer = co_await account_rpc(std::move(req));
  if (answer && answer->is<Msg::Ack>()) {
    // Success does not sign the user in: the status says signed_in false and no token exists yet.
    // A refused or failed code leaves the pending name, so another code can be tried.
    pending_totp_username_.reset();
    co_await send_event(events_, status_event(username, std::nullopt, false));
  } else if (answer && answer->is<Msg::Rejected>()) {
    const auto reason = answer->get_if<Msg::Rejected>()->reason;
    co_await send_event(events_, status_event(username, std::string(account_reject_text(reason)), false));
  } else {
    co_await send_event(events_, status_event(username, "login failed", false));
  }
}

asio::awaitable<void> AccountState::sign_out() {
  // The session leaves the state before the wait, so nothing that runs meanwhile can use its
  // token. The reset is needed because a moved-from optional still holds a value.
  std::optional<AccountSession> old = std::move(session_);
  session_.reset();
  if (old && old->token.size() <= MAX_TOKEN_BYTES) {
    // The answer is ignored: the user ends up signed out here even when the homebase cannot be
    // reached.
    Msg request = Msg::Logout{bounded<32>(old->token.view())};
    (void)co_await account_rpc(std::move(request));
  }
  old.reset();  // token wiped
  pending_totp_username_.reset();
  co_await send_account_status(std::nullopt);
  co_await send_event(events_, empty_saved_desks());
}

// After an Ack the whole list is fetched again instead of being edited here, so the UI shows what
// the homebase holds. Other failures than NotAuthorized pass without an event.
asio::awaitable<void> AccountState::saved_conn_request(Msg request) {
  auto answer = co_await account_rpc(std::move(request));
  if (!answer) co_return;
  if (answer->is<Msg::Ack>()) {
    co_await refresh_saved_desks();
  } else if (is_not_authorized(*answer)) {
    co_await sign_out_locally();
  }
}

asio::awaitable<void> AccountState::save_reri(std::string_view reri_id_text, std::string label) {
  const AccountSession* s = usable_session();
  const auto id = parse_reri_id_digits(reri_id_text);
  // A missing session, an id without digits or an overlong label ends the call silently, before
  // anything is sent.
  if (!s || !id || label.size() > MAX_LABEL_BYTES) co_return;
  Msg request = Msg::SavedConnAdd{bounded<32>(s->token.view()), hb::ReriId{*id}, bounded<256>(label)};
  co_await saved_conn_request(std::move(request));
}

asio::awaitable<void> AccountState::forget_saved_reri(std::string_view reri_id_text) {
  const AccountSession* s = usable_session();
  const auto id = parse_reri_id_digits(reri_id_text);
  if (!s || !id) co_return;
  Msg request = Msg::SavedConnDelete{bounded<32>(s->token.view()), hb::ReriId{*id}};
  co_await saved_conn_request(std::move(request));
}

asio::awaitable<void> AccountState::touch(hb::ReriId reri_id) {
  const AccountSession* s = usable_session();
  if (!s) co_return;
  Msg request = Msg::SavedConnTouch{bounded<32>(s->token.view()), reri_id};
  co_await saved_conn_request(std::move(request));
}

}  // namespace qk_client_core
