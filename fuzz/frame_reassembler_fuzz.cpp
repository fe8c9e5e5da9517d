// Feeds the viewer's video reassembly a sequence of datagrams and keyframes cut from the
// input; whatever arrives, its holdings stay within their caps and frames come out in order.
#include <cstdint>
#include <optional>
#include <span>

#include "fuzz_common.h"
#include "qk_transport/video/frame_reassembler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qk_transport::video;
  FrameReassembler r;
  Instant now{};
  std::span<const std::uint8_t> in(data, size);
  std::optional<std::uint16_t> epoch;
  std::uint32_t last_frame = 0;
  bool have_last = false;
  // Each record: one control byte (low bits: what to do, high bits: how far the clock moves),
  // a length byte, then that many bytes.
  while (in.size() >= 2) {
    const std::uint8_t control = in[0];
    const std::size_t len = std::min<std::size_t>(in[1], in.size() - 2);
    const auto body = in.subspan(2, len);
    in = in.subspan(2 + len);
    now += std::chrono::milliseconds(control >> 3);
    switch (control & 0x7) {
      case 0:
        r.on_tick(now);
        break;
      case 1: {
        std::uint32_t frame_no = 0;
        for (std::size_t i = 0; i < std::min<std::size_t>(body.size(), 4); ++i) frame_no |= body[i] << (8 * i);
        const std::uint16_t e = body.size() > 4 ? body[4] : 0;
        r.accept_keyframe(e, frame_no, 0, {body.begin(), body.end()}, now);
        break;
      }
      default:
        r.insert_fragment(body, now);
        break;
    }
    if (r.partial_count() > MAX_PARTIAL_FRAMES) qk_fuzz::fail("too many partial frames");
    if (r.partial_cost() > MAX_PARTIAL_TOTAL_BYTES) qk_fuzz::fail("partial frames over budget");
    if (r.partial_bytes() > r.partial_cost()) qk_fuzz::fail("payload above its counted cost");
    while (auto f = r.pop_ready_frame()) {
      // Within one epoch frames come out in increasing order, counted modulo 2^32 as the
      // sender numbers them: a keyframe at 0xffffffff is followed by frame 0.
      const bool not_after_last = static_cast<std::int32_t>(f->frame_no - last_frame) <= 0;
      if (epoch && *epoch == r.epoch() && have_last && not_after_last && !f->keyframe)
        qk_fuzz::fail("frames out of order");
      epoch = r.epoch();
      last_frame = f->frame_no;
      have_last = true;
    }
  }
  return 0;
}
