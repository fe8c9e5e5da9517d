#pragma once

// Batched UDP input and output for an endpoint's socket: outgoing packets are written back
// to back into one buffer and leave in as few system calls as the kernel allows; incoming
// ones are read many per call and, where the kernel coalesced them, split again.

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace qk_transport::quic::detail {

// How outgoing packets reach the kernel.
enum class UdpSendMode {
  // Runs of same-size packets to one address in one `sendmsg` with `UDP_SEGMENT`, the
  // kernel cutting them apart (segmentation offload); incoming runs arrive coalesced
  // (`UDP_GRO`).
  Segmented,
  // One `sendmmsg` for many packets; `recvmmsg` for many incoming ones.
  Batched,
  // One call per packet each way.
  Single,
};

std::string_view to_string(UdpSendMode mode);

// Makes every endpoint built afterwards use `mode` (or, with `std::nullopt`, what its
// socket supports). A mode the kernel lacks still falls back to one that works.
void force_udp_mode(std::optional<UdpSendMode> mode);

// What one socket does, found once when its endpoint is built.
struct UdpCapabilities {
  UdpSendMode send = UdpSendMode::Single;
  bool gro = false;            // incoming packets may arrive coalesced
  bool batch_receive = false;  // recvmmsg works
};

// Probes `fd` and turns on what it finds (`UDP_GRO` for a segmented socket).
UdpCapabilities probe_udp_socket(int fd);

// Room for the control messages of one datagram (a segment size).
struct alignas(cmsghdr) UdpControl {
  std::uint8_t bytes[64];
};

// Counters of one endpoint's traffic.
struct UdpStats {
  std::uint64_t packets_sent = 0;
  std::uint64_t send_calls = 0;  // system calls that sent them
  std::uint64_t packets_received = 0;
  std::uint64_t receive_calls = 0;  // system calls that returned packets
  std::uint64_t coalesced = 0;      // received buffers split into several packets
};

// Outgoing packets of every connection of an endpoint, queued back to back until sent.
// Packets the socket would not take stay queued (no copy) until it is writable again.
class UdpSender {
 public:
  // Largest packet a slot takes.
  static constexpr std::size_t SLOT = 1'500;
  // Packets queued before they must be sent.
  static constexpr std::size_t MAX_PACKETS = 64;
  // Segmentation offload: at most this many segments and bytes per call.
  static constexpr std::size_t MAX_SEGMENTS = 64;
  static constexpr std::size_t MAX_SEGMENTED_BYTES = 65'000;

  explicit UdpSender(UdpSendMode mode);

  // Room for the next packet (`SLOT` bytes), or nullptr when the queue is full.
  std::uint8_t* next();
  // Queues the `len` bytes written at `next()` for `to`.
  void commit(const asio::ip::udp::endpoint& to, std::size_t len);
  bool empty() const { return sent_ == count_; }
  bool full() const { return count_ == MAX_PACKETS; }

  // Sends what is queued. False when the socket would block; what it did not take stays
  // queued. Packets the kernel refuses otherwise are lost, as the network could lose them.
  bool send(int fd, UdpStats& stats);
  // Drops everything queued.
  void clear();

  UdpSendMode mode() const { return mode_; }

 private:
  struct Packet {
    std::size_t offset;
    std::size_t len;
    asio::ip::udp::endpoint to;
  };
  // Packets from `first` that can go as one segmented message.
  std::size_t segment_run(std::size_t first) const;
  // One packet on its own; false when the socket would block.
  bool send_one(int fd, std::size_t i, UdpStats& stats);
  bool send_segmented(int fd, UdpStats& stats);
  bool send_batched(int fd, UdpStats& stats);

  UdpSendMode mode_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::array<Packet, MAX_PACKETS> pkts_{};
  std::array<mmsghdr, MAX_PACKETS> msgs_{};
  std::array<iovec, MAX_PACKETS> iov_{};
  std::array<UdpControl, MAX_PACKETS> control_{};
  std::size_t count_ = 0;  // packets queued
  std::size_t sent_ = 0;   // of those, already sent
  std::size_t used_ = 0;   // bytes of buf_ in use
};

// One incoming packet of a receive batch.
struct UdpPacket {
  const asio::ip::udp::endpoint* from;
  std::uint8_t* data;
  std::size_t len;
};

// Reads waiting datagrams in batches into buffers owned by the endpoint.
class UdpReceiver {
 public:
  // Bytes of one buffer: the largest UDP payload (and the most the kernel coalesces).
  static constexpr std::size_t BUFFER = 65'536;

  explicit UdpReceiver(const UdpCapabilities& caps);

  // Reads what is waiting, at most one batch. Returns the number of datagrams read
  // (0 when none was waiting), or -1 with `errno` set on another failure.
  int receive(int fd, UdpStats& stats);
  // Buffers one call can fill.
  std::size_t capacity() const { return caps_.batch_receive ? slots_ : 1; }
  // Calls `fn(UdpPacket)` for every packet of datagram `i` of the last batch, splitting
  // a coalesced one by its segment size.
  template <typename Fn>
  void for_each_packet(std::size_t i, UdpStats& stats, Fn&& fn);

 private:
  struct Slot {
    asio::ip::udp::endpoint from;
    std::size_t len = 0;
    std::size_t segment = 0;  // 0: one packet
  };
  void parse(std::size_t i, const msghdr& h, std::size_t len);

  UdpCapabilities caps_;
  std::size_t slots_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::vector<Slot> meta_;
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  std::vector<sockaddr_storage> names_;
  std::vector<UdpControl> control_;
};

template <typename Fn>
void UdpReceiver::for_each_packet(std::size_t i, UdpStats& stats, Fn&& fn) {
  const Slot& s = meta_[i];
  if (s.len == 0) return;
  std::uint8_t* data = buf_.get() + i * BUFFER;
  if (s.segment == 0 || s.segment >= s.len) {
    ++stats.packets_received;
    fn(UdpPacket{&s.from, data, s.len});
    return;
  }
  ++stats.coalesced;
  for (std::size_t off = 0; off < s.len; off += s.segment) {
    ++stats.packets_received;
    fn(UdpPacket{&s.from, data + off, std::min(s.segment, s.len - off)});
  }
}

}  // namespace qk_transport::quic::detail
