// The test homebase's part for hosts and viewers: remembered registrations and
// candidates, and the rendezvous it sets up for a viewer's ConnectRequest.
#include "test_homebase.h"

#include "test_homebase_state.h"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <random>

namespace qk_test {

namespace {

using M = HomebaseMessage;

// The generator is shared by all callers, so its own mutex guards each draw. Each byte keeps the
// low eight bits of one 64-bit number.
qk_proto::SessionId random_session_id() {
  static std::mutex m;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(m);
  qk_proto::SessionId id;
  for (auto& b : id.bytes) b = static_cast<std::uint8_t>(gen());
  return id;
}

// A failed push keeps its error, so the record can tell "answered with an error" from "not
// answered yet".
PushResultText as_text(const PushResult& r) {
  if (!r) return tl::make_unexpected(r.error());
  return qk_proto::to_debug_string(*r);
}

// Longer text is cut, not refused: a 300-byte name put into 256 bytes keeps its first 256. The cut
// is what lets the result be dereferenced without a check.
template <std::size_t N>
qk_proto::Bounded<N> bounded_text(std::string_view text) {
  auto b = qk_proto::Bounded<N>::create(text.substr(0, N));
  return std::move(*b);
}

}  // namespace

// The caller holds `mu`. A reri without a set name gets one from its id, so 7 becomes "reri-7".
std::string TestHomebase::State::name_of(qk_proto::ReriId reri) const {
  auto it = names.find(reri.value);
  return it != names.end() ? it->second : fmt::format("reri-{}", reri.value);
}

HomebaseMessage TestHomebase::State::default_answer(const HomebaseMessage& request, const PeerInfo& peer) {
  if (const auto* connect = request.get_if<M::ConnectRequest>()) return rendezvous_for(*connect, peer);
  return default_reply(request);
}

void TestHomebase::State::observe(const HomebaseMessage& request, const PeerInfo& peer, const HomebaseMessage& reply) {
  // A request that a test made the homebase refuse leaves no trace in the tables, just as if it
  // had not registered.
  if (!reply.is<M::Ack>()) return;
  std::lock_guard lock(mu);
  if (const auto* reg = request.get_if<M::RegisterPinLookup>()) {
    // A new registration replaces the old one, so a host can be found only by its latest lookup.
    // Tables keyed by reri need the peer's id; the failure and heartbeat logs below accept a peer
    // without one.
    if (peer.reri_id) lookup_of[peer.reri_id->value] = reg->pin_lookup.bytes();
  } else if (const auto* report = request.get_if<M::CandidateReport>()) {
    if (peer.reri_id) candidates_of[peer.reri_id->value] = report->candidates.items();
  } else if (const auto* failed = request.get_if<M::PakeFailed>()) {
    pake_failures.push_back(PakeFailureRecord{peer.reri_id, failed->session_id});
  } else if (const auto* beat = request.get_if<M::SessionHeartbeat>()) {
    heartbeats.push_back(HeartbeatRecord{peer.reri_id, *beat});
  } else {
    // Nothing changed, so the waiting threads are not woken.
    return;
  }
  cv.notify_all();
}

// Finds the host whose registered lookup equals the viewer's, builds one offer for each side and
// returns the viewer's as the reply. The host's copy is pushed separately by `announce`. `mu` is
// held throughout, so both offers come from the same options, names and candidates.
HomebaseMessage TestHomebase::State::rendezvous_for(const HomebaseMessage::ConnectRequest& request,
                                                    const PeerInfo& peer) {
  if (!peer.reri_id) return M::Rejected{qk_proto::RejectReason::NotAuthorized};
  const qk_proto::ReriId viewer = *peer.reri_id;

  std::lock_guard lock(mu);
  std::optional<qk_proto::ReriId> host;
  // The search doesn't stop at the first match. The map runs in ascending id order, so if reris 3
  // and 8 registered the same lookup, 8 is chosen.
  for (const auto& [reri, lookup] : lookup_of) {
    if (lookup == request.pin_lookup.bytes()) host = qk_proto::ReriId{reri};
  }
  if (!host) return M::Rejected{qk_proto::RejectReason::Unavailable};

  // The wall clock is used because the offer carries Unix time in microseconds. It is computed
  // once, so both sides receive the same moment.
  const auto punch = std::chrono::system_clock::now() + rendezvous_options.punch_delay;
  const auto punch_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(punch.time_since_epoch()).count());
  const qk_proto::SessionId session = random_session_id();
  // `other` is the far side, whose candidates go into the offer; session, token, relay address and
  // punch time are the same in both.
  auto offer_with = [&](qk_proto::ReriId other) {
    qk_proto::RendezvousOffer offer;
    offer.session_id = session;
    std::vector<qk_proto::Candidate> list;
    // A peer that reported nothing, or an option that withholds candidates, gives an empty list,
    // and the offer is still made.
    if (auto it = candidates_of.find(other.value); it != candidates_of.end() && rendezvous_options.offer_candidates) {
      list = it->second;
    }
    offer.peer_candidates =
        std::move(*qk_proto::BoundedVec<qk_proto::Candidate, qk_proto::MAX_CANDIDATES>::create(std::move(list)));
    Bytes token = rendezvous_options.relay_token;
    // Appending the session id gives each session its own relay token while both sides still share
    // it. The configured token plus the id must fit the 512 bytes below.
    if (rendezvous_options.token_per_session) token.insert(token.end(), session.bytes.begin(), session.bytes.end());
    offer.relay_token = std::move(*qk_proto::Bounded<512>::create(token));
    offer.relay_addr = bounded_text<64>(rendezvous_options.relay_addr);
    offer.punch_at_unix_us = punch_us;
    return offer;
  };

