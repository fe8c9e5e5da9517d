#include "quic/connection_impl.h"

#include "qk_transport/library_logging.h"
#include "quic/endpoint_impl.h"
#include "quic/udp_io.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <qk_runtime/text_escape.h>
#include <qk_runtime/utf8.h>

namespace qk_transport::quic::detail {

namespace {

// Packets one connection writes per wake-up before others get a turn (it goes on at once
// after them); the congestion window and the library's pacing usually stop it sooner.
constexpr std::size_t MAX_PKTS_PER_WAKEUP = 256;
constexpr int DATAGRAM_MAX_MISSES = 3;
// What a packet adds around the datagrams it carries, at most: header, frame headers, an
// acknowledgement beside them and the AEAD tag.
constexpr std::size_t DATAGRAM_PACKET_OVERHEAD = 128;

ngtcp2_duration to_ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

ngtcp2_path make_path(asio::ip::udp::endpoint& local, asio::ip::udp::endpoint& remote) {
  ngtcp2_path p{};
  p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data());
  p.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote.data());
  p.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return p;
}

asio::ip::udp::endpoint endpoint_of(const ngtcp2_addr& a) {
  asio::ip::udp::endpoint ep;
  if (a.addr != nullptr && a.addrlen > 0 && a.addrlen <= ep.capacity()) {
    std::memcpy(ep.data(), a.addr, a.addrlen);
    ep.resize(a.addrlen);
  }
  return ep;
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = CID_LEN;
  fill_random(cid.data, cid.datalen);
  return cid;
}

}  // namespace

std::size_t ConnectionImpl::max_packet_size() const {
  return std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), ep_->tx_buffer_size());
}

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

ConnectionImpl::ConnectionImpl(std::shared_ptr<EndpointImpl> ep, bool server,
                               std::shared_ptr<const TransportSettings> settings)
    : ep_(std::move(ep)),
      ex_(ep_->executor()),
      server_(server),
      settings_(std::move(settings)),
      timer_(ex_),
      state_notify_(ex_),
      accept_notify_(ex_),
      streams_notify_(ex_),
      send_space_notify_(ex_),
      dgram_notify_(ex_) {}

ConnectionImpl::~ConnectionImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
  heap_.release_all();
}

void ConnectionImpl::init_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) const {
  const auto& t = *settings_;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  s.initial_rtt = to_ns(t.initial_rtt);
  s.max_tx_udp_payload_size = t.max_udp_payload_size;
  s.handshake_timeout = to_ns(t.idle_timeout);
  s.max_stream_window = t.stream_receive_window;
  s.max_window = t.connection_receive_window;
  s.log_printf = ngtcp2_log_printf();

  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.connection_receive_window;
  p.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = t.max_concurrent_uni_streams;
  p.max_idle_timeout = to_ns(t.idle_timeout);
  p.max_datagram_frame_size = t.max_datagram_frame_size;
  p.active_connection_id_limit = 7;
}

std::optional<ConnectError> ConnectionImpl::start_client(const asio::ip::udp::endpoint& local,
                                                         const asio::ip::udp::endpoint& remote,
                                                         const ClientConfig& config, std::string_view server_name) {
  local_ = local;
  remote_ = remote;
  tls_ctx_ = config.tls;
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  init_settings(s, p);
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  ngtcp2_path path = make_path(local_, remote_);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &client_callbacks(), &s, &p,
                                  heap_.mem(), this);
  if (rv != 0) {
    conn_ = nullptr;
    return ConnectError::setup(std::string("create connection: ") + ngtcp2_strerror(rv));
  }
  if (auto err = tls_.init_client(*config.tls, server_name, get_conn_from_ref, this))
    return ConnectError::tls_setup(*err);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.session);
  ep_->track(shared_from_this());
  register_cid(scid);
  flush();
  return std::nullopt;
}

