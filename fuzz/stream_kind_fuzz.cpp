/*
 * Checks stream kinds with the shared round trip, supplying only the decoder and encoder for that
 * type.
 */
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qk_fuzz::check_round_trip<qk_proto::StreamKind>(
      data, size, [](qk_proto::ByteView in) { return qk_proto::decode_stream_kind(in); },
      [](const qk_proto::StreamKind& m) { return qk_proto::encode_stream_kind(m); });
  return 0;
}
