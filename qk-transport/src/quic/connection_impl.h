#pragma once

#include "qk_transport/quic/config.h"
#include "qk_transport/quic/connection.h"
#include "quic/library_heap.h"
#include "quic/notifier.h"
#include "tls/tls_session_gnutls.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qk_transport::quic::detail {

class EndpointImpl;

// Per-stream state, shared by the connection and the stream handles.
struct StreamState {
  StreamState(const asio::any_io_executor& ex, std::int64_t id_, bool local_, bool bidi_)
      : id(id_), local(local_), bidi(bidi_), notify(ex) {
    can_send = bidi || local;
    can_recv = bidi || !local;
    accepted = local;
  }

  std::int64_t id;
  bool local;
  bool bidi;
  bool can_send;
  bool can_recv;

  // Sending: written chunks stay until acknowledged (the library does not copy them).
  std::deque<std::vector<std::uint8_t>> tx;
  std::uint64_t tx_base = 0;   // offset of tx.front()[0]
  std::uint64_t tx_acked = 0;  // every byte below is acknowledged
  std::uint64_t tx_sent = 0;   // bytes handed to the library
  std::uint64_t tx_end = 0;    // bytes written
  bool fin_requested = false;
  bool fin_sent = false;
  bool tx_blocked = false;  // flow control: waiting for MAX_STREAM_DATA
  bool in_sendq = false;
  StreamPriority priority = StreamPriority::Normal;
  StreamPriority queued_as = StreamPriority::Normal;  // the send queue it is in
  bool reset_local = false;
  std::optional<std::uint64_t> stop_code;  // the peer's STOP_SENDING

  // Receiving: in-order data not yet read.
  std::deque<std::vector<std::uint8_t>> rx;
  std::size_t rx_pos = 0;  // read position in rx.front()
  std::size_t rx_bytes = 0;
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;  // the peer's RESET_STREAM
  bool stopped_local = false;

  bool closed = false;  // the library has forgotten the stream
  // The application holds the stream (opened it, or took it from the accept queue).
  bool accepted = false;
  Notifier notify;

  bool has_unsent() const { return tx_sent < tx_end || (fin_requested && !fin_sent); }
  bool all_acked() const { return tx_acked >= tx_end; }
};

