/*
 * Plays the account side of the homebase in memory: sign-up, approval, two-factor login, tokens
 * and saved connections. The constructor installs handlers on the homebase that pass each request
 * to one shared state, whose mutex is taken by every request method and by the test-side calls. An
 * account moves through fixed stages: it is created, approved, given a TOTP secret by a first
 * login, confirmed with a code, and from then on each login with a valid code yields a token. The
 * saved-connection requests find their account by that token alone.
 */
#include "test_homebase_accounts.h"

#include <liboath/oath.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include <qk_crypto/totp.h>
#include <qk_proto/homebase.h>

#include "test_homebase.h"

namespace qk_test {

using Msg = qk_proto::HomebaseMessage;
using qk_proto::RejectReason;

namespace {

constexpr std::size_t TOTP_SECRET_BYTES = 20;
constexpr std::uint64_t TOKEN_LIFETIME_SECS = 12 * 3600;

std::uint64_t now_unix() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

using Hash = std::array<std::uint8_t, 32>;

// Hashes the salt and then the password with unkeyed BLAKE2b into 32 bytes. The salt has a fixed
// length of 16, so the boundary between the two inputs is never ambiguous. Sign-up and login must
// feed them in the same order, or no password would match.
Hash password_hash(const std::array<std::uint8_t, 16>& salt, std::string_view password) {
  Hash out{};
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, out.size());
  crypto_generichash_update(&st, salt.data(), salt.size());
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  crypto_generichash_final(&st, out.data(), out.size());
  return out;
}

Msg rejected(RejectReason r) { return Msg::Rejected{r}; }

// Falls back to a default-constructed value when `create` refuses the text, so a caller that must
// not send that has to check the length first, as `login` does for the URI.
template <std::size_t N>
qk_proto::Bounded<N> bounded(std::string_view text) {
  auto b = qk_proto::Bounded<N>::create(text);
  return b ? std::move(*b) : qk_proto::Bounded<N>{};
}

}  // namespace

// Held by shared pointer, because the handlers keep using it on the homebase's thread
// independently of the `TestAccounts` object. The request methods lock `mu` themselves; the
// helpers `by_token`, `password_ok` and `code_ok` expect it to be held already, since the mutex is
// not recursive.
struct TestAccounts::State {
  struct Account {
    std::array<std::uint8_t, 16> salt{};
    Hash hash{};
    bool approved = false;
    bool totp_set = false;
    std::vector<std::uint8_t> totp_secret;  // set, or provisioned and waiting for VerifyTotp
    // The time step of the last accepted code, handed to the next check; cleared when a new secret
    // is issued.
    std::optional<std::uint64_t> last_step;
    std::vector<std::string> tokens;
    std::vector<qk_proto::SavedConn> saved;
    std::uint64_t requested = 0;  // arrival order of the request
  };

  Options options;
  mutable std::mutex mu;
  // The transparent comparator lets a `string_view` be looked up without building a string.
  std::map<std::string, Account, std::less<>> accounts;
  std::uint64_t arrivals = 0;

  // Searches every account's tokens. The returned pointer may be used only while `mu` is held.
  Account* by_token(std::string_view token) {
    if (token.empty()) return nullptr;
    for (auto& [name, a] : accounts)
      if (std::find(a.tokens.begin(), a.tokens.end(), token) != a.tokens.end()) return &a;
    return nullptr;
  }
  bool password_ok(const Account& a, std::string_view password) const {
    const Hash h = password_hash(a.salt, password);
    return sodium_memcmp(h.data(), a.hash.data(), h.size()) == 0;
  }
  // Changes the account on success by storing the accepted step, so call it last, after every
  // other condition has passed.
  bool code_ok(Account& a, std::string_view code) {
    auto step = qk_crypto::check_totp_code(a.totp_secret, code, now_unix(), a.last_step);
    if (!step) return false;
    a.last_step = step;
    return true;
  }

  // A taken or empty name is `Unavailable` even when the table is full. Only accepted requests
  // take an arrival number, starting at 1.
  Msg create(const Msg::CreateAccount& m) {
    std::lock_guard lock(mu);
    const std::string_view name = m.username.text();
    if (name.empty() || accounts.find(name) != accounts.end()) return rejected(RejectReason::Unavailable);
    if (accounts.size() >= options.max_accounts) return rejected(RejectReason::LimitReached);
    Account a;
    randombytes_buf(a.salt.data(), a.salt.size());
    a.hash = password_hash(a.salt, m.password.text());
    a.approved = options.auto_approve;
    a.requested = ++arrivals;
    accounts.emplace(std::string(name), std::move(a));
    return Msg::Ack{};
  }

