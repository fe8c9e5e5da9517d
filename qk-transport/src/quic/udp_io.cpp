/*
 * Sends and receives UDP datagrams in as few system calls as the socket supports, stepping down to
 * plainer calls when the kernel refuses one. A probe of the socket yields the capabilities from
 * which the sender's mode and the receiver's batch size follow. The sender takes packets through
 * `next()` and `commit()`, then `send()` drains them in order and keeps its place in `sent_` when
 * the socket would block. The receiver fills its slots in `receive()`, and `parse()` records each
 * datagram's source, length and segment size for the later split into packets.
 */
#include "quic/udp_io.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

namespace qk_transport::quic::detail {

namespace {

// -1: no forced mode; otherwise a UdpSendMode.
std::atomic<int> forced_mode{-1};

// Socket buffers asked for: a window's worth of packets in flight on a fast path would
// overflow the kernel's defaults (about 200 KiB) and be lost.
constexpr int SOCKET_BUFFER = 4 * 1024 * 1024;

// ENOBUFS counts as a full socket rather than a refusal, so the sender keeps the packet queued
// instead of dropping it.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

// Best effort: the result of the set call is ignored, and the kernel may grant less than asked. A
// socket that already reports 4 MiB or more is left alone, so a larger buffer is not shrunk.
void raise_buffer(int fd, int option) {
  int have = 0;
  socklen_t len = sizeof(have);
  // The kernel reports twice what was asked for (its bookkeeping share).
  if (::getsockopt(fd, SOL_SOCKET, option, &have, &len) == 0 && have >= SOCKET_BUFFER) return;
  const int want = SOCKET_BUFFER;
  (void)::setsockopt(fd, SOL_SOCKET, option, &want, sizeof(want));
}

// False also when the kernel does not know the option, which is what lets the probe use it as a
// feature test.
bool set_udp_option(int fd, int option, int value) {
  return ::setsockopt(fd, SOL_UDP, option, &value, sizeof(value)) == 0;
}

}  // namespace

std::string_view to_string(UdpSendMode mode) {
  switch (mode) {
    case UdpSendMode::Segmented:
      return "segmented";
    case UdpSendMode::Batched:
      return "batched";
    case UdpSendMode::Single:
      return "single";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "single";
}

void force_udp_mode(std::optional<UdpSendMode> mode) {
  forced_mode.store(mode ? static_cast<int>(*mode) : -1, std::memory_order_relaxed);
}

UdpCapabilities probe_udp_socket(int fd) {
  UdpCapabilities caps;
  if (fd < 0) return caps;
  raise_buffer(fd, SO_RCVBUF);
  raise_buffer(fd, SO_SNDBUF);

  // An empty batch tells whether the calls exist; setting a segment size of 0 (none by
  // default) whether the kernel segments.
  const bool batches = ::sendmmsg(fd, nullptr, 0, MSG_DONTWAIT) >= 0 || errno != ENOSYS;
  const bool segments = set_udp_option(fd, UDP_SEGMENT, 0);

  UdpSendMode best = segments ? UdpSendMode::Segmented : batches ? UdpSendMode::Batched : UdpSendMode::Single;
  const int forced = forced_mode.load(std::memory_order_relaxed);
  // The enumerators run from most to least capable, so the larger value is the plainer mode.
  // Forcing Batched (1) on a socket that can segment (0) gives Batched; forcing Segmented (0)
  // where only Single (2) works stays Single. Reordering the enum would break this.
  if (forced >= 0) best = std::max(best, static_cast<UdpSendMode>(forced));
  caps.send = best;
  caps.batch_receive = batches && best != UdpSendMode::Single;
  // Coalesced input only where the sending side segments too; off otherwise, even when
  // whoever made the socket turned it on.
  caps.gro = best == UdpSendMode::Segmented && set_udp_option(fd, UDP_GRO, 1);
  if (!caps.gro) (void)set_udp_option(fd, UDP_GRO, 0);
  return caps;
}

// Sending ---------------------------------------------------------------------------------

UdpSender::UdpSender(UdpSendMode mode) : mode_(mode), buf_(new std::uint8_t[SLOT * MAX_PACKETS]) {}

// The space is there whenever the queue is not full: each queued packet used at most `SLOT` bytes,
// so `used_` is at most `count_ * SLOT`. Calling again without a commit returns the same address.
std::uint8_t* UdpSender::next() {
  if (full()) return nullptr;
  return buf_.get() + used_;
}

// Packets are packed by their real length, not by slot: lengths 1200, 1200 and 300 get offsets 0,
// 1200 and 2400. Segmented sending relies on this, since one iovec must span a whole run. An empty
// or oversized packet, or one for a full queue, is ignored.
void UdpSender::commit(const asio::ip::udp::endpoint& to, std::size_t len) {
  if (full() || len == 0 || len > SLOT) return;
  pkts_[count_] = Packet{used_, len, to};
  ++count_;
  used_ += len;
}

void UdpSender::clear() {
  count_ = 0;
  sent_ = 0;
  used_ = 0;
}

bool UdpSender::send(int fd, UdpStats& stats) {
  bool ok = true;
  if (mode_ == UdpSendMode::Segmented)
    ok = send_segmented(fd, stats);
  else if (mode_ == UdpSendMode::Batched)
    ok = send_batched(fd, stats);
  else {
    while (ok && sent_ < count_) ok = send_one(fd, sent_, stats);
  }
  // Space is reclaimed only once the whole queue has gone. After a false return the offsets stay
  // valid, `sent_` marks where the next call resumes, and more packets may be added behind.
  if (ok) clear();
  return ok;
}

bool UdpSender::send_one(int fd, std::size_t i, UdpStats& stats) {
  const Packet& p = pkts_[i];
  for (;;) {
    const auto n = ::sendto(fd, buf_.get() + p.offset, p.len, MSG_DONTWAIT,
                            reinterpret_cast<const sockaddr*>(p.to.data()), static_cast<socklen_t>(p.to.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && would_block(errno)) return false;
    if (n >= 0) {
      ++stats.send_calls;
      ++stats.packets_sent;
    }
    // Advances for a refused packet too, though the counters do not, so one bad destination cannot
    // hold up the queue. Callers pass `sent_` as `i`, which keeps the two in step.
    ++sent_;
    return true;
  }
}

// With lengths 1200, 1200, 700, 1200 to one address the run is 3: the shorter packet joins and
// ends it. With only 1200-byte packets the byte limit ends it at 54 (64,800 bytes), before the
// segment limit.
std::size_t UdpSender::segment_run(std::size_t first) const {
  const Packet& a = pkts_[first];
  std::size_t n = 1;
  std::size_t bytes = a.len;
  while (first + n < count_ && n < MAX_SEGMENTS) {
    const Packet& b = pkts_[first + n];
    // Segments are all of the first one's size, but the last may be shorter.
    if (b.len > a.len || bytes + b.len > MAX_SEGMENTED_BYTES || b.to != a.to) break;
    bytes += b.len;
    ++n;
    if (b.len < a.len) break;
  }
  return n;
}

bool UdpSender::send_segmented(int fd, UdpStats& stats) {
  while (sent_ < count_) {
    // One message per run of segments, all in one call.
    std::size_t k = 0;
    std::array<std::size_t, MAX_PACKETS> runs{};
    for (std::size_t i = sent_; i < count_ && k < msgs_.size(); i += runs[k++]) {
      runs[k] = segment_run(i);
      const Packet& p = pkts_[i];
      std::size_t bytes = 0;
      for (std::size_t j = 0; j < runs[k]; ++j) bytes += pkts_[i + j].len;
      iov_[k] = iovec{buf_.get() + p.offset, bytes};
      msghdr& h = msgs_[k].msg_hdr;
      // Cleared each time because these headers are reused, and an earlier control message must
      // not stick to a run that has none.
      h = msghdr{};
      h.msg_name = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(p.to.data()));
      h.msg_namelen = static_cast<socklen_t>(p.to.size());
      h.msg_iov = &iov_[k];
      h.msg_iovlen = 1;
      // A run of one is a plain datagram and needs no segment size. For longer runs the control
      // buffer and its length must be set before `CMSG_FIRSTHDR`, which returns null when the
      // length is too small.
      if (runs[k] > 1) {
        h.msg_control = control_[k].bytes;
        h.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t));
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(p.len);
        std::memcpy(CMSG_DATA(c), &segment, sizeof(segment));
      }
    }
    // A lone message uses `sendmsg`, and its byte count is turned into 1 so that `n` means
    // messages sent in both cases.
    const int n = k == 1 ? (::sendmsg(fd, &msgs_[0].msg_hdr, MSG_DONTWAIT) >= 0 ? 1 : -1)
                         : ::sendmmsg(fd, msgs_.data(), static_cast<unsigned>(k), MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (would_block(err)) return false;
      if (err == ENOSYS && k > 1) {
        // No sendmmsg after all: one message per call.
        const int one = ::sendmsg(fd, &msgs_[0].msg_hdr, MSG_DONTWAIT);
        if (one >= 0) {
          ++stats.send_calls;
          stats.packets_sent += runs[0];
          sent_ += runs[0];
          continue;
        }
      }
      // The first message was refused. A device that cannot offload the checksum
      // refuses every segmented send: stop segmenting. Either way its packets go one
      // by one, and those refused on their own are lost.
      if (err == EIO) mode_ = UdpSendMode::Batched;
      // Only the first run is retried here, as the error concerns the first message. If this
      // blocks halfway, the next call builds new runs from the packet it stopped at.
      const std::size_t end = sent_ + runs[0];
      while (sent_ < end)
        if (!send_one(fd, sent_, stats)) return false;
      if (mode_ != UdpSendMode::Segmented) return send_batched(fd, stats);
      continue;
    }
    ++stats.send_calls;
    // The kernel may take fewer messages than offered. Only the accepted runs are counted, and the
    // outer loop rebuilds the rest from the new `sent_`.
    for (int m = 0; m < n; ++m) {
      stats.packets_sent += runs[static_cast<std::size_t>(m)];
      sent_ += runs[static_cast<std::size_t>(m)];
    }
  }
  return true;
}