// One QUIC connection on an endpoint: the ngtcp2 connection, its TLS session, timer,
// streams, datagram queues and send path. Lives on the endpoint's executor.
class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  enum class State { Handshaking, Established, Closing, Draining, Closed };

  ConnectionImpl(std::shared_ptr<EndpointImpl> ep, bool server, std::shared_ptr<const TransportSettings> settings);
  ~ConnectionImpl();
  ConnectionImpl(const ConnectionImpl&) = delete;
  ConnectionImpl& operator=(const ConnectionImpl&) = delete;

  // Creates the client connection and its TLS session; sends the first flight.
  std::optional<ConnectError> start_client(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
                                           const ClientConfig& config, std::string_view server_name);
  // Creates the server connection for a first Initial packet `hd`.
  std::optional<std::string> start_server(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote,
                                          const ngtcp2_pkt_hd& hd, const ServerConfig& config,
                                          const ngtcp2_cid* retry_odcid = nullptr);
  // Forgets a server connection whose set-up failed.
  void abandon();
  // `accept` handed the connection out: its unread data no longer counts against the
  // endpoint's incoming caps.
  void taken();
  // Closes a connection that waited in the accept queue too long, or that a full queue gave
  // up, as one the application was too busy to take.
  void close_unaccepted();

  // A datagram from the socket for this connection.
  void on_packet(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote, const std::uint8_t* data,
                 std::size_t len);
  // The socket can take packets again.
  void on_writable();
  // Writes what the connection has to send now.
  void flush_now() { flush(); }
  // Marks the connection to write after the endpoint's receive batch; false when it
  // already is.
  bool mark_for_batch_flush() {
    if (batch_flush_) return false;
    batch_flush_ = true;
    return true;
  }
  // The receive batch is done: writes if marked.
  void batch_flush() {
    if (!batch_flush_) return;
    batch_flush_ = false;
    flush();
  }

  void close(std::uint64_t code, std::string_view reason);
  // Sends a closing packet and forgets the connection at once (the endpoint closes).
  void abort_for_endpoint_close(std::uint64_t code, std::string_view reason);

  // Handles' operations.
  asio::awaitable<tl::expected<std::shared_ptr<StreamState>, StreamError>> open_stream(bool bidi);
  asio::awaitable<tl::expected<std::shared_ptr<StreamState>, StreamError>> accept_stream(bool bidi);
  asio::awaitable<tl::expected<void, StreamError>> write(const std::shared_ptr<StreamState>& s,
                                                         std::span<const std::uint8_t> data);
  tl::expected<void, StreamError> finish(const std::shared_ptr<StreamState>& s);
  void reset_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  void set_priority(const std::shared_ptr<StreamState>& s, StreamPriority priority);
  void stop_stream(const std::shared_ptr<StreamState>& s, std::uint64_t code);
  asio::awaitable<tl::expected<void, StreamError>> flushed(std::shared_ptr<StreamState> s);
  asio::awaitable<tl::expected<std::optional<std::vector<std::uint8_t>>, StreamError>> read_some(
      std::shared_ptr<StreamState> s, std::size_t max);

  tl::expected<void, DatagramError> send_datagram(std::span<const std::uint8_t> data);
  tl::expected<void, DatagramError> send_datagram(std::vector<std::uint8_t>&& data);
  // Why a datagram of `size` bytes cannot be sent now, if it cannot.
  tl::expected<void, DatagramError> check_datagram(std::size_t size) const;
  // Appends a checked datagram, discarding the oldest ones beyond the send buffer.
  void queue_datagram(std::vector<std::uint8_t>&& data);
  asio::awaitable<tl::expected<std::vector<std::uint8_t>, DatagramError>> recv_datagram();
  std::size_t max_datagram_size() const;
  std::size_t datagram_send_buffer_space() const;
  std::uint64_t datagrams_discarded() const { return dgram_discarded_; }
  std::size_t datagrams_queued() const { return dgram_in_.size(); }
  // How often the connection's timer was set to a new deadline.
  std::uint64_t timer_moves() const { return timer_gen_; }

  RttEstimate rtt() const;
  asio::ip::udp::endpoint remote_address() const;
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }
  // Waits until the handshake is usable (client: confirmed; server: completed) or failed.
  asio::awaitable<std::optional<ConnectionError>> wait_ready();
  asio::awaitable<ConnectionError> wait_closed();
  const std::optional<ConnectionError>& error() const { return error_; }
  bool is_server() const { return server_; }
  State state() const { return state_; }
  const tls::TlsSessionGnutls& tls() const { return tls_; }
  ngtcp2_conn* ngtcp2() const { return conn_; }
  const asio::any_io_executor& executor() const { return ex_; }
  // Connection ids this connection answers to (for the endpoint's map).
  const std::vector<std::string>& cids() const { return cids_; }

  // Library callbacks (called from connection_callbacks.cpp).
  int on_handshake_completed();
  int on_handshake_confirmed();
  int on_stream_open(std::int64_t id);
  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
  int on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_stream_stop_sending(std::int64_t id, std::uint64_t code);
  int on_extend_max_stream_data(std::int64_t id);
  void on_peer_stopped(const std::shared_ptr<StreamState>& s);
  int on_extend_max_local_streams();
  int on_recv_datagram(const std::uint8_t* data, std::size_t len);
  int on_get_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int on_remove_connection_id(const ngtcp2_cid* cid);

 private:
  // One call of flush(): what the library fills in and what has been written so far.
  struct FlushPass;
  // What writing one packet came to.
  struct PacketWrite;
  // The stream whose data goes next, and the send queue it heads.
  struct SendTurn {
    std::shared_ptr<StreamState> stream;
    std::deque<std::shared_ptr<StreamState>>* queue = nullptr;
  };

  void schedule_flush();
  void flush();
  SendTurn next_send_turn();
  PacketWrite write_datagram_packet(FlushPass& pass, std::uint8_t* buf);
  PacketWrite write_stream_packet(FlushPass& pass, std::uint8_t* buf, const SendTurn& turn);
  // Queues the packet just written; false to stop writing.
  bool emit_packet(FlushPass& pass, ngtcp2_ssize n);
  void arm_timer();
  void on_timer();
  void fail_with_liberr(int rv);
  void start_closing(const ngtcp2_connection_close_error& ccerr, ConnectionError err);
  void start_draining();
  // Frees the QUIC library's state of a connection that is closing or draining: what is
  // left to do (answer with the closing packet, wait out the period) needs none of it,
  // and a peer that opens and drops connections fast would otherwise keep hundreds of
  // them whole. The TLS session stays for what the handles may still ask of it.
  void release_library_state();
  void finalize();
  void wake_all();
  void set_error(ConnectionError e);
  void register_cid(const ngtcp2_cid& cid);
  std::shared_ptr<StreamState> find_stream(std::int64_t id) const;
  void enqueue_send(const std::shared_ptr<StreamState>& s);
  // Whether a write to `s` may queue more data now (else it waits for acknowledgements).
  bool may_queue(const StreamState& s) const;
  void consume_rx(StreamState& s, std::size_t n);
  // Lets the peer open one more stream in place of `s`, which the library has closed.
  void return_stream_slot(const StreamState& s);
  std::optional<StreamError> send_error(const StreamState& s) const;
  StreamError lost() const;
  void init_settings(ngtcp2_settings& s, ngtcp2_transport_params& p) const;
  std::size_t max_packet_size() const;
  void end_handshake_count();
  // Counts `n` received bytes against the caps for connections not yet accepted;
  // false (and the connection closes after this packet) when they would pass them.
  bool hold_incoming(std::size_t n);
  void release_held(std::size_t n);

  std::shared_ptr<EndpointImpl> ep_;
  asio::any_io_executor ex_;
  bool server_;
  std::shared_ptr<const TransportSettings> settings_;
  std::shared_ptr<const void> tls_ctx_;  // keeps the TLS context alive
  tls::TlsSessionGnutls tls_;
  LibraryHeap heap_;  // what conn_ takes, freed whole after it
  ngtcp2_conn* conn_ = nullptr;
  State state_ = State::Handshaking;
  bool ready_ = false;
  std::optional<ConnectionError> error_;

  asio::ip::udp::endpoint local_;
  asio::ip::udp::endpoint remote_;
  // When the connection was made: a server's first packet, a client's dial.
  std::chrono::steady_clock::time_point started_at_ = std::chrono::steady_clock::now();
  // One timer, moved only when the next deadline comes earlier than the one it is set
  // for; woken early, it sets itself for the real one.
  asio::steady_timer timer_;
  bool timer_armed_ = false;
  ngtcp2_tstamp timer_at_ = 0;
  std::uint64_t timer_gen_ = 0;
  ngtcp2_tstamp close_deadline_ = 0;  // end of the closing or draining period
  bool flush_posted_ = false;
  bool batch_flush_ = false;
  std::vector<std::uint8_t> close_pkt_;
  std::uint64_t closing_received_ = 0;  // packets that arrived while closing
  std::vector<std::string> cids_;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  // Streams with data to send, one queue per priority; each queue takes turns.
  std::array<std::deque<std::shared_ptr<StreamState>>, STREAM_PRIORITY_COUNT> sendq_;
  std::deque<std::shared_ptr<StreamState>> incoming_bi_;
  std::deque<std::shared_ptr<StreamState>> incoming_uni_;
  std::size_t unaccepted_rx_ = 0;  // bytes queued on streams in the accept queues
  std::uint64_t tx_unacked_ = 0;

  std::deque<std::vector<std::uint8_t>> dgram_out_;
  std::size_t dgram_out_bytes_ = 0;
  std::uint64_t dgram_discarded_ = 0;
  std::deque<std::vector<std::uint8_t>> dgram_in_;
  std::size_t dgram_in_bytes_ = 0;
  bool dgram_turn_ = false;
  int dgram_misses_ = 0;

  bool counts_handshake_ = false;
  bool taken_ = false;
  bool incoming_overflow_ = false;
  std::size_t incoming_held_ = 0;

  Notifier state_notify_;
  Notifier accept_notify_;
  Notifier streams_notify_;
  Notifier send_space_notify_;
  Notifier dgram_notify_;
};

// The keep-alive interval in force on a connection: the configured one (zero: none), but
// never more than half the idle timeout of the connection, the smaller of this side's and
// the peer's (zero on a side: that side sets none), so that a quiet connection outlives it.
std::chrono::nanoseconds keep_alive_interval(std::chrono::milliseconds configured, std::chrono::milliseconds own_idle,
                                             std::chrono::nanoseconds peer_idle);

// ngtcp2 timestamp of now (steady clock, nanoseconds).
ngtcp2_tstamp now_ts();

// Library callbacks (connection_callbacks.cpp).
const ngtcp2_callbacks& client_callbacks();
const ngtcp2_callbacks& server_callbacks();
ngtcp2_conn* get_conn_from_ref(ngtcp2_crypto_conn_ref* ref);
void fill_random(std::uint8_t* dest, std::size_t len);

}  // namespace qk_transport::quic::detail