std::optional<std::string> ConnectionImpl::start_server(const asio::ip::udp::endpoint& local,
                                                        const asio::ip::udp::endpoint& remote, const ngtcp2_pkt_hd& hd,
                                                        const ServerConfig& config, const ngtcp2_cid* retry_odcid) {
  local_ = local;
  remote_ = remote;
  tls_ctx_ = config.tls;
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  init_settings(s, p);
  const ngtcp2_cid scid = random_cid();
  if (retry_odcid != nullptr) {
    // The client proved its address with our Retry: the id it first dialled is in the
    // token, the one it dials now is the Retry's.
    p.original_dcid = *retry_odcid;
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
    s.token = hd.token;
  } else {
    p.original_dcid = hd.dcid;
  }
  p.stateless_reset_token_present = 1;
  const auto& secret = ep_->reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, secret.data(), secret.size(), &scid) != 0)
    return std::string("stateless reset token");
  ngtcp2_path path = make_path(local_, remote_);
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &server_callbacks(), &s, &p, heap_.mem(),
                                  this);
  if (rv != 0) {
    conn_ = nullptr;
    return std::string("create connection: ") + ngtcp2_strerror(rv);
  }
  if (auto err = tls_.init_server(*config.tls, get_conn_from_ref, this)) return err;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.session);
  ep_->track(shared_from_this());
  ep_->handshake_started();
  counts_handshake_ = true;
  register_cid(scid);
  register_cid(hd.dcid);
  return std::nullopt;
}

void ConnectionImpl::end_handshake_count() {
  if (!counts_handshake_) return;
  counts_handshake_ = false;
  ep_->handshake_ended();
}

void ConnectionImpl::abandon() {
  end_handshake_count();
  ep_->untrack(this);
  for (const auto& cid : cids_) ep_->remove_cid(cid);
  cids_.clear();
}

void ConnectionImpl::taken() {
  if (taken_) return;
  taken_ = true;
  ep_->release_incoming(incoming_held_);
  incoming_held_ = 0;
}

void ConnectionImpl::close_unaccepted() { close(0, UNACCEPTED_CLOSE_REASON); }

bool ConnectionImpl::hold_incoming(std::size_t n) {
  if (!server_ || taken_) return true;
  if (!ep_->reserve_incoming(incoming_held_, n)) {
    incoming_overflow_ = true;
    return false;
  }
  incoming_held_ += n;
  ep_->add_incoming(n);
  return true;
}

void ConnectionImpl::release_held(std::size_t n) {
  if (taken_) return;
  n = std::min(n, incoming_held_);
  incoming_held_ -= n;
  ep_->release_incoming(n);
}

void ConnectionImpl::register_cid(const ngtcp2_cid& cid) {
  auto key = cid_key(cid.data, cid.datalen);
  cids_.push_back(key);
  ep_->add_cid(key, shared_from_this());
}

void ConnectionImpl::on_packet(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
                               const std::uint8_t* data, std::size_t len) {
  if (state_ == State::Closing) {
    // Answered at a falling rate (the 1st, 2nd, 4th, 8th... packet): when both ends
    // close at once, each answering every packet of the other would keep the pair
    // sending to each other until the closing period ends.
    const std::uint64_t n = ++closing_received_;
    if (!close_pkt_.empty() && (n & (n - 1)) == 0) ep_->send_to(remote, close_pkt_.data(), close_pkt_.size());
    return;
  }
  if (state_ == State::Draining || state_ == State::Closed || conn_ == nullptr) return;
  auto keep = shared_from_this();
  asio::ip::udp::endpoint l = local;
  asio::ip::udp::endpoint r = remote;
  ngtcp2_path path = make_path(l, r);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
  if (rv == 0 && incoming_overflow_) {
    // More unread data than a connection nobody accepted yet may hold.
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    start_closing(ccerr, ConnectionError::transport(NGTCP2_CONNECTION_REFUSED, "too much unread data", false));
    return;
  }
  if (rv != 0) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        start_draining();
        return;
      case NGTCP2_ERR_DROP_CONN:
        set_error(ConnectionError::internal("connection dropped"));
        finalize();
        return;
      case NGTCP2_ERR_CRYPTO: {
        std::uint8_t alert = tls_.refusal_alert != 0 ? tls_.refusal_alert : ngtcp2_conn_get_tls_alert(conn_);
        if (alert == 0) alert = GNUTLS_A_INTERNAL_ERROR;
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
        start_closing(ccerr, ConnectionError::tls_alert(alert, false));
        return;
      }
      default:
        fail_with_liberr(rv);
        return;
    }
  }
  if (ngtcp2_conn_is_in_draining_period(conn_)) {
    // The peer's close in a packet of the handshake: the library takes it without a word
    // (it only refuses to write afterwards), and the close is the peer's to tell.
    start_draining();
    return;
  }
  // The endpoint lets it write once every packet of the batch is read.
  ep_->flush_after_batch(keep);
}