bool UdpSender::send_batched(int fd, UdpStats& stats) {
  while (sent_ < count_) {
    const std::size_t k = count_ - sent_;
    for (std::size_t j = 0; j < k; ++j) {
      const Packet& p = pkts_[sent_ + j];
      iov_[j] = iovec{buf_.get() + p.offset, p.len};
      msghdr& h = msgs_[j].msg_hdr;
      h = msghdr{};
      h.msg_name = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(p.to.data()));
      h.msg_namelen = static_cast<socklen_t>(p.to.size());
      h.msg_iov = &iov_[j];
      h.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(fd, msgs_.data(), static_cast<unsigned>(k), MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (would_block(err)) return false;
      // The mode change is lasting, so later sends go straight to single calls.
      if (err == ENOSYS) {
        mode_ = UdpSendMode::Single;
        while (sent_ < count_)
          if (!send_one(fd, sent_, stats)) return false;
        return true;
      }
      ++sent_;  // refused: lost
      continue;
    }
    ++stats.send_calls;
    stats.packets_sent += static_cast<std::uint64_t>(n);
    sent_ += static_cast<std::size_t>(n);
  }
  return true;
}

// Receiving -------------------------------------------------------------------------------

UdpReceiver::UdpReceiver(const UdpCapabilities& caps)
    : caps_(caps),
      slots_(caps.batch_receive ? (caps.gro ? 8 : 16) : 1),
      // Left uninitialised: the kernel writes what arrives, and untouched pages cost nothing.
      buf_(new std::uint8_t[slots_ * BUFFER]),
      meta_(slots_),
      msgs_(slots_),
      iov_(slots_),
      names_(slots_),
      control_(slots_) {}

