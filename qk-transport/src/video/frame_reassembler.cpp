/*
 * Rebuilds video frames from datagram fragments and releases them in frame-number order. Fragments
 * gather in partial_, but nothing moves on until accept_keyframe sets the starting point; from
 * then on consecutive complete frames go to ready_, where pop_ready_frame takes them. A gap holds
 * back the frames behind it, and on_tick, which has to be called regularly, tells the caller when
 * to request a keyframe. partial_cost_ must stay equal to the summed cost of the entries in
 * partial_, so whatever removes an entry also lowers it.
 */
#include "qk_transport/video/frame_reassembler.h"

#include <algorithm>
#include <utility>

namespace qk_transport::video {

// Compares modulo 2^16 so that the order survives wrap-around: e = 1 against current = 0xFFFF
// gives diff = 2, Newer, and the reverse gives 0xFFFE, Older. A distance of exactly 0x8000 counts
// as Older.
EpochOrder compare_epoch(std::uint16_t e, std::uint16_t current) {
  const auto diff = static_cast<std::uint16_t>(e - current);
  if (diff == 0) return EpochOrder::Equal;
  return diff >= 0x8000 ? EpochOrder::Older : EpochOrder::Newer;
}

FrameReassembler::FrameReassembler(Duration gap_timeout) : gap_timeout_(gap_timeout) {}

// Returns whether a frame of epoch e may be processed. A newer epoch discards all frames of the
// old one, including finished ones not yet popped, and waits for a keyframe again.
bool FrameReassembler::begin_frame_epoch(std::uint16_t e, Instant now) {
  switch (compare_epoch(e, epoch_)) {
    case EpochOrder::Equal:
      return true;
    case EpochOrder::Older:
      ++stale_dropped_;
      return false;
    case EpochOrder::Newer:
      break;
  }
  epoch_ = e;
  partial_.clear();
  partial_cost_ = 0;
  ready_.clear();
  next_frame_ = 0;
  in_order_ = false;
  need_keyframe_ = true;
  stalled_since_.reset();
  // Back-date the last request so that the next tick asks for a keyframe at once; an instant
  // before the clock's origin cannot be formed, so fall back to now.
  if (now.time_since_epoch() >= gap_timeout_) {
    last_keyframe_request_ = now - gap_timeout_;
  } else {
    last_keyframe_request_ = now;
  }
  return true;
}

void FrameReassembler::insert_fragment(std::span<const std::uint8_t> datagram, Instant now) {
  insert_fragment(std::vector<std::uint8_t>(datagram.begin(), datagram.end()), now);
}

void FrameReassembler::insert_fragment(std::vector<std::uint8_t>&& datagram, Instant now) {
  auto header = qk_proto::decode_video_datagram_header(datagram);
  if (!header) return;  // shorter than the header
  const std::uint16_t epoch = header->epoch;
  const std::uint32_t frame_no = header->frame_no;
  const std::uint16_t index = header->fragment_index;
  const std::uint16_t count = header->fragment_count;
  const std::uint64_t timestamp = header->timestamp;
  const std::size_t payload_size = datagram.size() - qk_proto::VideoDatagramHeader::SIZE;

  // A frame that comes too late is counted once, however many datagrams it has.
  if (compare_epoch(epoch, epoch_) == EpochOrder::Older) {
    // Handled before begin_frame_epoch, which would add one for each datagram rather than one for
    // the frame.
    count_stale_frame(epoch, frame_no);
    return;
  }
  if (!begin_frame_epoch(epoch, now)) return;
  // next_frame_ has a meaning only once a keyframe has set it; before that, fragments of any frame
  // number are collected.
  if (in_order_ && frame_no < next_frame_) {
    count_stale_frame(epoch, frame_no);
    return;
  }
  if (count == 0 || index >= count) return;

  auto it = partial_.find(frame_no);
  if (it == partial_.end()) {
    PartialFrame pf;
    pf.first_seen = now;
    pf.timestamp = timestamp;
    pf.total = count;
    // Records the order of arrival, which drop_oldest_partial uses; frame numbers need not follow
    // it.
    pf.created_seq = partial_seq_++;
    it = partial_.emplace(frame_no, std::move(pf)).first;
  }
  PartialFrame& pf = it->second;
  // The first fragment fixes the count for its frame, and later ones that disagree are ignored.
  if (pf.total != count) return;

  if (!pf.fragments.contains(index)) {
    // The fixed overhead makes many tiny fragments weigh on the budget too, not just their
    // payload.
    const std::size_t cost = payload_size + FRAGMENT_OVERHEAD;
    // erase_partial ends the life of pf, so nothing after this block may use it.
    if (pf.cost + cost > MAX_PARTIAL_FRAME_BYTES) {
      // The frame cannot be held within its budget: give it up entirely.
      erase_partial(it);
    } else {
      // A received datagram holds no spare capacity; one handed in with some sheds it, so
      // that what is held stays what is counted.
      if (datagram.capacity() > datagram.size()) datagram.shrink_to_fit();
      pf.fragments.emplace(index, std::move(datagram));
      pf.bytes += payload_size;
      pf.cost += cost;
      partial_cost_ += cost;
      ++pf.received;
    }
  }

  // Draining comes before the limits so that a frame just completed can leave partial_ instead of
  // being dropped as excess.
  drain_completed_frames();
  // Keep the number of incomplete frames bounded, giving up the longest-waiting ones first.
  while (partial_.size() > MAX_PARTIAL_FRAMES || partial_cost_ > MAX_PARTIAL_TOTAL_BYTES) drop_oldest_partial();
  update_stall_timer(now);
}

// recent_stale_ is a ring: a new entry overwrites the oldest, so a frame is counted again if its
// entry has been pushed out in the meantime.
void FrameReassembler::count_stale_frame(std::uint16_t epoch, std::uint32_t frame_no) {
  const StaleFrame frame{epoch, frame_no, true};
  if (std::find(recent_stale_.begin(), recent_stale_.end(), frame) != recent_stale_.end()) return;
  recent_stale_[next_stale_slot_] = frame;
  next_stale_slot_ = (next_stale_slot_ + 1) % recent_stale_.size();
  ++stale_dropped_;
}

void FrameReassembler::accept_keyframe(std::uint16_t epoch, std::uint32_t frame_no, std::uint64_t timestamp,
                                       std::vector<std::uint8_t> data, Instant now) {
  if (!begin_frame_epoch(epoch, now)) return;
  if (in_order_ && frame_no < next_frame_) {
    ++stale_dropped_;
    return;
  }
  // The keyframe replaces what it overtakes. With partial frames 8, 10 and 12 and keyframe 10, the
  // first two go, 12 stays and next_frame_ becomes 11.
  for (auto it = partial_.begin(); it != partial_.end() && it->first <= frame_no;) it = erase_partial(it);
  ready_.push_back(ReadyFrame{std::move(data), timestamp, frame_no, true});
  in_order_ = true;
  need_keyframe_ = false;
  stalled_since_.reset();
  next_frame_ = frame_no + 1;  // unsigned: wraps at 2^32

  drain_completed_frames();
  update_stall_timer(now);
}

void FrameReassembler::accept_keyframe(qk_proto::KeyframeMessage message, Instant now) {
  accept_keyframe(message.epoch, message.frame_no, message.timestamp, message.data.release(), now);
}

// Stops at the first gap: with next_frame_ at 11 and frames 11, 12 and 14 complete, it releases 11
// and 12 and waits for 13.
void FrameReassembler::drain_completed_frames() {
  if (!in_order_) return;
  while (!partial_.empty()) {
    auto it = partial_.find(next_frame_);
    if (it == partial_.end() || !it->second.complete()) return;
    PartialFrame pf = std::move(it->second);
    partial_cost_ -= std::min(partial_cost_, pf.cost);
    partial_.erase(it);

    // One buffer per frame, a spare one when there is one: each payload is copied once.
    std::vector<std::uint8_t> data;
    if (!spare_.empty()) {
      data = std::move(spare_.back());
      spare_.pop_back();
      data.clear();
    }
    data.reserve(pf.bytes);
    // The stored datagrams still carry their headers, which are skipped here. The result is right
    // because fragments are visited by index, not by arrival.
    for (const auto& [index, datagram] : pf.fragments) {
      data.insert(data.end(), datagram.begin() + qk_proto::VideoDatagramHeader::SIZE, datagram.end());
    }
    ready_.push_back(ReadyFrame{std::move(data), pf.timestamp, next_frame_, false});
    ++next_frame_;
  }
}

// With a gap_timeout_ of 100 ms, a partial frame is dropped 400 ms after its first fragment, a
// stall of 100 ms calls for a keyframe, and requests are at least 100 ms apart. They repeat until
// accept_keyframe clears need_keyframe_.
bool FrameReassembler::on_tick(Instant now) {
  const Duration lifetime = gap_timeout_ * 4;
  for (auto it = partial_.begin(); it != partial_.end();) {
    it = now - it->second.first_seen >= lifetime ? erase_partial(it) : std::next(it);
  }

  if (stalled_since_ && now - *stalled_since_ >= gap_timeout_) need_keyframe_ = true;
  if (!need_keyframe_) return false;
  if (last_keyframe_request_ && now - *last_keyframe_request_ < gap_timeout_) return false;
  last_keyframe_request_ = now;
  return true;
}

std::optional<ReadyFrame> FrameReassembler::pop_ready_frame() {
  if (ready_.empty()) return std::nullopt;
  ReadyFrame f = std::move(ready_.front());
  ready_.pop_front();
  return f;
}

void FrameReassembler::give_back(std::vector<std::uint8_t>&& buffer) {
  // A buffer refused here is not moved from, so it stays with the caller.
  if (spare_.size() >= MAX_SPARE_BUFFERS || buffer.capacity() > MAX_PARTIAL_FRAME_BYTES) return;
  spare_.push_back(std::move(buffer));
}

std::size_t FrameReassembler::partial_bytes() const {
  std::size_t total = 0;
  for (const auto& [no, pf] : partial_) total += pf.bytes;
  return total;
}

std::size_t FrameReassembler::partial_cost() const { return partial_cost_; }

// A running timer keeps its start time, so the stall is measured from when frames began to wait.
void FrameReassembler::update_stall_timer(Instant now) {
  if (!in_order_ || partial_.empty()) {
    stalled_since_.reset();
  } else if (!stalled_since_) {
    stalled_since_ = now;
  }
}

void FrameReassembler::drop_oldest_partial() {
  auto oldest = std::min_element(partial_.begin(), partial_.end(), [](const auto& a, const auto& b) {
    return a.second.created_seq < b.second.created_seq;
  });
  if (oldest != partial_.end()) erase_partial(oldest);
}

std::map<std::uint32_t, PartialFrame>::iterator FrameReassembler::erase_partial(
    std::map<std::uint32_t, PartialFrame>::iterator it) {
  partial_cost_ -= std::min(partial_cost_, it->second.cost);
  return partial_.erase(it);
}

}  // namespace qk_transport::video
