/*
 * Checks that a datagram header decodes exactly when the input holds at least SIZE bytes, that it
 * re-encodes to the same bytes, and that the payload is whatever follows, or empty for short
 * input.
 */
#include <algorithm>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qk_proto::ByteView in(data, size);
  auto header = qk_proto::decode_video_datagram_header(in);
  auto payload = qk_proto::video_datagram_payload(in);
  if (!header) {
    if (size >= qk_proto::VideoDatagramHeader::SIZE) qk_fuzz::fail("full header refused");
    if (!payload.empty()) qk_fuzz::fail("payload of a short datagram");
    return 0;
  }
  if (size < qk_proto::VideoDatagramHeader::SIZE) qk_fuzz::fail("short header accepted");
  const auto again = header->encode();
  // Compares with the raw input, so no header bit may be normalised.
  if (!std::equal(again.begin(), again.end(), data)) qk_fuzz::fail("header bytes changed");
  if (payload.size() != size - qk_proto::VideoDatagramHeader::SIZE) qk_fuzz::fail("payload length");
  if (qk_proto::to_debug_string(*header).empty()) qk_fuzz::fail("empty debug form");
  return 0;
}
