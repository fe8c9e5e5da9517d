// Feeds the stream framing decoder arbitrary bytes in arbitrary splits: the frames that come
// out do not depend on how the bytes were split, none is over the limit, and a failed decoder
// stays failed.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_common.h"
#include "qk_transport/framing/frame_codec.h"

namespace {

using qk_transport::framing::Bytes;
using qk_transport::framing::FrameDecoder;

struct Outcome {
  std::vector<Bytes> frames;
  bool failed = false;
};

Outcome decode(std::span<const std::uint8_t> input, std::span<const std::uint8_t> splits) {
  FrameDecoder d;
  Outcome out;
  std::size_t i = 0;
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t step = splits.empty() ? input.size() : std::max<std::size_t>(1, splits[i++ % splits.size()]);
    const std::size_t n = std::min(step, input.size() - pos);
    auto fed = d.feed(input.subspan(pos, n));
    pos += n;
    while (auto f = d.next_frame()) out.frames.push_back(std::move(*f));
    if (!fed) {
      out.failed = true;
      // Once failed, nothing more is taken.
      const std::uint8_t more[4] = {0, 0, 0, 0};
      if (d.feed(more)) qk_fuzz::fail("failed decoder accepted more input");
      break;
    }
  }
  if (!out.failed) {
    const bool between = !d.mid_frame();
    if (d.finish().has_value() != between) qk_fuzz::fail("finish disagrees with mid_frame");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says how many of the following bytes describe the split sizes.
  const std::size_t nsplits = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::span<const std::uint8_t> splits(data + 1, nsplits);
  const std::span<const std::uint8_t> input(data + 1 + nsplits, size - 1 - nsplits);
  const Outcome whole = decode(input, {});
  const Outcome pieces = decode(input, splits);
  if (whole.failed != pieces.failed) qk_fuzz::fail("failure depends on the split");
  if (whole.frames != pieces.frames) qk_fuzz::fail("frames depend on the split");
  for (const auto& f : whole.frames)
    if (f.size() > qk_transport::framing::MAX_MESSAGE) qk_fuzz::fail("frame over the limit");
  return 0;
}
