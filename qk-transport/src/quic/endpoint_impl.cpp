/*
 * Runs one UDP socket for many connections. The receive loop reads packets in batches and routes
 * each by its destination connection id; an unknown id can start a new server connection, subject
 * to limits and a Retry check. Connections touched by a batch write only after the whole batch was
 * delivered, and those the socket refuses wait until it is writable. Finished incoming connections
 * queue for accept until they are taken, pushed out or expired. Closing aborts the connections
 * first and shuts the socket last.
 */
#include "quic/endpoint_impl.h"

#include "quic/connection_impl.h"

#include <qk_runtime/log.h>

#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>

namespace qk_transport::quic::detail {

namespace {
// Receive calls per wake-up before other work gets a turn.
constexpr std::size_t MAX_RECEIVE_CALLS = 4;
constexpr std::string_view TARGET = "qk_transport::quic";
// Largest UDP payload a connection writes (the path-MTU discovery bound is below it).
constexpr std::size_t TX_BUFFER_SIZE = UdpSender::SLOT;

// Gives -1 for a closed socket, which receive_ready tests for.
int native(asio::ip::udp::socket& s) { return s.is_open() ? s.native_handle() : -1; }

// ngtcp2 counts durations in nanoseconds, so 10 ms becomes 10,000,000.
ngtcp2_duration as_ngtcp2(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
}  // namespace

// Ids are raw bytes and may contain zeros, so the string is built with an explicit length.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The executor and the descriptor are taken from socket_, as the parameter has already been moved
// from.
EndpointImpl::EndpointImpl(asio::ip::udp::socket socket)
    : socket_(std::move(socket)),
      ex_(socket_.get_executor()),
      accept_notify_(ex_),
      accept_timer_(ex_),
      txbuf_(TX_BUFFER_SIZE),
      caps_(probe_udp_socket(native(socket_))),
      sender_(caps_.send),
      receiver_(caps_) {
  // Fresh secrets for each endpoint mean that a Retry token is accepted only by the endpoint that
  // issued it.
  fill_random(reset_secret_.data(), reset_secret_.size());
  fill_random(token_secret_.data(), token_secret_.size());
  asio::error_code ec;
  local_ = socket_.local_endpoint(ec);
}

EndpointImpl::~EndpointImpl() = default;

// The coroutine receives its own shared pointer, so the endpoint lives at least as long as its
// loop.
void EndpointImpl::start() { asio::co_spawn(ex_, receive_loop(shared_from_this()), asio::detached); }

void EndpointImpl::close(std::uint64_t code, std::string_view reason) {
  if (closed_ || closing_) return;
  // Stops a nested close while the connections are being aborted. closed_ is set only after that,
  // because send_to drops packets once it is true.
  closing_ = true;
  // Iterates over a copy, since untrack changes conns_ and may be called during an abort.
  auto conns = conns_;
  for (auto& [ptr, c] : conns) c->abort_for_endpoint_close(code, reason);
  closed_ = true;
  conns_.clear();
  by_cid_.clear();
  accepted_.clear();
  accept_timer_.cancel();
  server_.reset();
  sender_.clear();
  touched_.clear();
  asio::error_code ec;
  socket_.close(ec);
  // Wakes waiting accept calls, which find the queue empty and closed_ set and return null.
  accept_notify_.notify();
}

// Returns the oldest usable connection the filter accepts and leaves the others in place. The
// filter runs while the queue is being walked, so it must not change that queue.
std::shared_ptr<ConnectionImpl> EndpointImpl::take(const Endpoint::IncomingFilter& wanted) {
  for (auto it = accepted_.begin(); it != accepted_.end();) {
    const auto state = it->conn->state();
    if (state == ConnectionImpl::State::Closing || state == ConnectionImpl::State::Draining ||
        state == ConnectionImpl::State::Closed) {
      // Ended while it waited (its peer gave up): nobody can use it.
      it->conn->taken();
      it = accepted_.erase(it);
      continue;
    }
    if (wanted && !wanted(Endpoint::Incoming{it->conn->started_at(), it->conn->remote_address()})) {
      ++it;
      continue;
    }
    auto c = std::move(it->conn);
    accepted_.erase(it);
    c->taken();
    return c;
  }
  return nullptr;
}

// Each wake-up runs the filter over the whole queue again, so several callers with different
// filters can wait at once.
asio::awaitable<std::shared_ptr<ConnectionImpl>> EndpointImpl::accept(Endpoint::IncomingFilter wanted) {
  auto keep = shared_from_this();
  for (;;) {
    if (auto c = take(wanted)) co_return c;
    if (closed_) co_return nullptr;
    co_await accept_notify_.wait();
  }
}

void EndpointImpl::push_accepted(std::shared_ptr<ConnectionImpl> c) {
  if (closed_) return;
  // A full queue gives up its oldest entry: the connection a session is about to wait
  // for is the one that just arrived.
  while (!accepted_.empty() && accepted_.size() >= std::max<std::size_t>(limits_.max_accept_queue, 1)) {
    auto old = std::move(accepted_.front().conn);
    accepted_.pop_front();
    QK_LOG_DEBUG(TARGET, "accept queue full: closing the oldest waiting connection");
    old->close_unaccepted();
  }
  // The same grace is added to the arrival time, so while the limits stay unchanged deadlines rise
  // from front to back, and only the front needs a timer.
  accepted_.push_back(Queued{std::move(c), std::chrono::steady_clock::now() + limits_.accept_grace});
  accept_notify_.notify();
  arm_accept_timer();
}

// One wait at a time. If the front entry is taken early, the timer still fires at the old
// deadline, finds nothing due and is set for the new front.
void EndpointImpl::arm_accept_timer() {
  if (accept_timer_armed_ || accepted_.empty() || closed_) return;
  accept_timer_armed_ = true;
  accept_timer_.expires_at(accepted_.front().deadline);
  // A weak pointer keeps a pending timer from holding the endpoint alive. After close the handler
  // still runs, and expire_accept_queue returns on closed_.
  accept_timer_.async_wait([w = weak_from_this()](const asio::error_code&) {
    if (auto self = w.lock()) {
      self->accept_timer_armed_ = false;
      self->expire_accept_queue();
    }
  });
}

void EndpointImpl::expire_accept_queue() {
  if (closed_) return;
  const auto now = std::chrono::steady_clock::now();
  while (!accepted_.empty() && accepted_.front().deadline <= now) {
    auto old = std::move(accepted_.front().conn);
    // Removed from the queue before it is closed, so nothing that runs during the close can find
    // it there.
    accepted_.pop_front();
    QK_LOG_DEBUG(TARGET, "closing an incoming connection nobody accepted");
    old->close_unaccepted();
  }
  arm_accept_timer();
}

// Only answers whether n more bytes fit; it counts nothing itself. With a per-connection limit of
// 1000 and 900 held, 100 more fit and 101 do not, and the endpoint-wide total must have room as
// well.
bool EndpointImpl::reserve_incoming(std::size_t held, std::size_t n) const {
  return held + n <= limits_.incoming_buffer_per_connection && incoming_bytes_ + n <= limits_.incoming_buffer_total;
}

// Several ids can lead to the same connection; an id that is already present is pointed to the new
// one.
void EndpointImpl::add_cid(const std::string& cid, const std::shared_ptr<ConnectionImpl>& c) {
  if (!closed_) by_cid_[cid] = c;
}

void EndpointImpl::remove_cid(const std::string& cid) { by_cid_.erase(cid); }

// The map holds an owning pointer, so a tracked connection lives until untrack or close.
void EndpointImpl::track(const std::shared_ptr<ConnectionImpl>& c) {
  if (!closed_) conns_[c.get()] = c;
}

void EndpointImpl::untrack(ConnectionImpl* c) { conns_.erase(c); }

// Returns a snapshot with its own references, so callers can go through it while connections are
// removed.
std::vector<std::shared_ptr<ConnectionImpl>> EndpointImpl::connections() const {
  std::vector<std::shared_ptr<ConnectionImpl>> out;
  out.reserve(conns_.size());
  for (const auto& [ptr, c] : conns_) out.push_back(c);
  return out;
}

// False means only that the socket is full and the packet should be tried again later. True covers
// both a sent packet and one that was given up.
bool EndpointImpl::send_to(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len) {
  if (closed_) return true;
  asio::error_code ec;
  socket_.send_to(asio::buffer(data, len), to, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::no_buffer_space)
    return false;
  if (!ec) {
    ++stats_.send_calls;
    ++stats_.packets_sent;
  }
  // Other failures lose the packet, as the network could; loss recovery deals with it.
  return true;
}

// False means that packets are still waiting for the socket; arm_write_wait then waits for it once
// more.
bool EndpointImpl::send_queued() {
  if (closed_) {
    sender_.clear();
    return true;
  }
  if (sender_.empty()) return true;
  return sender_.send(socket_.native_handle(), stats_);
}

// A connection is listed once however often it asks, and only weakly, so waiting does not keep it
// alive.
void EndpointImpl::wait_writable(const std::shared_ptr<ConnectionImpl>& c) {
  for (const auto& w : write_waiters_)
    if (w.lock() == c) {
      arm_write_wait();
      return;
    }
  write_waiters_.push_back(c);
  arm_write_wait();
}

void EndpointImpl::arm_write_wait() {
  // One wait on the socket serves all waiters.
  if (write_wait_armed_ || closed_) return;
  write_wait_armed_ = true;
  socket_.async_wait(asio::ip::udp::socket::wait_write, [self = shared_from_this()](const asio::error_code& ec) {
    self->write_wait_armed_ = false;
    if (ec || self->closed_) {
      self->write_waiters_.clear();
      return;
    }
    // What the socket refused goes first, in order.
    if (!self->send_queued()) {
      self->arm_write_wait();
      return;
    }
    // Moved out first, because a connection that is refused again in on_writable adds itself to
    // the list while this loop runs.
    auto waiters = std::move(self->write_waiters_);
    self->write_waiters_.clear();
    for (auto& w : waiters)
      if (auto conn = w.lock()) conn->on_writable();
  });
}

// Outside a batch the connection writes at once. Inside one it is noted in touched_, so that
// several packets for it can be answered by one flush.
void EndpointImpl::flush_after_batch(const std::shared_ptr<ConnectionImpl>& c) {
  if (!in_batch_) {
    c->flush_now();
    return;
  }
  if (c->mark_for_batch_flush()) touched_.push_back(c);
}

asio::awaitable<void> EndpointImpl::receive_loop(std::shared_ptr<EndpointImpl> self) {
  (void)self;  // keeps the endpoint alive while the loop runs
  for (;;) {
    asio::error_code ec;
    co_await socket_.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // closed_ is tested after each suspension, since close can run while the loop is waiting.
    if (closed_) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    // Readiness is reported once per arrival: read until nothing is left, letting
    // other work run between rounds.
    while (!receive_ready()) {
      if (closed_) co_return;
      co_await asio::post(ex_, asio::use_awaitable);
      if (closed_) co_return;
    }
    if (closed_) co_return;
  }
}

// True sends the loop back to waiting for readiness; false means that the calls allowed per turn
// were used up with full batches, so more may be waiting.
bool EndpointImpl::receive_ready() {
  const int fd = native(socket_);
  int errors = 0;
  for (std::size_t call = 0; call < MAX_RECEIVE_CALLS; ++call) {
    if (closed_ || fd < 0) return true;
    const int n = receiver_.receive(fd, stats_);
    if (n == 0) return true;
    if (n < 0) {
      // An error the socket reported clears with the report: read on, but a socket
      // that keeps failing waits for its next readiness.
      if (++errors >= 2) return true;
      // Two failures in a row end the round; a successful receive in between resets the count.
      continue;
    }
    errors = 0;
    // Every packet of the batch reaches its connection before any of them writes.
    in_batch_ = true;
    for (int i = 0; i < n && !closed_; ++i) {
      receiver_.for_each_packet(static_cast<std::size_t>(i), stats_, [&](const UdpPacket& p) {
        if (!closed_) dispatch(*p.from, p.data, p.len);
      });
    }
    // Cleared before the flushes, so a flush requested while they run is done directly instead of
    // being noted for a batch that is over.
    in_batch_ = false;
    std::vector<std::shared_ptr<ConnectionImpl>> touched;
    // Swapped into a local list, so touched_ can change during the flushes without disturbing the
    // loop.
    touched.swap(touched_);
    for (auto& c : touched) c->batch_flush();
    touched.clear();
    if (touched_.empty()) touched_.swap(touched);  // keeps the allocation
    // A short batch emptied the queue: a later arrival wakes the loop again.
    if (static_cast<std::size_t>(n) < receiver_.capacity()) return true;
  }
  return false;
}

void EndpointImpl::dispatch(const asio::ip::udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
  // Short headers do not carry the length of their connection id, so CID_LEN tells the decoder how
  // many bytes to read.
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, CID_LEN);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (!server_) return;
    std::array<std::uint8_t, 256> out{};
    std::uint8_t unused = 0;
    fill_random(&unused, 1);
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // The client's source id becomes the destination of the reply and the other way round, so the
    // client can match it to its attempt.
    auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                  vc.dcidlen, versions, 1);
    if (n > 0) send_to(from, out.data(), static_cast<std::size_t>(n));
    return;
  }
  if (rv != 0) return;

  auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end()) {
    // Copied because handling the packet may remove the connection from the maps, and with it
    // their references.
    auto conn = it->second;
    conn->on_packet(local_, from, data, len);
    return;
  }
  // Unknown connection: only a client's first Initial starts one; the rest is dropped.
  accept_new(from, data, len);
}

