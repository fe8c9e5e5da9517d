#pragma once

#include "qk_transport/quic/config.h"
#include "qk_transport/quic/endpoint.h"
#include "quic/notifier.h"
#include "quic/udp_io.h"

#include <ngtcp2/ngtcp2.h>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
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

class ConnectionImpl;

// Length of the connection ids this endpoint issues.
inline constexpr std::size_t CID_LEN = 18;

// The socket, the connection-id map and the accept queue of one endpoint.
class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  explicit EndpointImpl(asio::ip::udp::socket socket);
  ~EndpointImpl();

  void start();
  void close(std::uint64_t code, std::string_view reason);
  bool closed() const { return closed_ || closing_; }

  asio::ip::udp::socket& socket() { return socket_; }
  const asio::any_io_executor& executor() const { return ex_; }
  asio::ip::udp::endpoint local_address() const { return local_; }

  void set_server_config(std::optional<ServerConfig> c) {
    if (c) limits_ = c->limits;
    server_ = std::move(c);
  }
  // The oldest waiting connection that `wanted` takes (every one when it is empty); the
  // others stay queued for another accept. `take` does not wait: null when none waits.
  asio::awaitable<std::shared_ptr<ConnectionImpl>> accept(Endpoint::IncomingFilter wanted);
  std::shared_ptr<ConnectionImpl> take(const Endpoint::IncomingFilter& wanted);
  void push_accepted(std::shared_ptr<ConnectionImpl> c);

  // Server handshakes in progress (counted by the connections themselves).
  void handshake_started() { ++handshakes_; }
  void handshake_ended() {
    if (handshakes_ > 0) --handshakes_;
  }
  std::size_t handshakes_in_progress() const { return handshakes_; }
  std::size_t accept_queue_size() const { return accepted_.size(); }
  // Stream and datagram bytes held by connections not yet accepted: false when taking
  // `n` more would pass the per-connection or the endpoint-wide cap.
  bool reserve_incoming(std::size_t held, std::size_t n) const;
  void add_incoming(std::size_t n) { incoming_bytes_ += n; }
  void release_incoming(std::size_t n) { incoming_bytes_ -= std::min(incoming_bytes_, n); }
  const ServerLimits& limits() const { return limits_; }

  // One packet-sized scratch buffer for packets sent on their own (closing packets):
  // each is written and sent (or copied) before anything else runs.
  std::uint8_t* tx_buffer() { return txbuf_.data(); }
  // Largest packet a connection writes.
  std::size_t tx_buffer_size() const { return txbuf_.size(); }

  // The queue every connection writes its packets into; sent at the end of each
  // connection's writes (or sooner, when full).
  UdpSender& sender() { return sender_; }
  // True while packets wait for the socket to take them: nothing more is written until
  // it does.
  bool send_blocked() const { return !sender_.empty(); }
  // Sends the queue; false when the socket would block (the packets stay queued and go
  // out once it is writable).
  bool send_queued();
  // The same, leaving what the socket would not take to go once it is writable.
  void send_or_wait() {
    if (!send_queued()) arm_write_wait();
  }
  // How this endpoint's socket sends and receives, and what it has done so far.
  const UdpCapabilities& udp_capabilities() const { return caps_; }
  UdpSendMode send_mode() const { return sender_.mode(); }
  const UdpStats& udp_stats() const { return stats_; }

  // A connection that got a packet: it writes once the whole batch has been read, or at
  // once outside a batch.
  void flush_after_batch(const std::shared_ptr<ConnectionImpl>& c);

  void add_cid(const std::string& cid, const std::shared_ptr<ConnectionImpl>& c);
  void remove_cid(const std::string& cid);
  void track(const std::shared_ptr<ConnectionImpl>& c);
  void untrack(ConnectionImpl* c);
  // Every connection the endpoint carries.
  std::vector<std::shared_ptr<ConnectionImpl>> connections() const;

  // Sends one packet; false when the socket would block (the caller keeps it).
  bool send_to(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len);
  // Sends the queued packets, then calls `c->on_writable()`, once the socket can take
  // packets again.
  void wait_writable(const std::shared_ptr<ConnectionImpl>& c);

  const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }

 private:
  asio::awaitable<void> receive_loop(std::shared_ptr<EndpointImpl> self);
  // Reads and dispatches waiting packets, a few batches at most; true once none is left.
  bool receive_ready();
  void arm_write_wait();
  void dispatch(const asio::ip::udp::endpoint& from, const std::uint8_t* data, std::size_t len);
  void accept_new(const asio::ip::udp::endpoint& from, const std::uint8_t* data, std::size_t len);
  void send_retry(const asio::ip::udp::endpoint& from, const ngtcp2_pkt_hd& hd);
  void arm_accept_timer();
  void expire_accept_queue();

  asio::ip::udp::socket socket_;
  asio::any_io_executor ex_;
  asio::ip::udp::endpoint local_;
  bool closed_ = false;
  bool closing_ = false;
  std::optional<ServerConfig> server_;
  std::unordered_map<std::string, std::shared_ptr<ConnectionImpl>> by_cid_;
  std::unordered_map<ConnectionImpl*, std::shared_ptr<ConnectionImpl>> conns_;
  struct Queued {
    std::shared_ptr<ConnectionImpl> conn;
    std::chrono::steady_clock::time_point deadline;
  };
  std::deque<Queued> accepted_;
  Notifier accept_notify_;
  asio::steady_timer accept_timer_;
  bool accept_timer_armed_ = false;
  ServerLimits limits_{};
  std::size_t handshakes_ = 0;
  std::size_t incoming_bytes_ = 0;
  std::array<std::uint8_t, 32> token_secret_{};
  std::vector<std::uint8_t> txbuf_;
  std::vector<std::weak_ptr<ConnectionImpl>> write_waiters_;
  bool write_wait_armed_ = false;
  std::array<std::uint8_t, 32> reset_secret_{};
  UdpCapabilities caps_;
  UdpStats stats_;
  UdpSender sender_;
  UdpReceiver receiver_;
  bool in_batch_ = false;
  std::vector<std::shared_ptr<ConnectionImpl>> touched_;
};

std::string cid_key(const std::uint8_t* data, std::size_t len);

// The implementation behind an endpoint handle (for tests that look inside).
struct EndpointAccess {
  static EndpointImpl* impl(const Endpoint& e) { return e.impl_.get(); }
};

}  // namespace qk_transport::quic::detail