  Msg login(const Msg::Login& m) {
    std::lock_guard lock(mu);
    auto it = accounts.find(m.username.text());
    // An unknown name, a wrong password and a missing approval all get the same answer.
    if (it == accounts.end() || !password_ok(it->second, m.password.text()) || !it->second.approved)
      return rejected(RejectReason::NotAuthorized);
    Account& a = it->second;
    // Until `VerifyTotp` succeeds, the code in the request is ignored and each login replaces the
    // secret, so only the latest one provisioned can be confirmed.
    if (!a.totp_set) {
      a.totp_secret.assign(TOTP_SECRET_BYTES, 0);
      randombytes_buf(a.totp_secret.data(), a.totp_secret.size());
      a.last_step.reset();
      auto totp = qk_crypto::build_totp(a.totp_secret);
      if (!totp) return rejected(RejectReason::Unavailable);
      const std::string b32 = totp->secret_b32();
      const std::string uri = "otpauth://totp/Quelmark:" + it->first + "?secret=" + b32 + "&issuer=Quelmark";
      // A 20-byte secret is 32 base32 characters and the fixed text takes 48, so names of up to
      // 176 characters fit. A longer URI would otherwise go out as an empty field.
      if (uri.size() > 256) return rejected(RejectReason::Unavailable);
      return Msg::TotpProvision{bounded<64>(b32), bounded<256>(uri)};
    }
    if (!code_ok(a, m.totp_code.text())) return rejected(RejectReason::NotAuthorized);
    // With a maximum of 2 and tokens A and B, a third login drops A and leaves B and C.
    if (a.tokens.size() >= options.max_tokens_per_account) a.tokens.erase(a.tokens.begin());  // the oldest goes
    std::array<std::uint8_t, 16> raw{};
    randombytes_buf(raw.data(), raw.size());
    // 16 bytes make 32 hex digits; the 33rd place holds the terminating NUL, which the stored
    // token leaves out.
    std::array<char, 33> hex{};
    sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
    a.tokens.emplace_back(hex.data(), 32);
    return Msg::LoginOk{bounded<32>(a.tokens.back()), now_unix() + TOKEN_LIFETIME_SECS};
  }

  // Works once per account: after `totp_set` turns true, further attempts are refused. The code is
  // checked last because a match records its step.
  Msg verify(const Msg::VerifyTotp& m) {
    std::lock_guard lock(mu);
    auto it = accounts.find(m.username.text());
    if (it == accounts.end() || !it->second.approved || it->second.totp_set || it->second.totp_secret.empty() ||
        !code_ok(it->second, m.code.text()))
      return rejected(RejectReason::NotAuthorized);
    it->second.totp_set = true;
    return Msg::Ack{};
  }

  Msg list(std::string_view token) {
    std::lock_guard lock(mu);
    Account* a = by_token(token);
    if (!a) return rejected(RejectReason::NotAuthorized);
    auto entries = qk_proto::BoundedVec<qk_proto::SavedConn, qk_proto::MAX_SAVED_CONNS>::create(a->saved);
    return Msg::SavedConns{entries ? std::move(*entries) : decltype(Msg::SavedConns::entries){}};
  }

  Msg add(const Msg::SavedConnAdd& m) {
    std::lock_guard lock(mu);
    Account* a = by_token(m.token.text());
    if (!a) return rejected(RejectReason::NotAuthorized);
    // Adding a saved id again only changes its label, keeping its place and last-connected time;
    // it succeeds even when the list is full.
    auto it = std::find_if(a->saved.begin(), a->saved.end(), [&](const auto& c) { return c.reri_id == m.reri_id; });
    if (it != a->saved.end()) {
      it->label = m.label;
    } else {
      if (a->saved.size() >= qk_proto::MAX_SAVED_CONNS) return rejected(RejectReason::LimitReached);
      a->saved.push_back(qk_proto::SavedConn{m.reri_id, m.label, 0});
    }
    return Msg::Ack{};
  }

  Msg erase(const Msg::SavedConnDelete& m) {
    std::lock_guard lock(mu);
    Account* a = by_token(m.token.text());
    if (!a) return rejected(RejectReason::NotAuthorized);
    std::erase_if(a->saved, [&](const auto& c) { return c.reri_id == m.reri_id; });
    return Msg::Ack{};
  }

  // An id that is not saved changes nothing and is still answered `Ack`.
  Msg touch(const Msg::SavedConnTouch& m) {
    std::lock_guard lock(mu);
    Account* a = by_token(m.token.text());
    if (!a) return rejected(RejectReason::NotAuthorized);
    for (auto& c : a->saved)
      if (c.reri_id == m.reri_id) c.last_connected_unix = now_unix();
    return Msg::Ack{};
  }