void ConnectionImpl::fail_with_liberr(int rv) {
  if (rv == NGTCP2_ERR_DRAINING || ngtcp2_conn_is_in_draining_period(conn_)) {
    // Whatever failed, the peer closed first: its close is why the connection ended.
    start_draining();
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  start_closing(ccerr, ConnectionError::transport(ccerr.error_code, ngtcp2_strerror(rv), false));
}

void ConnectionImpl::set_error(ConnectionError e) {
  if (!error_) error_ = std::move(e);
}

void ConnectionImpl::close(std::uint64_t code, std::string_view reason) {
  if (state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
  if (conn_ == nullptr) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  start_closing(ccerr, ConnectionError::locally_closed(code, std::string(reason)));
}

void ConnectionImpl::abort_for_endpoint_close(std::uint64_t code, std::string_view reason) {
  auto keep = shared_from_this();
  if (state_ == State::Handshaking || state_ == State::Established) {
    set_error(ConnectionError::endpoint_closed());
    close(code, reason);
  }
  set_error(ConnectionError::endpoint_closed());
  finalize();
}

void ConnectionImpl::start_closing(const ngtcp2_connection_close_error& ccerr, ConnectionError err) {
  auto keep = shared_from_this();
  if (ngtcp2_conn_is_in_draining_period(conn_)) {
    // The peer closed first; nothing is sent in the draining period.
    start_draining();
    return;
  }
  set_error(std::move(err));
  state_ = State::Closing;
  if (!ngtcp2_conn_is_in_closing_period(conn_)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::uint8_t* buf = ep_->tx_buffer();
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, max_packet_size(), &ccerr, now_ts());
    if (n > 0) {
      close_pkt_.assign(buf, buf + n);
      ep_->send_to(endpoint_of(ps.path.remote), close_pkt_.data(), close_pkt_.size());
    }
  }
  wake_all();
  if (close_pkt_.empty()) {
    finalize();
    return;
  }
  close_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
  arm_timer();
  release_library_state();
}

void ConnectionImpl::release_library_state() {
  // Posted: the closing may have begun inside one of the library's callbacks.
  asio::post(ex_, [w = weak_from_this()] {
    auto self = w.lock();
    if (!self || self->conn_ == nullptr) return;
    if (self->state_ != State::Closing && self->state_ != State::Draining && self->state_ != State::Closed) return;
    ngtcp2_conn_del(self->conn_);
    self->conn_ = nullptr;
    self->heap_.release_all();
  });
}

void ConnectionImpl::start_draining() {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
  // The peer's reason is its own text: kept to one line of valid UTF-8 wherever it is shown.
  std::string reason = qk_runtime::escape_controls(
      qk_runtime::to_valid_utf8({reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen}));
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      set_error(ConnectionError::closed_by_peer(ccerr.error_code, std::move(reason)));
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      if (ccerr.error_code >= NGTCP2_CRYPTO_ERROR && ccerr.error_code <= NGTCP2_CRYPTO_ERROR + 0xff)
        set_error(ConnectionError::tls_alert(static_cast<std::uint8_t>(ccerr.error_code - NGTCP2_CRYPTO_ERROR), true));
      else
        set_error(ConnectionError::transport(ccerr.error_code, std::move(reason), true));
      break;
    default:
      set_error(ConnectionError::transport(ccerr.error_code, std::move(reason), true));
      break;
  }
  state_ = State::Draining;
  close_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
  wake_all();
  arm_timer();
  release_library_state();
}

void ConnectionImpl::finalize() {
  if (state_ == State::Closed) return;
  auto keep = shared_from_this();
  state_ = State::Closed;
  set_error(ConnectionError::internal("connection closed"));
  end_handshake_count();
  taken();
  timer_.cancel();
  for (const auto& cid : cids_) ep_->remove_cid(cid);
  cids_.clear();
  ep_->untrack(this);
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->tx.clear();
  }
  wake_all();
}

void ConnectionImpl::wake_all() {
  state_notify_.notify();
  accept_notify_.notify();
  streams_notify_.notify();
  send_space_notify_.notify();
  dgram_notify_.notify();
  for (auto& [id, s] : streams_) s->notify.notify();
}

