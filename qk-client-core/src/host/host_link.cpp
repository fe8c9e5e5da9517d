/*
 * Keeps at most one homebase connection at a time and gives each one a number. Adopting a
 * connection starts a task that accepts the homebase's streams; each stream is read by a task of
 * its own and queued as a push in one channel that serves all links. Requests and PIN registration
 * go out over the current connection. A failure is reported with the number of the link it
 * happened on, so a late one cannot take down its successor. Coroutines hold the shared State or a
 * weak pointer to it across their waits.
 */
#include "host/host_link.h"

#include <deque>
#include <string>
#include <utility>

#include <qk_runtime/log.h>
#include <qk_transport/rpc.h>

#include "homebase/homebase_link.h"
#include "session/peer_wait.h"

namespace qk_client_core::host {

namespace {

using qk_proto::HomebaseMessage;
using qk_transport::TransportError;
using qk_transport::quic::BiStream;
using qk_transport::quic::Connection;

constexpr std::string_view LOG_TARGET = "qk_client_core::host";

// A push given up: the homebase hears no answer.
void give_up(BiStream& stream) {
  stream.recv.stop(0);
  stream.send.reset(0);
}

}  // namespace

// The pushes of one link: the task that accepts their streams and one task per push read.
struct PushIntake {
  std::uint64_t link = 0;
  Connection connection;
  asio::any_io_executor executor;
  std::shared_ptr<qk_runtime::Clock> clock;
  std::chrono::nanoseconds limit{};
  qk_runtime::Sender<HomebasePush> out;
  // Weak, because State owns the intake: a shared pointer here would keep both alive for good.
  std::weak_ptr<HostLink::State> owner;
  qk_runtime::AbortableFuture<void> acceptor;
  std::deque<qk_runtime::AbortableFuture<void>> readers;  // oldest first
  // Tells an acceptor that already has a stream in hand not to start a reader, which stop() could
  // no longer abort.
  bool stopped = false;

  void stop() {
    stopped = true;
    acceptor.abort();
    for (auto& reader : readers) reader.abort();
    readers.clear();
  }
};

struct HostLink::State {
  State(std::shared_ptr<qk_runtime::Clock> c, HostLinkTimings t) : clock(std::move(c)), timings(t) {
    auto channel = qk_runtime::bounded_channel<HomebasePush>(MAX_PUSHES_WAITING);
    push_tx = std::move(channel.first);
    push_rx = std::move(channel.second);
  }

  std::shared_ptr<qk_runtime::Clock> clock;
  HostLinkTimings timings;
  std::uint64_t adopted = 0;  // links taken so far
  std::uint64_t number = 0;   // of the link that is up; 0: none
  std::optional<Connection> connection;
  std::array<std::uint8_t, 16> salt{};
  std::shared_ptr<PushIntake> intake;
  std::optional<std::pair<std::uint64_t, ErrorChain>> last_drop;
  // The channel belongs to State, not to a link, so pushes queued before a drop stay in it;
  // HomebasePush::link tells which link each came on.
  qk_runtime::Sender<HomebasePush> push_tx;
  qk_runtime::Receiver<HomebasePush> push_rx;
  qk_runtime::Event ended;
  std::optional<ErrorChain> end_reason;

