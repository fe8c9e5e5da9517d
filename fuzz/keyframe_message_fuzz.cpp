/*
 * Puts keyframe messages through the shared round-trip check, which compares the twice-decoded
 * message with the first for equality.
 */
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qk_fuzz::check_round_trip<qk_proto::KeyframeMessage>(
      data, size, [](qk_proto::ByteView in) { return qk_proto::decode_keyframe_message(in); },
      [](const qk_proto::KeyframeMessage& m) { return qk_proto::encode_keyframe_message(m); });
  return 0;
}
