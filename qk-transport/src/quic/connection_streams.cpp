// Streams and datagrams of a connection: the handles' operations (SendStream and
// RecvStream at the end of the file forward to them) and the library's stream and
// datagram callbacks.

#include "quic/connection_impl.h"

#include "qk_transport/quic/stream.h"

#include "quic/endpoint_impl.h"

#include <algorithm>

namespace qk_transport::quic::detail {

namespace {

// Bit 0x2 of a QUIC stream id marks a unidirectional stream, so ids 0, 1, 4 and 5 are
// bidirectional while 2, 3, 6 and 7 are not.
bool is_bidi(std::int64_t id) { return (id & 0x2) == 0; }

// Bookkeeping bytes a queued datagram costs besides its payload (vector header, allocation
// and queue slot), so that empty datagrams cannot grow the queue for free.
constexpr std::size_t DATAGRAM_OVERHEAD = 64;

// Unacknowledged bytes of its own below which a stream may always queue a write.
constexpr std::uint64_t STREAM_SEND_FLOOR = 64 * 1024;

// Stops counting a stream's unacknowledged bytes against the send window.
void release_tx(StreamState& s, std::uint64_t& unacked) {
  // Raising tx_acked to tx_end makes a second call, or a late acknowledgement in
  // on_acked_stream_data, subtract nothing more. With tx_end 500 and tx_acked 200 the shared count
  // drops by 300, once.
  if (s.tx_end > s.tx_acked) {
    unacked -= std::min(unacked, s.tx_end - s.tx_acked);
    s.tx_acked = s.tx_end;
  }
}

}  // namespace

// Streams leave the map in on_stream_close, so null is a normal answer; a handle can still hold
// the state after that.
std::shared_ptr<StreamState> ConnectionImpl::find_stream(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

StreamError ConnectionImpl::lost() const {
  return StreamError::connection_lost(error_ ? *error_ : ConnectionError::internal("connection closed"));
}

// The order decides which error a caller sees: wrong direction, then a lost connection, then the
// peer's stop, and last an end made on this side. An empty result means sending is still allowed.
std::optional<StreamError> ConnectionImpl::send_error(const StreamState& s) const {
  if (!s.can_send) return StreamError::wrong_direction();
  if (error_) return lost();
  if (s.stop_code) return StreamError::stopped(*s.stop_code);
  if (s.reset_local || s.fin_requested || s.closed) return StreamError::closed();
  return std::nullopt;
}

// A stream waits in at most one send queue. queued_as remembers which one, because priority may
// change meanwhile and set_priority must then search the old queue.
void ConnectionImpl::enqueue_send(const std::shared_ptr<StreamState>& s) {
  if (s->in_sendq) return;
  s->in_sendq = true;
  s->queued_as = s->priority;
  sendq_[static_cast<std::size_t>(s->priority)].push_back(s);
}

void ConnectionImpl::set_priority(const std::shared_ptr<StreamState>& s, StreamPriority priority) {
  if (s->priority == priority) return;
  s->priority = priority;
  if (s->in_sendq && s->queued_as != priority) {
    auto& from = sendq_[static_cast<std::size_t>(s->queued_as)];
    from.erase(std::remove(from.begin(), from.end(), s), from.end());
    // Cleared first, or enqueue_send would return without adding the stream to the back of its new
    // queue.
    s->in_sendq = false;
    enqueue_send(s);
    schedule_flush();
  }
  send_space_notify_.notify();  // its share of the send window changed
}

// Looks at bytes already queued, not at the size of the coming write, so one write is taken whole
// even if it passes the limit.
bool ConnectionImpl::may_queue(const StreamState& s) const {
  // Every stream may have a little in flight whatever the others hold, so a stream of
  // small messages never waits for a busy one's data to be acknowledged.
  if (s.tx_end - s.tx_acked < STREAM_SEND_FLOOR) return true;
  const std::uint64_t window = settings_->send_window;
  // Bulk streams stop at three quarters of the window, leaving the last quarter to other
  // priorities. With a window of 1,000,000 bytes, Bulk waits once 750,000 are unacknowledged, the
  // others at 1,000,000.
  const std::uint64_t limit = s.priority == StreamPriority::Bulk ? window - window / 4 : window;
  return tx_unacked_ < limit;
}

// While the peer's stream limit is used up, this sleeps until on_extend_max_local_streams wakes it
// and then tries again. error_ is tested in each round before the library is called.
asio::awaitable<tl::expected<std::shared_ptr<StreamState>, StreamError>> ConnectionImpl::open_stream(bool bidi) {
  auto keep = shared_from_this();
  for (;;) {
    if (error_) co_return tl::make_unexpected(lost());
    std::int64_t id = -1;
    int rv =
        bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto s = std::make_shared<StreamState>(ex_, id, true, bidi);
      streams_[id] = s;
      co_return s;
    }
    // Only a used-up stream limit is worth waiting for; other library errors end the call.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      co_return tl::make_unexpected(
          StreamError::connection_lost(ConnectionError::internal(std::string("open stream: ") + ngtcp2_strerror(rv))));
    co_await streams_notify_.wait();
  }
}