  void drop_link(std::uint64_t which, ErrorChain why) {
    // Reports about a link that is gone are ignored. If a request on link 1 fails after link 2 was
    // adopted, `which` is 1 and `number` is 2, and link 2 stays up. A second report about the same
    // link finds 0 and does nothing, so the first reason is the one kept.
    if (number == 0 || number != which) return;
    if (intake) intake->stop();
    intake.reset();
    connection->close(0, "dropped");
    connection.reset();
    last_drop.emplace(which, std::move(why));
    number = 0;
  }
};

namespace {

// Reads one push within the limit and queues it for the loop or a session.
asio::awaitable<void> read_push(std::shared_ptr<qk_runtime::Clock> clock, std::chrono::nanoseconds limit,
                                std::uint64_t link, BiStream stream, qk_runtime::Sender<HomebasePush> out,
                                std::weak_ptr<HostLink::State> owner) {
  std::optional<tl::expected<std::vector<std::uint8_t>, TransportError>> read;
  // A coroutine cannot co_await inside a catch handler and the clean-up is shared with the
  // timeout, so the handler only sets a flag.
  bool abandoned = false;
  try {
    read = co_await until_deadline(qk_transport::read_rpc_message(stream.recv), *clock, clock->now() + limit);
  } catch (...) {
    abandoned = true;  // a newer push took its place, or the link went
  }
  if (abandoned || !read) {
    if (!abandoned) QK_LOG_DEBUG(LOG_TARGET, "pushed request not read in time; given up");
    give_up(stream);
    co_return;
  }
  if (!*read) {
    // A read error, unlike a timeout, costs the whole link. The owner may be gone by now, in which
    // case there is nothing to drop.
    if (auto state = owner.lock())
      state->drop_link(link, ErrorChain::with_context(std::move(read->error()), "read server rpc"));
    co_return;
  }
  // The push gets a copy of the sending side, so `stream` can still be given up below when the
  // queue is full.
  HomebasePush push{.link = link, .request = std::move(**read), .reply = stream.send};
  if (!out.try_send(std::move(push))) {
    QK_LOG_WARN(LOG_TARGET, "too many homebase pushes waiting; one given up");
    give_up(stream);
  }
}

asio::awaitable<void> accept_pushes(std::shared_ptr<PushIntake> intake) {
  for (;;) {
    tl::expected<BiStream, qk_transport::quic::StreamError> accepted =
        tl::unexpected(qk_transport::quic::StreamError::closed());
    try {
      accepted = co_await intake->connection.accept_bi();
    } catch (...) {
      co_return;  // stopped
    }
    // The link's end is seen by whoever waits on its connection.
    if (!accepted || intake->stopped) co_return;
    // Finished readers are removed first, so that only reads still running count towards the
    // limit.
    std::erase_if(intake->readers, [](const qk_runtime::AbortableFuture<void>& r) { return r.is_done(); });
    if (intake->readers.size() >= MAX_PUSHES_READ) {
      QK_LOG_WARN(LOG_TARGET, "too many homebase pushes being read; the oldest given up");
      // The newest push wins: aborting the oldest reader makes its wait throw, and read_push then
      // gives up that stream.
      intake->readers.front().abort();
      intake->readers.pop_front();
    }
    intake->readers.emplace_back(intake->executor, read_push(intake->clock, intake->limit, intake->link,
                                                             std::move(*accepted), intake->out, intake->owner));
  }
}

}  // namespace

HostLink::HostLink(std::shared_ptr<qk_runtime::Clock> clock, HostLinkTimings timings)
    : state_(std::make_shared<State>(std::move(clock), timings)) {}

const HostLinkTimings& HostLink::timings() const { return state_->timings; }
qk_runtime::Clock& HostLink::clock() const { return *state_->clock; }

std::uint64_t HostLink::adopt(Connection connection, const std::array<std::uint8_t, 16>& salt,
                              const asio::any_io_executor& executor) {
  State& s = *state_;
  // The old link is dropped before the number changes, so its tasks are stopped and its drop
  // reason is filed under its own number.
  if (s.number != 0) s.drop_link(s.number, ErrorChain::msg("replaced by a new link"));
  // Counting up before use makes the first link 1 and leaves 0 to mean no link; numbers are not
  // reused after a drop.
  s.number = ++s.adopted;
  s.connection = connection;
  s.salt = salt;
  auto intake = std::make_shared<PushIntake>();
  intake->link = s.number;
  intake->connection = std::move(connection);
  intake->executor = executor;
  intake->clock = s.clock;
  intake->limit = s.timings.request_limit;
  intake->out = s.push_tx;
  intake->owner = state_;
  intake->acceptor = qk_runtime::AbortableFuture<void>(executor, accept_pushes(intake));
  s.intake = std::move(intake);
  return s.number;
}

// Without a link the number is 0 and drop_link returns at once, so no reason is recorded.
void HostLink::drop(ErrorChain why) { state_->drop_link(state_->number, std::move(why)); }

// Only the latest drop is remembered; asking about an earlier link gives nothing.
std::optional<ErrorChain> HostLink::drop_reason(std::uint64_t number) const {
  if (state_->last_drop && state_->last_drop->first == number) return state_->last_drop->second;
  return std::nullopt;
}

void HostLink::end(ErrorChain why) {
  // The reason is stored before the event is set, so whoever wakes on `ended` finds it. The link
  // itself is not dropped here.
  state_->end_reason = std::move(why);
  state_->ended.set();
}

qk_runtime::Event& HostLink::ended() const { return state_->ended; }
std::optional<ErrorChain> HostLink::end_reason() const { return state_->end_reason; }

bool HostLink::up() const { return state_->number != 0; }
std::uint64_t HostLink::number() const { return state_->number; }
std::optional<Connection> HostLink::connection() const { return state_->connection; }

std::optional<std::array<std::uint8_t, 16>> HostLink::salt() const {
  // The salt's bytes stay in State after a drop, so the number decides whether they still count.
  if (state_->number == 0) return std::nullopt;
  return state_->salt;
}

asio::awaitable<tl::expected<HomebaseMessage, TransportError>> HostLink::request(HomebaseMessage request,
                                                                                 std::string_view context) {
  const std::shared_ptr<State> state = state_;
  if (!state->connection) co_return tl::unexpected(TransportError::connection("no homebase link"));
  // Number and connection are taken together before the wait, since another link may be adopted
  // while the reply is pending.
  const std::uint64_t link = state->number;
  Connection connection = *state->connection;
  auto reply = co_await qk_transport::send_rpc_within(std::move(connection), std::move(request), *state->clock,
                                                      state->timings.request_limit, context);
  // A reply that did not decode came from a homebase that answers; anything else is the link's.
  if (!reply && reply.error().kind() != TransportError::Kind::Proto) state->drop_link(link, ErrorChain(reply.error()));
  co_return reply;
}

asio::awaitable<Result<void>> HostLink::register_pin(const qk_crypto::Pin& pin, qk_runtime::BlockingPool* pool) {
  const std::shared_ptr<State> state = state_;
  if (!state->connection) co_return ErrorChain::msg("no homebase link");
  const std::uint64_t link = state->number;
  Connection connection = *state->connection;
  const std::array<std::uint8_t, 16> salt = state->salt;
  Result<void> registered =
      co_await register_pin_lookup(connection, pin, salt, *state->clock, pool, state->timings.request_limit);
  // Any failure drops the link here, whereas request() spares it when a reply merely failed to
  // decode.
  if (!registered) state->drop_link(link, registered.error());
  co_return registered;
}

// The answer goes out on the push's own stream, so the current link is neither consulted nor
// dropped.
asio::awaitable<void> HostLink::answer(qk_transport::quic::SendStream reply, HomebaseMessage answer) const {
  const std::shared_ptr<State> state = state_;
  co_await qk_transport::host_rpc_within(std::move(reply), std::move(answer), *state->clock,
                                         state->timings.request_limit);
}

qk_runtime::Receiver<HomebasePush>& HostLink::pushes() const { return state_->push_rx; }

}  // namespace qk_client_core::host
