/*
 * Runs the shared decode, encode and decode again check on homebase messages; refused input only
 * needs error texts.
 */
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qk_fuzz::check_round_trip<qk_proto::HomebaseMessage>(
      data, size, [](qk_proto::ByteView in) { return qk_proto::decode_homebase_message(in); },
      [](const qk_proto::HomebaseMessage& m) { return qk_proto::encode_homebase_message(m); });
  return 0;
}