  // Removes just this token, leaving the account's others valid; an unknown token also gets `Ack`.
  Msg logout(std::string_view token) {
    std::lock_guard lock(mu);
    if (Account* a = by_token(token)) std::erase(a->tokens, std::string(token));
    return Msg::Ack{};
  }
};

TestAccounts::TestAccounts(TestHomebase& homebase) : TestAccounts(homebase, Options{}) {}

TestAccounts::TestAccounts(TestHomebase& homebase, Options options) : state_(std::make_shared<State>()) {
  // Set before any handler is installed, since a request may arrive on the homebase's thread right
  // after.
  state_->options = options;
  auto s = state_;
  // Registers one handler for variant `T`. The handler captures the state but not `homebase`,
  // which is used only during construction.
  auto handle = [&homebase, s]<class T>(auto answer) {
    homebase.on<T>([s, answer](const Msg& m, const PeerInfo&) -> std::optional<Msg> {
      const T* v = m.get_if<T>();
      if (!v) return rejected(RejectReason::Unavailable);
      return answer(*s, *v);
    });
  };
  handle.template operator()<Msg::CreateAccount>([](State& st, const Msg::CreateAccount& m) { return st.create(m); });
  handle.template operator()<Msg::Login>([](State& st, const Msg::Login& m) { return st.login(m); });
  handle.template operator()<Msg::VerifyTotp>([](State& st, const Msg::VerifyTotp& m) { return st.verify(m); });
  handle.template operator()<Msg::SavedConnList>(
      [](State& st, const Msg::SavedConnList& m) { return st.list(m.token.text()); });
  handle.template operator()<Msg::SavedConnAdd>([](State& st, const Msg::SavedConnAdd& m) { return st.add(m); });
  handle.template operator()<Msg::SavedConnDelete>(
      [](State& st, const Msg::SavedConnDelete& m) { return st.erase(m); });
  handle.template operator()<Msg::SavedConnTouch>([](State& st, const Msg::SavedConnTouch& m) { return st.touch(m); });
  handle.template operator()<Msg::Logout>([](State& st, const Msg::Logout& m) { return st.logout(m.token.text()); });
}

// False for an unknown name and for an account already approved.
bool TestAccounts::approve(std::string_view username) {
  std::lock_guard lock(state_->mu);
  auto it = state_->accounts.find(username);
  if (it == state_->accounts.end() || it->second.approved) return false;
  it->second.approved = true;
  return true;
}

std::vector<std::string> TestAccounts::approve_all() {
  // `pending` and `approve` each take the lock, so it must not be held here.
  std::vector<std::string> names = pending();
  for (const auto& n : names) approve(n);
  return names;
}

std::vector<std::string> TestAccounts::pending() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::pair<std::uint64_t, std::string>> waiting;
  for (const auto& [name, a] : state_->accounts)
    if (!a.approved) waiting.emplace_back(a.requested, name);
  // The map yields names alphabetically; sorting by arrival number restores request order. If
  // "bob" asked first and "amy" second, the result is bob, amy.
  std::sort(waiting.begin(), waiting.end());
  std::vector<std::string> out;
  for (auto& w : waiting) out.push_back(std::move(w.second));
  return out;
}

std::size_t TestAccounts::account_count() const {
  std::lock_guard lock(state_->mu);
  return state_->accounts.size();
}

// Also returns a secret that is provisioned but not yet confirmed; another login before
// confirmation makes it stale.
std::optional<std::string> TestAccounts::totp_secret_b32(std::string_view username) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->accounts.find(username);
  if (it == state_->accounts.end() || it->second.totp_secret.empty()) return std::nullopt;
  auto totp = qk_crypto::build_totp(it->second.totp_secret);
  if (!totp) return std::nullopt;
  return totp->secret_b32();
}

// Computes the code a client would show at `unix_secs`, from the base32 text alone and without any
// account. Text that does not decode gives none.
std::optional<std::string> TestAccounts::code_for(std::string_view secret_b32, std::uint64_t unix_secs) {
  char* raw = nullptr;
  std::size_t len = 0;
  const std::string b32(secret_b32);
  if (oath_init() != OATH_OK) return std::nullopt;
  if (oath_base32_decode(b32.data(), b32.size(), &raw, &len) != OATH_OK) return std::nullopt;
  std::vector<std::uint8_t> secret(raw, raw + len);
  sodium_memzero(raw, len);
  free(raw);  // NOLINT: liboath's allocation
  auto totp = qk_crypto::build_totp(secret);
  sodium_memzero(secret.data(), secret.size());
  if (!totp) return std::nullopt;
  return totp->code_at(unix_secs);
}

}  // namespace qk_test
