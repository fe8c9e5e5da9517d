/*
 * Passes the fuzzer's bytes to the shared round-trip check as a clipboard update; a failed check
 * aborts the process.
 */
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qk_fuzz::check_round_trip<qk_proto::ClipboardUpdate>(
      data, size, [](qk_proto::ByteView in) { return qk_proto::decode_clipboard_update(in); },
      [](const qk_proto::ClipboardUpdate& m) { return qk_proto::encode_clipboard_update(m); });
  return 0;
}