  // To the host: the viewer's candidates and name; to the viewer: the host's.
  qk_proto::RendezvousReady to_host{offer_with(viewer), viewer, bounded_text<256>(name_of(viewer))};
  qk_proto::RendezvousReady to_viewer{offer_with(*host), *host, bounded_text<256>(name_of(*host))};
  HomebaseMessage incoming = M::IncomingConnect{session, viewer, bounded_text<256>(name_of(viewer))};

  // The answers start out empty and `announce` fills them in. It gets an index, since a later
  // `push_back` may move the records and break a reference.
  rendezvous.push_back(RendezvousRecord{session, viewer, *host, punch_us, std::nullopt, std::nullopt});
  const std::size_t index = rendezvous.size() - 1;
  // The coroutine owns a reference to the state, and the viewer's reply doesn't wait for the host
  // to answer.
  asio::co_spawn(
      ctx, announce(shared_from_this(), index, *host, std::move(incoming), M::RendezvousReady{std::move(to_host)}),
      asio::detached);
  return M::RendezvousReady{std::move(to_viewer)};
}

// Pushes to the host in a fixed order: the incoming call first, then, once that push has finished,
// the offer. A failed first push is recorded but doesn't stop the second.
asio::awaitable<void> TestHomebase::State::announce(std::shared_ptr<State> self, std::size_t index,
                                                    qk_proto::ReriId host, HomebaseMessage incoming,
                                                    HomebaseMessage ready) {
  auto first = co_await push(self, PushTarget{host, std::nullopt}, std::move(incoming));
  {
    // The block ends the lock before the next `co_await`; a mutex held across a suspension would
    // stall other work that needs `mu`.
    std::lock_guard lock(self->mu);
    self->rendezvous[index].incoming_answer = as_text(first);
  }
  auto second = co_await push(self, PushTarget{host, std::nullopt}, std::move(ready));
  std::lock_guard lock(self->mu);
  // Written last, so a record with this field set has both answers.
  self->rendezvous[index].ready_answer = as_text(second);
  self->cv.notify_all();
}

// ---- public side -----------------------------------------------------------------------

std::optional<Bytes> TestHomebase::registered_lookup(qk_proto::ReriId reri) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->lookup_of.find(reri.value);
  if (it == state_->lookup_of.end()) return std::nullopt;
  return it->second;
}

// Passing the lookup already seen as `not_this` waits for a fresh one: with A registered, the call
// returns only when B replaces it, or with nothing at the timeout.
std::optional<Bytes> TestHomebase::wait_for_registered_lookup(qk_proto::ReriId reri, std::optional<Bytes> not_this,
                                                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  std::optional<Bytes> found;
  state_->cv.wait_for(lock, timeout, [&] {
    auto it = state_->lookup_of.find(reri.value);
    if (it == state_->lookup_of.end() || (not_this && it->second == *not_this)) return false;
    // Copied while the predicate holds the lock, so the value returned is the one that met the
    // condition.
    found = it->second;
    return true;
  });
  return found;
}

// An unknown reri and one that reported an empty list look the same to the caller.
std::vector<qk_proto::Candidate> TestHomebase::reported_candidates(qk_proto::ReriId reri) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->candidates_of.find(reri.value);
  return it == state_->candidates_of.end() ? std::vector<qk_proto::Candidate>{} : it->second;
}

std::vector<PakeFailureRecord> TestHomebase::pake_failures() const {
  std::lock_guard lock(state_->mu);
  return state_->pake_failures;
}

std::vector<HeartbeatRecord> TestHomebase::heartbeats() const {
  std::lock_guard lock(state_->mu);
  return state_->heartbeats;
}

std::vector<RendezvousRecord> TestHomebase::rendezvous() const {
  std::lock_guard lock(state_->mu);
  return state_->rendezvous;
}

// Failed pushes count as answered too, because their error fills `ready_answer`. The total covers
// all rendezvous since the start, not just those after the call.
bool TestHomebase::wait_for_rendezvous_answers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    std::size_t done = 0;
    for (const auto& r : state_->rendezvous) done += r.ready_answer.has_value() ? 1 : 0;
    return done >= n;
  });
}

// Offers already built keep their old values; the next `ConnectRequest` uses the new ones.
void TestHomebase::set_rendezvous_options(RendezvousOptions options) {
  std::lock_guard lock(state_->mu);
  state_->rendezvous_options = std::move(options);
}

void TestHomebase::set_reri_name(qk_proto::ReriId reri, std::string name) {
  std::lock_guard lock(state_->mu);
  state_->names[reri.value] = std::move(name);
}

PushResult TestHomebase::terminate_session(qk_proto::ReriId reri, const qk_proto::SessionId& session_id,
                                           std::chrono::milliseconds timeout) {
  return push(reri, M::TerminateSession{session_id}, timeout);
}

}  // namespace qk_test