int UdpReceiver::receive(int fd, UdpStats& stats) {
  const std::size_t want = caps_.batch_receive ? slots_ : 1;
  for (std::size_t i = 0; i < want; ++i) {
    iov_[i] = iovec{buf_.get() + i * BUFFER, BUFFER};
    msghdr& h = msgs_[i].msg_hdr;
    // The kernel overwrites the name length, control length and flags on each read, so every
    // header is rebuilt before reuse. The buffers are reused as well: packets of the previous
    // batch must be consumed before this call.
    h = msghdr{};
    h.msg_name = &names_[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &iov_[i];
    h.msg_iovlen = 1;
    if (caps_.gro) {
      h.msg_control = control_[i].bytes;
      h.msg_controllen = sizeof(control_[i].bytes);
    }
    msgs_[i].msg_len = 0;
  }
  int n;
  for (;;) {
    if (want > 1) {
      n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
      if (n < 0 && errno == ENOSYS) {
        // Clearing the flag makes `want` 1 in the nested call, so it takes the `recvmsg` branch
        // and cannot recurse again. `capacity()` drops to 1 with it.
        caps_.batch_receive = false;
        return receive(fd, stats);
      }
    } else {
      const auto got = ::recvmsg(fd, &msgs_[0].msg_hdr, MSG_DONTWAIT);
      if (got >= 0) msgs_[0].msg_len = static_cast<unsigned>(got);
      n = got >= 0 ? 1 : -1;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (n < 0) return would_block(errno) ? 0 : -1;
  ++stats.receive_calls;
  for (int i = 0; i < n; ++i) {
    const auto idx = static_cast<std::size_t>(i);
    parse(idx, msgs_[idx].msg_hdr, msgs_[idx].msg_len);
  }
  return n;
}

void UdpReceiver::parse(std::size_t i, const msghdr& h, std::size_t len) {
  Slot& s = meta_[i];
  s.len = (h.msg_flags & MSG_TRUNC) ? 0 : len;  // cut short: not a whole packet
  s.segment = 0;
  if (h.msg_namelen > 0 && h.msg_namelen <= s.from.capacity()) {
    std::memcpy(s.from.data(), h.msg_name, h.msg_namelen);
    s.from.resize(h.msg_namelen);
  } else {
    // A length of 0 makes `for_each_packet` skip the slot, so a datagram without a usable source
    // address is dropped while still counting in the returned total.
    s.len = 0;
  }
  if (!caps_.gro || h.msg_controllen == 0) return;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
    int segment = 0;
    // Accepts the segment size as an int or as 16 bits, judged by the message length. A 3000-byte
    // buffer with segment 1200 is later split into 1200, 1200 and 600 bytes; without such a
    // message the segment stays 0 and the buffer is one packet.
    if (c->cmsg_len >= CMSG_LEN(sizeof(int)))
      std::memcpy(&segment, CMSG_DATA(c), sizeof(int));
    else if (c->cmsg_len >= CMSG_LEN(sizeof(std::uint16_t))) {
      std::uint16_t s16 = 0;
      std::memcpy(&s16, CMSG_DATA(c), sizeof(s16));
      segment = s16;
    }
    if (segment > 0) s.segment = static_cast<std::size_t>(segment);
  }
}

}  // namespace qk_transport::quic::detail