// Hands out the peer's streams in the order they were opened. The queue is checked before error_,
// so streams already queued are still delivered after the connection is lost.
asio::awaitable<tl::expected<std::shared_ptr<StreamState>, StreamError>> ConnectionImpl::accept_stream(bool bidi) {
  auto keep = shared_from_this();
  auto& q = bidi ? incoming_bi_ : incoming_uni_;
  for (;;) {
    if (!q.empty()) {
      auto s = std::move(q.front());
      q.pop_front();
      s->accepted = true;
      // The stream's unread bytes stop counting toward the limit for unaccepted streams; with
      // accepted now set, on_recv_stream_data adds no later ones either.
      unaccepted_rx_ -= std::min(unaccepted_rx_, s->rx_bytes);
      // Finished or reset before anyone took it: its slot comes back only now.
      if (s->closed && !error_ && conn_ != nullptr) {
        return_stream_slot(*s);
        schedule_flush();
      }
      co_return s;
    }
    if (error_) co_return tl::make_unexpected(lost());
    co_await accept_notify_.wait();
  }
}

// Waits for send space, then copies the data into a chunk of its own. Success means queued, not
// sent or acknowledged. The caller's bytes must stay valid until the call completes, because the
// copy is made only after the wait.
asio::awaitable<tl::expected<void, StreamError>> ConnectionImpl::write(const std::shared_ptr<StreamState>& s,
                                                                       std::span<const std::uint8_t> data) {
  auto keep = shared_from_this();
  auto stream = s;
  for (;;) {
    // Repeated after each wait, since the stream may have been finished, reset or stopped in the
    // meantime.
    if (auto err = send_error(*stream)) co_return tl::make_unexpected(*err);
    if (may_queue(*stream)) break;
    co_await send_space_notify_.wait();
  }
  if (data.empty()) co_return tl::expected<void, StreamError>{};
  stream->tx.emplace_back(data.begin(), data.end());
  // Both counts grow by the same amount, because acknowledgements and release_tx later take the
  // stream's difference back out of the shared total.
  stream->tx_end += data.size();
  tx_unacked_ += data.size();
  enqueue_send(stream);
  schedule_flush();
  co_return tl::expected<void, StreamError>{};
}

// Queues the stream even when no data is left, so that the end of the stream itself gets sent. A
// second call fails, as send_error sees fin_requested.
tl::expected<void, StreamError> ConnectionImpl::finish(const std::shared_ptr<StreamState>& s) {
  if (auto err = send_error(*s)) return tl::make_unexpected(*err);
  s->fin_requested = true;
  enqueue_send(s);
  schedule_flush();
  return {};
}

void ConnectionImpl::reset_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (!s->can_send || s->reset_local || s->closed || error_) return;
  s->reset_local = true;
  // The stream's unacknowledged bytes leave the window at once, before writers waiting for space
  // are woken to test it again. The chunks in tx are not freed here; on_stream_close clears them.
  release_tx(*s, tx_unacked_);
  ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
  send_space_notify_.notify();
  s->notify.notify();
  schedule_flush();
}

// Makes later reads fail as closed and throws away what was buffered. A second call returns early,
// so no bytes are credited twice.
void ConnectionImpl::stop_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code) {
  if (!s->can_recv || s->stopped_local) return;
  s->stopped_local = true;
  if (!s->closed && !error_) {
    ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
    // Bytes received and never read still count against the connection window.
    if (s->rx_bytes > 0) ngtcp2_conn_extend_max_offset(conn_, s->rx_bytes);
    schedule_flush();
  }
  release_held(s->rx_bytes);
  s->rx.clear();
  s->rx_pos = 0;
  s->rx_bytes = 0;
  s->notify.notify();
}