void ConnectionImpl::arm_timer() {
  const bool closing = state_ == State::Closing || state_ == State::Draining;
  if (state_ == State::Closed || (conn_ == nullptr && !closing)) return;
  const ngtcp2_tstamp expiry = closing ? close_deadline_ : ngtcp2_conn_get_expiry(conn_);
  // Nothing due, or due no sooner than the timer already fires: leave it. Firing early
  // costs one wake-up; moving the timer costs a system call each time.
  if (expiry == UINT64_MAX) return;
  if (timer_armed_ && timer_at_ <= expiry) return;
  timer_armed_ = true;
  timer_at_ = expiry;
  const std::uint64_t gen = ++timer_gen_;
  timer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([w = weak_from_this(), gen](const asio::error_code& ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self || self->timer_gen_ != gen) return;
    self->timer_armed_ = false;
    self->on_timer();
  });
}

void ConnectionImpl::on_timer() {
  if (state_ == State::Closed) return;
  const ngtcp2_tstamp now = now_ts();
  if (state_ == State::Closing || state_ == State::Draining) {
    if (now >= close_deadline_)
      finalize();
    else
      arm_timer();
    return;
  }
  auto keep = shared_from_this();
  if (now < ngtcp2_conn_get_expiry(conn_)) {
    // Set for a deadline that has since moved later.
    arm_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      // Idle expiry closes silently: the peer has timed out as well.
      set_error(ConnectionError::timed_out());
      finalize();
      return;
    }
    fail_with_liberr(rv);
    return;
  }
  flush();
}

void ConnectionImpl::schedule_flush() {
  if (flush_posted_ || state_ == State::Closed) return;
  flush_posted_ = true;
  asio::post(ex_, [w = weak_from_this()] {
    if (auto self = w.lock()) {
      self->flush_posted_ = false;
      self->flush();
    }
  });
}

void ConnectionImpl::on_writable() {
  if (state_ == State::Closed) return;
  flush();
}

struct ConnectionImpl::FlushPass {
  ngtcp2_path_storage ps;
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = 0;
  std::size_t max_udp = 0;
  std::size_t quantum_pkts = 1;
  std::size_t pkts = 0;
  bool blocked = false;
  // Datagram bytes in the packet being written, not yet counted in flight.
  std::size_t dgram_pkt_bytes = 0;
  std::array<ngtcp2_vec, 16> vecs{};
};

struct ConnectionImpl::PacketWrite {
  enum class Kind {
    More,     // nothing complete yet: write on into the same packet, or try the next source
    Packet,   // a packet of `n` bytes is complete
    Nothing,  // nothing more to write now
    Failed,   // the connection failed; flush() ends at once
  };
  Kind kind = Kind::Nothing;
  ngtcp2_ssize n = 0;
};

void ConnectionImpl::flush() {
  if (conn_ == nullptr || state_ == State::Closing || state_ == State::Draining || state_ == State::Closed) return;
  auto keep = shared_from_this();
  if (ep_->send_blocked()) {
    // Packets already written wait for the socket; this connection writes after them.
    ep_->wait_writable(keep);
    arm_timer();
    return;
  }
  FlushPass pass;
  ngtcp2_path_storage_zero(&pass.ps);
  pass.ts = now_ts();
  pass.max_udp = max_packet_size();
  pass.quantum_pkts = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / pass.max_udp, 1);

  using Kind = PacketWrite::Kind;
  for (;;) {
    // Written in place in the endpoint's queue; the same spot until a packet is
    // complete, as the library requires while it coalesces frames.
    std::uint8_t* buf = ep_->sender().next();
    const SendTurn turn = next_send_turn();

    // A packet of datagrams alone never closes the congestion window. The library arms no
    // probe timer for such packets, so were the acknowledgement of a window full of them
    // lost, nothing could be sent again (no probe, no stream data, not even the liveness
    // messages) and the connection would stall for good. With room left, the next stream
    // data goes out, arms the timer and brings a fresh acknowledgement.
    const bool dgram_fits =
        !dgram_out_.empty() &&
        ngtcp2_conn_get_cwnd_left(conn_) > pass.dgram_pkt_bytes + dgram_out_.front().size() + DATAGRAM_PACKET_OVERHEAD;
    PacketWrite w;
    if (dgram_fits && (dgram_turn_ || !turn.stream)) {
      dgram_turn_ = false;
      w = write_datagram_packet(pass, buf);
    } else {
      dgram_turn_ = true;
      w = write_stream_packet(pass, buf, turn);
    }
    if (w.kind == Kind::More) continue;
    if (w.kind == Kind::Failed) return;
    if (w.kind == Kind::Nothing) break;
    if (!emit_packet(pass, w.n)) break;
  }
  ngtcp2_conn_update_pkt_tx_time(conn_, pass.ts);
  if (!pass.blocked && !ep_->send_queued()) pass.blocked = true;
  if (pass.blocked)
    ep_->wait_writable(keep);
  else if (pass.pkts >= MAX_PKTS_PER_WAKEUP)
    schedule_flush();
  arm_timer();
}

