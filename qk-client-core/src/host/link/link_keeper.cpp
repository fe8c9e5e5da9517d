/*
 * Keeps one connection to the homebase up until it is stopped or meets an error that no retry can
 * mend. Each round connects, fetches the salt, reports candidates and registers the PIN; the
 * finished link is then handed to the shared HostLink and the optional slot, and watched by
 * probes. A lost link is withdrawn from both before the next round starts. The PIN state is shared
 * with code that may rotate it while a step here is suspended, so rotation counts are compared
 * after registering and again on publishing.
 */
#include "host/link/link_keeper.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <qk_runtime/log.h>
#include <qk_runtime/sleep.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "channels/event_send.h"
#include "homebase/homebase_link.h"
#include "homebase/homebase_link_internal.h"
#include "host/link/run_host_internal.h"
#include "session/peer_wait.h"

namespace qk_client_core::host {

namespace {

using qk_transport::quic::Connection;
using qk_transport::quic::ConnectionError;

constexpr const char* HOST_TARGET = "qk_client_core::host";

// A link established and not yet handed out.
struct Established {
  Connection connection;
  std::array<std::uint8_t, 16> salt{};
};

// The connection's end; an abort of the wait reads as an internal end.
asio::awaitable<ConnectionError> wait_closed(Connection connection) {
  // An aborted wait throws; turning that into a value lets the future finish normally while the
  // watch is being torn down.
  try {
    co_return co_await connection.closed();
  } catch (...) {
    co_return ConnectionError::internal("no longer watched");
  }
}

// Holds its arguments by reference, so they must outlive run().
class Keeper {
 public:
  explicit Keeper(LinkKeeperArgs& args)
      : a_(args), clock_(args.link.clock()), timings_(args.link.timings()), rng_(std::random_device{}()) {}

  // Ok means stopped; an error means an unmendable failure, which has also been set as the
  // HostLink's end.
  asio::awaitable<Result<void>> run() {
    executor_ = co_await asio::this_coro::executor;
    std::uint32_t attempt = 0;
    // Limits the offline event to one per outage: the first failed attempt or the loss of a link
    // sends it, and later failures stay quiet until a link is published.
    bool offline_shown = false;
    for (;;) {
      std::optional<Result<Established>> linked = co_await unless_stopped(establish());
      if (!linked) co_return Result<void>{};
      if (!*linked) {
        ErrorChain error = std::move(linked->error());
        if (unmendable(error)) {
          a_.link.end(error);
          co_return error;
        }
        if (!offline_shown) {
          offline_shown = true;
          co_await say_online(false);
        }
        QK_LOG_WARN(HOST_TARGET, "homebase reconnect failed, retrying", {{"error", error}, {"attempt", attempt}});
        // Attempts count from 0 and the cap bounds the result: a computed 40 s under a 30 s cap
        // waits 30 s.
        const std::chrono::nanoseconds delay =
            std::min<std::chrono::nanoseconds>(reconnect_delay(attempt), timings_.max_retry_delay);
        if (!co_await unless_stopped(qk_runtime::sleep_for(clock_, delay))) co_return Result<void>{};
        ++attempt;
        continue;
      }

      Established link = std::move(**linked);
      const std::uint64_t number = co_await publish(link);
      offline_shown = false;

      std::optional<ErrorChain> lost = co_await watch(number, link.connection);
      if (!lost) co_return Result<void>{};
      QK_LOG_WARN(HOST_TARGET, "homebase link lost; reconnecting", {{"error", *lost}});
      // The link is withdrawn before the offline event is sent, since sending may suspend and
      // other code must not pick up the dead connection meanwhile.
      a_.link.drop(*lost);
      if (a_.slot) a_.slot->clear();
      offline_shown = true;
      co_await say_online(false);
      attempt = 0;
    }
  }

