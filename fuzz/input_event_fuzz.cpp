/*
 * Puts input events through the shared round-trip check, where an accepted event must re-encode no
 * longer than its input.
 */
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qk_fuzz::check_round_trip<qk_proto::InputEvent>(
      data, size, [](qk_proto::ByteView in) { return qk_proto::decode_input_event(in); },
      [](const qk_proto::InputEvent& m) { return qk_proto::encode_input_event(m); });
  return 0;
}