// Waits for the peer to acknowledge what was sent. all_acked is tested before error_, so a stream
// delivered in full reports success even if the connection was lost afterwards.
asio::awaitable<tl::expected<void, StreamError>> ConnectionImpl::flushed(std::shared_ptr<StreamState> s) {
  auto keep = shared_from_this();
  for (;;) {
    if (!s->can_send) co_return tl::make_unexpected(StreamError::wrong_direction());
    if (s->stop_code) co_return tl::make_unexpected(StreamError::stopped(*s->stop_code));
    if (s->reset_local) co_return tl::make_unexpected(StreamError::closed());
    if (s->all_acked()) co_return tl::expected<void, StreamError>{};
    if (error_) co_return tl::make_unexpected(lost());
    co_await s->notify.wait();
  }
}

// Runs once bytes have been copied out for the reader, and gives the peer room to send n more. A
// closed stream has no window of its own left, but its bytes still count against the connection's.
void ConnectionImpl::consume_rx(StreamState& s, std::size_t n) {
  s.rx_bytes -= n;
  release_held(n);
  if (error_ || conn_ == nullptr) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

// An empty optional marks the end of the stream, while an empty vector only means that max was 0.
// Buffered bytes come before a reset, the end or a connection error, so data already received can
// still be read.
asio::awaitable<tl::expected<std::optional<std::vector<std::uint8_t>>, StreamError>> ConnectionImpl::read_some(
    std::shared_ptr<StreamState> s, std::size_t max) {
  auto keep = shared_from_this();
  for (;;) {
    if (!s->can_recv) co_return tl::make_unexpected(StreamError::wrong_direction());
    if (s->stopped_local) co_return tl::make_unexpected(StreamError::closed());
    if (s->rx_bytes > 0) {
      std::vector<std::uint8_t> out;
      out.reserve(std::min(max, s->rx_bytes));
      // rx_pos is where the unread part of the front chunk starts. With chunks of 3 and 5 bytes
      // and max 4, the loop takes 3, drops the first chunk, takes 1 more and leaves rx_pos at 1.
      while (out.size() < max && !s->rx.empty()) {
        auto& front = s->rx.front();
        const std::size_t take = std::min(max - out.size(), front.size() - s->rx_pos);
        out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(s->rx_pos),
                   front.begin() + static_cast<std::ptrdiff_t>(s->rx_pos + take));
        s->rx_pos += take;
        if (s->rx_pos == front.size()) {
          s->rx.pop_front();
          s->rx_pos = 0;
        }
      }
      consume_rx(*s, out.size());
      co_return std::optional<std::vector<std::uint8_t>>(std::move(out));
    }
    if (s->reset_code) co_return tl::make_unexpected(StreamError::reset(*s->reset_code));
    if (s->fin_received) co_return std::optional<std::vector<std::uint8_t>>{};
    if (error_) co_return tl::make_unexpected(lost());
    // Stands after the other checks so that a zero-length read still reports the end or an error,
    // and before the wait so that it does not sleep.
    if (max == 0) co_return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{});
    co_await s->notify.wait();
  }
}

// The map lets later callbacks find the state; the accept queue keeps it alive if the stream
// closes before anyone takes it.
int ConnectionImpl::on_stream_open(std::int64_t id) {
  const bool bidi = is_bidi(id);
  auto s = std::make_shared<StreamState>(ex_, id, false, bidi);
  streams_[id] = s;
  (bidi ? incoming_bi_ : incoming_uni_).push_back(s);
  accept_notify_.notify();
  return 0;
}

int ConnectionImpl::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                        std::size_t len) {
  auto s = find_stream(id);
  if (!s) return 0;
  if (len > 0) {
    if (s->stopped_local) {
      // Nobody will read these bytes, so both windows get their credit back here instead of
      // through consume_rx.
      ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
      ngtcp2_conn_extend_max_offset(conn_, len);
    } else if (!s->accepted && unaccepted_rx_ + len > settings_->unaccepted_stream_buffer) {
      // More unread data on streams nobody took than the connection holds for them.
      incoming_overflow_ = true;
    } else if (hold_incoming(len)) {
      // Bytes are copied and counted only after hold_incoming agreed to them; consume_rx and
      // stop_stream give the same amount back through release_held.
      s->rx.emplace_back(data, data + len);
      s->rx_bytes += len;
      if (!s->accepted) unaccepted_rx_ += len;
    }
  }
  // Outside the length check, because a frame without data can carry the end of the stream.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  s->notify.notify();
  return 0;
}