 private:
  template <class T>
  asio::awaitable<std::optional<T>> unless_stopped(asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    // An awaitable does not run until awaited, so with the stop already set the operation is never
    // begun.
    if (a_.stop.is_set()) co_return std::nullopt;
    // Whichever finishes first cancels the other; index 0 is the operation, index 1 the stop.
    auto raced = co_await (std::move(op) || a_.stop.wait());
    if (raced.index() == 0) co_return std::move(std::get<0>(raced));
    co_return std::nullopt;
  }
  asio::awaitable<bool> unless_stopped(asio::awaitable<void> op) {
    using namespace asio::experimental::awaitable_operators;
    if (a_.stop.is_set()) co_return false;
    auto raced = co_await (std::move(op) || a_.stop.wait());
    co_return raced.index() == 0;
  }

  asio::awaitable<void> say_online(bool online) {
    ClientEvent event = ClientEvent::HomebaseOnline{online};
    (void)co_await send_event(a_.events, std::move(event));
  }

  // Connects, fetches the salt, reports the candidate and registers the PIN, each step within
  // the request limit.
  asio::awaitable<Result<Established>> establish() {
    // Two layers of result: an empty outer one means the deadline passed, an inner error means the
    // connect itself failed.
    auto connected = co_await until_deadline(connect_homebase(a_.endpoint, a_.homebase, a_.key_pin, &a_.identity),
                                             clock_, clock_.now() + timings_.request_limit);
    if (!connected) {
      // The cast drops fractions, so a limit of 1500 ms reads as "1 s".
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timings_.request_limit).count();
      co_return ErrorChain::msg(fmt::format("the homebase did not answer the QUIC handshake within {} s", secs))
          .context("homebase connection");
    }
    if (!*connected) co_return std::move(connected->error()).context("homebase connection");
    Established link{.connection = std::move(**connected)};
    QK_LOG_INFO(HOST_TARGET, "connected to homebase (device-authenticated)",
                {{"homebase", socket_address_text(a_.homebase)}});
    auto salt = co_await get_salt(link.connection, clock_, timings_.request_limit);
    if (!salt) co_return std::move(salt.error());
    link.salt = *salt;
    auto reported = co_await report_candidates(a_.endpoint, link.connection, clock_, timings_.request_limit);
    if (!reported) co_return std::move(reported.error());
    // The PIN as it stands once the homebase has taken it: one made meanwhile (a rotation
    // that found no link) is registered in its place.
    for (;;) {
      // Read before the registration suspends. If it reads 3 and a rotation makes it 4 meanwhile,
      // the check below fails and the new PIN is registered; the loop ends once a pass sees no
      // change.
      const std::uint64_t rotation = a_.pin.rotations;
      auto registered = co_await register_pin_lookup(link.connection, a_.pin.pin, link.salt, clock_, a_.blocking_pool,
                                                     timings_.request_limit);
      if (!registered) co_return std::move(registered.error());
      if (a_.pin.rotations == rotation) break;
    }
    co_return std::move(link);
  }

  // The link to the HostLink and the slot; the PIN shown when it is not yet; online.
  asio::awaitable<std::uint64_t> publish(const Established& link) {
    // The number identifies this link later, when its drop reason or salt is asked for.
    const std::uint64_t number = a_.link.adopt(link.connection, link.salt, executor_);
    if (a_.slot) {
      auto own = candidate_report(a_.endpoint);
      a_.slot->set(HomebaseConnectionHandle(link.connection, executor_),
                   own ? std::optional<qk_proto::HomebaseMessage>(std::move(*own)) : std::nullopt);
    }
    // Runs after registration, so a viewer is shown a PIN the homebase already knows, and before
    // the online event.
    if (a_.pin.shown_rotation != a_.pin.rotations) {
      // A PIN the homebase took only now: the one shown before it cannot be used any more.
      a_.pin.shown_rotation = a_.pin.rotations;
      ClientEvent changed = ClientEvent::PinChanged{qk_crypto::format_pin(a_.pin.pin)};
      (void)co_await send_event(a_.events, std::move(changed));
    }
    co_await say_online(true);
    co_return number;
  }

