#pragma once

// Viewer-side reassembly of the host's video traffic: fragmented delta frames arriving as
// unreliable datagrams and whole keyframes arriving on the keyframe stream are turned back into
// complete frames, delivered strictly in frame-number order.
//
// One owner (the viewer's session loop); no locks, no I/O, no clock of its own: every operation
// takes the current instant from the caller.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <qk_proto/video.h>

namespace qk_transport::video {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Default stall threshold and keyframe-request spacing; partial frames live four times as long.
inline constexpr std::chrono::milliseconds DEFAULT_GAP_TIMEOUT{150};

// At most this many incomplete frames are held at once; when a new frame number would exceed
// it, the partial frame that was started first is dropped.
inline constexpr std::size_t MAX_PARTIAL_FRAMES = 64;

// Largest number of bytes one partial frame may collect. A frame whose fragments add up to
// more is dropped whole. Matches the largest reri-to-reri message body.
inline constexpr std::size_t MAX_PARTIAL_FRAME_BYTES = 2'097'152;

// What each stored fragment costs besides its payload (map node, the datagram's 20-byte header
// kept in front of the payload, buffer header and the allocations behind them); counted in the
// budget so that empty fragments are not free.
inline constexpr std::size_t FRAGMENT_OVERHEAD = 116;

// Frame buffers kept for reuse once their frame is done with (see give_back); larger ones are
// freed.
inline constexpr std::size_t MAX_SPARE_BUFFERS = 2;

// Budget of all partial frames together (payload plus overhead); beyond it the partial frames
// started first are dropped.
inline constexpr std::size_t MAX_PARTIAL_TOTAL_BYTES = 32 * 1024 * 1024;

struct ReadyFrame {
  std::vector<std::uint8_t> data;  // the encoded frame (one access unit)
  std::uint64_t timestamp = 0;     // from the datagram header or the keyframe message
  std::uint32_t frame_no = 0;
  bool keyframe = false;  // true when it came whole on the keyframe stream
};

// Fragments of one frame collected so far. Slots are filled as fragments arrive; nothing is
// reserved up front for the announced fragment count.
struct PartialFrame {
  // fragment index -> the datagram as received; its payload follows the header
  std::map<std::uint16_t, std::vector<std::uint8_t>> fragments;
  Instant first_seen{};
  std::uint64_t timestamp = 0;    // from the first fragment's header
  std::uint16_t total = 0;        // fragment count of the first fragment's header
  std::uint16_t received = 0;     // number of distinct fragments stored
  std::size_t bytes = 0;          // payload bytes stored
  std::size_t cost = 0;           // payload plus per-fragment overhead, against the budget
  std::uint64_t created_seq = 0;  // creation order, for dropping the oldest

  bool complete() const { return received == total; }
};

// Epoch order as 16-bit sequence numbers.
enum class EpochOrder { Older, Equal, Newer };
EpochOrder compare_epoch(std::uint16_t e, std::uint16_t current);

class FrameReassembler {
 public:
  explicit FrameReassembler(Duration gap_timeout = DEFAULT_GAP_TIMEOUT);

  // Whether traffic of epoch `e` may proceed. A newer epoch discards everything pending and
  // waits for a keyframe again; an older one is counted as stale and refused.
  bool begin_frame_epoch(std::uint16_t e, Instant now);

  // Offers one received video datagram (header + payload). Malformed, duplicate and inconsistent
  // datagrams are ignored; too-old ones are counted in `stale_dropped`, once per frame.
  void insert_fragment(std::span<const std::uint8_t> datagram, Instant now);
  // The same for a datagram the reassembler takes over: kept as it is, not copied.
  void insert_fragment(std::vector<std::uint8_t>&& datagram, Instant now);

  // Offers one keyframe read from the keyframe stream.
  void accept_keyframe(std::uint16_t epoch, std::uint32_t frame_no, std::uint64_t timestamp,
                       std::vector<std::uint8_t> data, Instant now);
  // The same for a message as read from the stream (its data is moved out).
  void accept_keyframe(qk_proto::KeyframeMessage message, Instant now);

  // Moves complete frames, in order, to the ready queue (called by the two operations above).
  void drain_completed_frames();

  // Expires old partial frames and says whether a keyframe request is due now.
  bool on_tick(Instant now);

  std::optional<ReadyFrame> pop_ready_frame();

  // Hands back the buffer of a frame that has been used up, for the next frame to be joined
  // into; at most MAX_SPARE_BUFFERS are kept, none above MAX_PARTIAL_FRAME_BYTES.
  void give_back(std::vector<std::uint8_t>&& buffer);
  std::size_t spare_buffers() const { return spare_.size(); }

  // Frames that came too late (an older epoch, or behind the next expected frame): each
  // keyframe, and each delta frame however many of its datagrams arrive.
  std::uint64_t stale_dropped() const { return stale_dropped_; }

  // Read-only views, mainly for statistics and tests.
  std::uint16_t epoch() const { return epoch_; }
  std::uint32_t next_frame() const { return next_frame_; }
  bool in_order() const { return in_order_; }
  bool need_keyframe() const { return need_keyframe_; }
  std::size_t partial_count() const { return partial_.size(); }
  bool has_partial(std::uint32_t frame_no) const { return partial_.contains(frame_no); }
  std::size_t ready_count() const { return ready_.size(); }
  std::optional<Instant> stalled_since() const { return stalled_since_; }
  Duration gap_timeout() const { return gap_timeout_; }
  // Bytes of fragment payload currently held in partial frames.
  std::size_t partial_bytes() const;
  // The same with each fragment's bookkeeping overhead: what the budget counts.
  std::size_t partial_cost() const;

 private:
  void update_stall_timer(Instant now);
  // Counts a late delta frame unless one of its datagrams was counted lately.
  void count_stale_frame(std::uint16_t epoch, std::uint32_t frame_no);
  void drop_oldest_partial();
  std::map<std::uint32_t, PartialFrame>::iterator erase_partial(std::map<std::uint32_t, PartialFrame>::iterator it);

  std::deque<ReadyFrame> ready_;
  std::vector<std::vector<std::uint8_t>> spare_;
  Duration gap_timeout_;
  std::optional<Instant> stalled_since_;
  std::optional<Instant> last_keyframe_request_;
  std::map<std::uint32_t, PartialFrame> partial_;
  std::uint64_t stale_dropped_ = 0;
  // The late delta frames counted last, so that their further datagrams are not.
  struct StaleFrame {
    std::uint16_t epoch = 0;
    std::uint32_t frame_no = 0;
    bool counted = false;
    bool operator==(const StaleFrame&) const = default;
  };
  std::array<StaleFrame, 8> recent_stale_{};
  std::size_t next_stale_slot_ = 0;
  std::uint32_t next_frame_ = 0;
  std::uint16_t epoch_ = 0;
  bool in_order_ = false;
  bool need_keyframe_ = true;
  std::uint64_t partial_seq_ = 0;
  std::size_t partial_cost_ = 0;  // sum of the partial frames' cost
};

}  // namespace qk_transport::video