ConnectionImpl::SendTurn ConnectionImpl::next_send_turn() {
  for (auto& q : sendq_) {
    while (!q.empty()) {
      auto& f = q.front();
      if (f->has_unsent() && !f->tx_blocked && !f->reset_local && !f->closed && !f->stop_code) return {f, &q};
      f->in_sendq = false;
      q.pop_front();
    }
  }
  return {};
}

ConnectionImpl::PacketWrite ConnectionImpl::write_datagram_packet(FlushPass& pass, std::uint8_t* buf) {
  auto& d = dgram_out_.front();
  ngtcp2_vec v{d.data(), d.size()};
  int accepted = 0;
  auto n = ngtcp2_conn_writev_datagram(conn_, &pass.ps.path, &pass.pi, buf, pass.max_udp, &accepted,
                                       NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, pass.ts);
  bool drop = false;
  if (accepted) {
    drop = true;
  } else if (n == NGTCP2_ERR_INVALID_ARGUMENT) {
    drop = true;  // the peer's limit shrank below it
    ++dgram_discarded_;
  } else if (n > 0 && ++dgram_misses_ >= DATAGRAM_MAX_MISSES) {
    drop = true;  // never fits beside what else must go out
    ++dgram_discarded_;
  }
  if (accepted) pass.dgram_pkt_bytes += d.size();
  if (drop) {
    dgram_misses_ = 0;
    dgram_out_bytes_ -= d.size();
    dgram_out_.pop_front();
  }
  using Kind = PacketWrite::Kind;
  if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_ARGUMENT) return {Kind::More};
  if (n < 0) {
    ep_->send_or_wait();  // what was written before still goes
    fail_with_liberr(static_cast<int>(n));
    return {Kind::Failed};
  }
  if (n == 0) return {Kind::Nothing};
  return {Kind::Packet, n};
}

ConnectionImpl::PacketWrite ConnectionImpl::write_stream_packet(FlushPass& pass, std::uint8_t* buf,
                                                                const SendTurn& turn) {
  const std::shared_ptr<StreamState>& st = turn.stream;
  std::size_t cnt = 0;
  std::size_t total = 0;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  std::int64_t sid = -1;
  if (st) {
    sid = st->id;
    std::uint64_t off = st->tx_base;
    for (auto& c : st->tx) {
      const std::uint64_t end = off + c.size();
      if (st->tx_sent < end) {
        const std::size_t start = st->tx_sent > off ? static_cast<std::size_t>(st->tx_sent - off) : 0;
        pass.vecs[cnt++] = ngtcp2_vec{c.data() + start, c.size() - start};
        total += c.size() - start;
        if (cnt == pass.vecs.size()) break;
      }
      off = end;
    }
    if (st->fin_requested && st->tx_sent + total == st->tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  }
  ngtcp2_ssize ndatalen = -1;
  auto n = ngtcp2_conn_writev_stream(conn_, &pass.ps.path, &pass.pi, buf, pass.max_udp, &ndatalen, flags, sid,
                                     pass.vecs.data(), cnt, pass.ts);
  auto advance = [&] {
    if (!st || ndatalen < 0) return;
    st->tx_sent += static_cast<std::uint64_t>(ndatalen);
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::size_t>(ndatalen) == total) st->fin_sent = true;
  };
  // After a packet for the stream, the next stream of its queue has the turn.
  auto rotate = [&] {
    if (!st || turn.queue->empty() || turn.queue->front() != st) return;
    turn.queue->pop_front();
    if (st->has_unsent())
      turn.queue->push_back(st);
    else
      st->in_sendq = false;
  };
  using Kind = PacketWrite::Kind;
  if (n < 0) {
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && st) {
      st->tx_blocked = true;
      st->in_sendq = false;
      turn.queue->pop_front();
      return {Kind::More};
    }
    if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && st) {
      on_peer_stopped(st);
      st->in_sendq = false;
      turn.queue->pop_front();
      return {Kind::More};
    }
    if (n == NGTCP2_ERR_WRITE_MORE) {
      advance();
      rotate();
      return {Kind::More};
    }
    ep_->send_or_wait();  // what was written before still goes
    fail_with_liberr(static_cast<int>(n));
    return {Kind::Failed};
  }
  advance();
  if (n == 0) return {Kind::Nothing};
  rotate();
  return {Kind::Packet, n};
}