// Checks run from cheap to costly, and a refusal gets no answer. A connection object is made only
// after the limits and the token check have passed.
void EndpointImpl::accept_new(const asio::ip::udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
  if (!server_ || !server_->tls || !server_->transport) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // Connections waiting for accept count too. With max_pending_incoming at 120, 80 handshakes and
  // 40 queued connections refuse the next one.
  if (handshakes_ >= limits_.max_handshakes || handshakes_ + accepted_.size() >= limits_.max_pending_incoming) {
    QK_LOG_DEBUG(TARGET, "incoming handshake refused: too many in progress",
                 {{"handshakes", static_cast<std::uint64_t>(handshakes_)}});
    return;
  }
  // A Retry token proves the client receives packets at its source address. Above the
  // threshold a first Initial gets a Retry instead of a connection.
  std::optional<ngtcp2_cid> odcid;
  // The first byte tells the kind of token. Other kinds are not verified here and are treated like
  // a missing token.
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid original{};
    if (ngtcp2_crypto_verify_retry_token(
            &original, hd.token.base, hd.token.len, token_secret_.data(), token_secret_.size(), hd.version,
            reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
            as_ngtcp2(limits_.retry_token_lifetime), now_ts()) != 0) {
      QK_LOG_DEBUG(TARGET, "incoming handshake refused: invalid retry token");
      return;
    }
    // The client's first destination id, recovered from the token, goes to start_server, because a
    // server must repeat it in its transport parameters after a Retry.
    odcid = original;
  } else if (handshakes_ >= limits_.retry_above_handshakes) {
    send_retry(from, hd);
    return;
  }
  auto conn = std::make_shared<ConnectionImpl>(shared_from_this(), true, server_->transport);
  if (conn->start_server(local_, from, hd, *server_, odcid ? &*odcid : nullptr)) {
    conn->abandon();
    return;
  }
  // The same packet that created the connection is fed to it, as it carries the client's first
  // handshake data.
  conn->on_packet(local_, from, data, len);
}

// Keeps no state for the client: the token carries the original destination id and is bound to the
// address and the new random id. The client sends its next Initial to that id, and accept_new
// checks the token against it.
void EndpointImpl::send_retry(const asio::ip::udp::endpoint& from, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid{};
  scid.datalen = CID_LEN;
  fill_random(scid.data, scid.datalen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const auto tokenlen =
      ngtcp2_crypto_generate_retry_token(token.data(), token_secret_.data(), token_secret_.size(), hd.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(from.data()),
                                         static_cast<ngtcp2_socklen>(from.size()), &scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, 256> out{};
  const auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                           static_cast<std::size_t>(tokenlen));
  if (n > 0) send_to(from, out.data(), static_cast<std::size_t>(n));
}

}  // namespace qk_transport::quic::detail