  // Until link `number` is lost (why) or the keeper is stopped (none).
  asio::awaitable<std::optional<ErrorChain>> watch(std::uint64_t number, Connection connection) {
    // One wait for the close spans all rounds of the loop instead of being started anew with each
    // probe.
    qk_runtime::AbortableFuture<ConnectionError> closed(executor_, wait_closed(connection));
    // Declared after the future, so it is destroyed first and aborts the wait on every way out.
    struct StopWatching {
      qk_runtime::AbortableFuture<ConnectionError>& closed;
      ~StopWatching() { closed.abort(); }
    } stop_watching{closed};
    qk_runtime::Ticker probe(clock_, timings_.probe_period, qk_runtime::Ticker::First::AfterPeriod);
    for (;;) {
      // Index 0 is the close, 1 a probe tick, 2 the stop.
      auto got = co_await qk_runtime::select(rng_, closed.future(), probe, a_.stop);
      if (got.index() == 2) co_return std::nullopt;
      if (got.index() == 0) {
        // A link dropped on purpose through HostLink has its own reason, which says more than the
        // bare close.
        if (auto reason = a_.link.drop_reason(number)) co_return std::move(*reason);
        co_return ErrorChain::prefixed("homebase connection lost: ", std::get<0>(got));
      }
      auto checked = co_await unless_stopped(get_salt(connection, clock_, timings_.request_limit));
      if (!checked) co_return std::nullopt;
      if (auto failed = probe_failure(*checked, link_salt(number))) co_return std::move(*failed);
    }
  }

  // None once the HostLink holds another link; the probe then checks just that an answer came.
  std::optional<std::array<std::uint8_t, 16>> link_salt(std::uint64_t number) const {
    return a_.link.number() == number ? a_.link.salt() : std::nullopt;
  }

  // What a probe's answer says of the link: nothing when the homebase answered as it should.
  // A refusal that a retry may mend still shows the homebase answering; another salt means
  // the lookup value registered is no longer the one the homebase matches.
  static std::optional<ErrorChain> probe_failure(const Result<std::array<std::uint8_t, 16>>& answer,
                                                 const std::optional<std::array<std::uint8_t, 16>>& salt) {
    if (!answer) {
      if (answer.error().root_is<HomebaseRefusal>() && !unmendable(answer.error())) return std::nullopt;
      // Even an unmendable refusal merely ends the watch here; run() reconnects, and a failure
      // there decides whether to give up.
      return answer.error();
    }
    if (salt && *answer != *salt) return ErrorChain::msg("the homebase gave another salt");
    return std::nullopt;
  }

  LinkKeeperArgs& a_;
  qk_runtime::Clock& clock_;
  const HostLinkTimings timings_;
  std::minstd_rand rng_;
  // Set at the start of run(), before publish() and watch() use it.
  asio::any_io_executor executor_;
};

}  // namespace

// Judges the root cause, so added context does not matter. Anything unrecognised, such as a
// handshake timeout, counts as mendable and is retried.
bool unmendable(const ErrorChain& error) {
  using qk_transport::quic::ConnectError;
  if (const auto* connect = error.root_as<ConnectError>()) {
    if (connect->kind != ConnectError::Kind::Connection) return true;
    // A connection failure is final just for a TLS alert; without details it is retried.
    return connect->connection && connect->connection->kind == ConnectionError::Kind::TlsAlert;
  }
  if (const auto* refusal = error.root_as<HomebaseRefusal>()) {
    return refusal->reason == qk_proto::RejectReason::NotAuthorized ||
           refusal->reason == qk_proto::RejectReason::VersionMismatch;
  }
  return false;
}

// Taking the arguments by value keeps them in this coroutine's frame for as long as the keeper
// refers to them.
asio::awaitable<Result<void>> keep_homebase_link(LinkKeeperArgs args) {
  Keeper keeper(args);
  co_return co_await keeper.run();
}

}  // namespace qk_client_core::host