bool ConnectionImpl::emit_packet(FlushPass& pass, ngtcp2_ssize n) {
  UdpSender& tx = ep_->sender();
  tx.commit(endpoint_of(pass.ps.path.remote), static_cast<std::size_t>(n));
  pass.dgram_pkt_bytes = 0;
  if (tx.full() && !ep_->send_queued()) {
    pass.blocked = true;
    return false;
  }
  // The library paces what follows from here: past what the path's rate allows
  // it writes nothing more until the timer says so.
  if (++pass.pkts % pass.quantum_pkts == 0) ngtcp2_conn_update_pkt_tx_time(conn_, pass.ts);
  return pass.pkts < MAX_PKTS_PER_WAKEUP;
}

std::chrono::nanoseconds keep_alive_interval(std::chrono::milliseconds configured, std::chrono::milliseconds own_idle,
                                             std::chrono::nanoseconds peer_idle) {
  std::chrono::nanoseconds interval = configured;
  if (interval <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  std::chrono::nanoseconds idle = own_idle;
  if (peer_idle > std::chrono::nanoseconds::zero() && (idle <= std::chrono::nanoseconds::zero() || peer_idle < idle))
    idle = peer_idle;
  if (idle > std::chrono::nanoseconds::zero()) interval = std::min(interval, idle / 2);
  return interval;
}

int ConnectionImpl::on_handshake_completed() {
  // Both ends' idle timeouts are known by now: the connection closes after the smaller one.
  const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
  const auto peer_idle = std::chrono::nanoseconds(peer != nullptr ? peer->max_idle_timeout : 0);
  const auto keep_alive = keep_alive_interval(settings_->keep_alive_interval, settings_->idle_timeout, peer_idle);
  if (keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(keep_alive.count()));
  if (state_ == State::Handshaking) state_ = State::Established;
  end_handshake_count();
  if (server_) {
    ready_ = true;
    ep_->push_accepted(shared_from_this());
  }
  state_notify_.notify();
  return 0;
}

int ConnectionImpl::on_handshake_confirmed() {
  if (!server_) {
    ready_ = true;
    state_notify_.notify();
  }
  return 0;
}

asio::awaitable<std::optional<ConnectionError>> ConnectionImpl::wait_ready() {
  auto keep = shared_from_this();
  for (;;) {
    if (error_) co_return error_;
    if (ready_) co_return std::nullopt;
    co_await state_notify_.wait();
  }
}

asio::awaitable<ConnectionError> ConnectionImpl::wait_closed() {
  auto keep = shared_from_this();
  while (!error_) co_await state_notify_.wait();
  co_return *error_;
}

RttEstimate ConnectionImpl::rtt() const {
  if (conn_ == nullptr) return {};
  ngtcp2_conn_stat cs{};
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  return RttEstimate{std::chrono::nanoseconds(cs.smoothed_rtt), std::chrono::nanoseconds(cs.latest_rtt)};
}

asio::ip::udp::endpoint ConnectionImpl::remote_address() const {
  if (conn_ == nullptr) return remote_;
  return endpoint_of(ngtcp2_conn_get_path(conn_)->remote);
}

int ConnectionImpl::on_get_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  cid->datalen = cidlen;
  fill_random(cid->data, cidlen);
  const auto& secret = ep_->reset_secret();
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  register_cid(*cid);
  return 0;
}

int ConnectionImpl::on_remove_connection_id(const ngtcp2_cid* cid) {
  auto key = cid_key(cid->data, cid->datalen);
  ep_->remove_cid(key);
  cids_.erase(std::remove(cids_.begin(), cids_.end(), key), cids_.end());
  return 0;
}

}  // namespace qk_transport::quic::detail