int ConnectionImpl::on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  auto s = find_stream(id);
  if (!s) return 0;
  const std::uint64_t acked = offset + len;
  if (acked > s->tx_acked) {
    tx_unacked_ -= std::min(tx_unacked_, acked - s->tx_acked);
    s->tx_acked = acked;
  }
  // Chunks are freed whole. With chunks of 100 and 50 bytes and tx_base 0, an acknowledgement up
  // to 120 frees the first and moves tx_base to 100; the second ends at 150 and stays.
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= acked) {
    s->tx_base += s->tx.front().size();
    s->tx.pop_front();
  }
  send_space_notify_.notify();
  s->notify.notify();
  return 0;
}

// Settles the final codes, gives back the send window and drops the stream from the map. The stop
// code is decided before release_tx, which marks all bytes as acknowledged. Handles keep the state
// alive, so buffered data stays readable.
int ConnectionImpl::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
  auto s = find_stream(id);
  if (!s) return 0;
  s->closed = true;
  // Closed with a code while this side neither reset nor completed it: the peer's
  // STOP_SENDING (the library answered it with RESET_STREAM).
  if (s->can_send && !s->reset_local && (!s->fin_requested || !s->all_acked()) &&
      (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
    s->stop_code = code;
  // A close with neither an end nor a reset seen is recorded as a reset, with code 0 if no
  // application code came; otherwise read_some could wait for data that cannot arrive.
  if (s->can_recv && !s->fin_received && !s->reset_code && !s->stopped_local)
    s->reset_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
  release_tx(*s, tx_unacked_);
  s->tx.clear();
  streams_.erase(id);
  // A stream still waiting in the accept queue keeps its slot, with its data, until it
  // is accepted: else a peer could finish or reset streams nobody takes without limit.
  if (s->accepted) return_stream_slot(*s);
  send_space_notify_.notify();
  s->notify.notify();
  return 0;
}

// Only streams the peer opened use up the limit this side grants, so local ones give nothing back.
void ConnectionImpl::return_stream_slot(const StreamState& s) {
  if (s.local) return;
  if (s.bidi)
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  else
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
}

// Buffered data is kept; read_some reports the code once that data has been read.
int ConnectionImpl::on_stream_reset(std::int64_t id, std::uint64_t code) {
  if (auto s = find_stream(id)) {
    s->reset_code = code;
    s->notify.notify();
  }
  return 0;
}

int ConnectionImpl::on_stream_stop_sending(std::int64_t, std::uint64_t) {
  // Called for this side's own stop; the receive side is already shut.
  return 0;
}

void ConnectionImpl::on_peer_stopped(const std::shared_ptr<StreamState>& s) {
  // The library shut the sending side after the peer's STOP_SENDING; it reports the
  // code only when the stream closes.
  if (s->reset_local || s->stop_code) return;
  // Having a value at all is what makes pending and later writes fail as stopped; on_stream_close
  // may overwrite the 0.
  s->stop_code = 0;
  release_tx(*s, tx_unacked_);
  send_space_notify_.notify();
  s->notify.notify();
}

// The peer raised this stream's window. The stream goes back to a send queue only if it still has
// something unsent.
int ConnectionImpl::on_extend_max_stream_data(std::int64_t id) {
  if (auto s = find_stream(id)) {
    s->tx_blocked = false;
    if (s->has_unsent()) {
      enqueue_send(s);
      schedule_flush();
    }
  }
  return 0;
}

// Wakes openers of both kinds; each tries again in open_stream and sleeps on if its own limit is
// still used up.
int ConnectionImpl::on_extend_max_local_streams() {
  streams_notify_.notify();
  return 0;
}

// Datagrams ------------------------------------------------------------------------------

std::size_t ConnectionImpl::max_datagram_size() const {
  // Zero means that no datagram can be sent now, be it for the handshake, the peer's limit or the
  // path.
  if (conn_ == nullptr || !ngtcp2_conn_get_handshake_completed(conn_)) return 0;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (rp == nullptr || rp->max_datagram_frame_size <= 3) return 0;
  // DATAGRAM frame: type byte and a length of up to two bytes.
  const std::size_t by_peer =
      static_cast<std::size_t>(std::min<std::uint64_t>(rp->max_datagram_frame_size - 3, 65'535));
  // Short header: flags, destination id, packet number (up to 4), AEAD tag (16).
  const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16 + 3;
  // With an 8-byte destination id the overhead is 1 + 8 + 4 + 16 + 3 = 32, so a path payload of
  // 1200 leaves 1168 bytes, unless the peer allows less.
  const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  if (path <= overhead) return 0;
  return std::min(by_peer, path - overhead);
}

std::size_t ConnectionImpl::datagram_send_buffer_space() const {
  const std::size_t cap = settings_->datagram_send_buffer;
  // Queued bytes can exceed the cap, since queue_datagram takes an oversized datagram into an
  // empty queue; the comparison keeps the unsigned subtraction from wrapping.
  return dgram_out_bytes_ >= cap ? 0 : cap - dgram_out_bytes_;
}

// Peer parameters are consulted only after the handshake completes, so before that a non-empty
// datagram is refused as unsupported.
tl::expected<void, DatagramError> ConnectionImpl::check_datagram(std::size_t size) const {
  if (error_) return tl::make_unexpected(DatagramError::connection_lost(*error_));
  // The library cannot frame an empty datagram (it asserts on one).
  if (size == 0) return tl::make_unexpected(DatagramError::empty());
  const ngtcp2_transport_params* rp = conn_ != nullptr && ngtcp2_conn_get_handshake_completed(conn_)
                                          ? ngtcp2_conn_get_remote_transport_params(conn_)
                                          : nullptr;
  if (rp == nullptr || rp->max_datagram_frame_size == 0)
    return tl::make_unexpected(DatagramError::unsupported_by_peer());
  const std::size_t limit = max_datagram_size();
  if (size > limit) return tl::make_unexpected(DatagramError::too_large(size, limit));
  return {};
}

tl::expected<void, DatagramError> ConnectionImpl::send_datagram(std::span<const std::uint8_t> data) {
  if (auto ok = check_datagram(data.size()); !ok) return ok;
  queue_datagram(std::vector<std::uint8_t>(data.begin(), data.end()));
  return {};
}

tl::expected<void, DatagramError> ConnectionImpl::send_datagram(std::vector<std::uint8_t>&& data) {
  // The vector is moved only after the check passed, so on an error the caller still has its data.
  if (auto ok = check_datagram(data.size()); !ok) return ok;
  queue_datagram(std::move(data));
  return {};
}

void ConnectionImpl::queue_datagram(std::vector<std::uint8_t>&& data) {
  const std::size_t cap = settings_->datagram_send_buffer;
  // Old datagrams make room for the new one. With a cap of 1000, 400 and 500 queued and 300
  // arriving, the 400 goes and 800 remain.
  while (!dgram_out_.empty() && dgram_out_bytes_ + data.size() > cap) {
    dgram_out_bytes_ -= dgram_out_.front().size();
    dgram_out_.pop_front();
    ++dgram_discarded_;
    dgram_misses_ = 0;
  }
  dgram_out_bytes_ += data.size();
  dgram_out_.push_back(std::move(data));
  schedule_flush();
}

// Datagrams already received are delivered before a connection error is reported.
asio::awaitable<tl::expected<std::vector<std::uint8_t>, DatagramError>> ConnectionImpl::recv_datagram() {
  auto keep = shared_from_this();
  for (;;) {
    if (!dgram_in_.empty()) {
      auto d = std::move(dgram_in_.front());
      dgram_in_.pop_front();
      // Has to match the cost on_recv_datagram added, payload plus overhead, or the counts would
      // drift.
      dgram_in_bytes_ -= d.size() + DATAGRAM_OVERHEAD;
      release_held(d.size() + DATAGRAM_OVERHEAD);
      co_return d;
    }
    if (error_) co_return tl::make_unexpected(DatagramError::connection_lost(*error_));
    co_await dgram_notify_.wait();
  }
}

int ConnectionImpl::on_recv_datagram(const std::uint8_t* data, std::size_t len) {
  // Bounded by bytes (with a fixed cost per datagram) and by count; the oldest go first.
  const std::size_t cost = len + DATAGRAM_OVERHEAD;
  const std::size_t max_count = std::max<std::size_t>(settings_->datagram_receive_count, 1);
  // With a buffer of 1000 and 900 in use, a 100-byte datagram costs 164 and pushes out the oldest.
  while (!dgram_in_.empty() &&
         (dgram_in_bytes_ + cost > settings_->datagram_receive_buffer || dgram_in_.size() >= max_count)) {
    const std::size_t old = dgram_in_.front().size() + DATAGRAM_OVERHEAD;
    dgram_in_bytes_ -= old;
    release_held(old);
    dgram_in_.pop_front();
  }
  // A refused datagram is simply dropped. The result is still 0, because a nonzero one would tell
  // the library that the callback failed.
  if (!hold_incoming(cost)) return 0;
  dgram_in_.emplace_back(data, data + len);
  dgram_in_bytes_ += cost;
  dgram_notify_.notify();
  return 0;
}

}  // namespace qk_transport::quic::detail

// The stream handles: each operation goes to the connection that owns the stream.
namespace qk_transport::quic {

namespace {
StreamError no_stream() { return StreamError::closed(); }
}  // namespace

// The copies of conn_ and state_ live in the coroutine frame, so the handle may go away while the
// write waits. An asio awaitable starts lazily, though, so the handle must exist until it is first
// awaited.
asio::awaitable<tl::expected<void, StreamError>> SendStream::write(std::span<const std::uint8_t> data) {
  auto conn = conn_;
  auto state = state_;
  if (!conn || !state) co_return tl::make_unexpected(no_stream());
  co_return co_await conn->write(state, data);
}

tl::expected<void, StreamError> SendStream::finish() {
  if (!conn_ || !state_) return tl::make_unexpected(no_stream());
  return conn_->finish(state_);
}

void SendStream::reset(std::uint64_t code) {
  if (conn_ && state_) conn_->reset_stream(state_, code);
}

asio::awaitable<tl::expected<void, StreamError>> SendStream::flushed() {
  auto conn = conn_;
  auto state = state_;
  if (!conn || !state) co_return tl::make_unexpected(no_stream());
  co_return co_await conn->flushed(state);
}

void SendStream::set_priority(StreamPriority priority) {
  if (conn_ && state_) conn_->set_priority(state_, priority);
}

StreamPriority SendStream::priority() const noexcept { return state_ ? state_->priority : StreamPriority::Normal; }

// No valid stream has a negative id, so -1 marks an empty handle.
std::int64_t SendStream::id() const noexcept { return state_ ? state_->id : -1; }

asio::awaitable<tl::expected<std::optional<std::vector<std::uint8_t>>, StreamError>> RecvStream::read_some(
    std::size_t max) {
  auto conn = conn_;
  auto state = state_;
  if (!conn || !state) co_return tl::make_unexpected(no_stream());
  co_return co_await conn->read_some(state, max);
}

asio::awaitable<tl::expected<std::vector<std::uint8_t>, StreamError>> RecvStream::read_to_end(std::size_t cap) {
  auto conn = conn_;
  auto state = state_;
  if (!conn || !state) co_return tl::make_unexpected(no_stream());
  std::vector<std::uint8_t> out;
  for (;;) {
    // Ask for one byte past the cap so an overlong stream is noticed at once.
    const std::size_t room = cap - out.size() + 1;
    // With a cap of 10 and 10 bytes stored, room is 1: the next read brings either the end or an
    // eleventh byte. One read takes at most 1 MiB.
    auto chunk = co_await conn->read_some(state, std::min<std::size_t>(room, 1 << 20));
    if (!chunk) co_return tl::make_unexpected(chunk.error());
    if (!*chunk) co_return out;
    out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
    if (out.size() > cap) {
      // Tells the peer to stop sending and releases what is still buffered; the bytes collected so
      // far are dropped with the error.
      conn->stop_stream(state, 0);
      co_return tl::make_unexpected(StreamError::too_long(cap));
    }
  }
}

// A request for 0 bytes returns without reading. On an early end or an error, bytes already taken
// from the stream are not handed back.
asio::awaitable<tl::expected<std::vector<std::uint8_t>, StreamError>> RecvStream::read_exact(std::size_t n) {
  auto conn = conn_;
  auto state = state_;
  if (!conn || !state) co_return tl::make_unexpected(no_stream());
  std::vector<std::uint8_t> out;
  // A large n reserves only 1 MiB up front; beyond that, memory grows with the data that really
  // arrives.
  out.reserve(std::min<std::size_t>(n, 1 << 20));
  while (out.size() < n) {
    // Never asks past n, so the bytes that follow stay buffered for the next read.
    auto chunk = co_await conn->read_some(state, n - out.size());
    if (!chunk) co_return tl::make_unexpected(chunk.error());
    if (!*chunk) co_return tl::make_unexpected(StreamError::finished_early(n, out.size()));
    out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
  }
  co_return out;
}

void RecvStream::stop(std::uint64_t code) {
  if (conn_ && state_) conn_->stop_stream(state_, code);
}

std::int64_t RecvStream::id() const noexcept { return state_ ? state_->id : -1; }

}  // namespace qk_transport::quic
