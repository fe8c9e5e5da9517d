// Shared checks of the decoder fuzz targets: a decoder must return a value or an error for
// any input; whatever it accepts must survive encode -> decode unchanged and have a
// diagnostic form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qk_proto/proto.h"

namespace qk_fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

template <class M, class Decode, class Encode>
void check_round_trip(const std::uint8_t* data, std::size_t size, Decode decode, Encode encode) {
  const qk_proto::ByteView in(data, size);
  auto decoded = decode(in);
  if (!decoded) {
    // Every failure has a display text and a debug form.
    if (qk_proto::to_string(decoded.error()).empty()) fail("empty error text");
    if (qk_proto::to_debug_string(decoded.error()).empty()) fail("empty error debug form");
    return;
  }
  const M& msg = *decoded;
  if (qk_proto::to_debug_string(msg).empty()) fail("empty debug form");
  const qk_proto::Bytes again = encode(msg);
  if (again.size() > size) fail("re-encoding is longer than the accepted input");
  auto redecoded = decode(again);
  if (!redecoded) fail("re-encoded message does not decode");
  if (!(*redecoded == msg)) fail("round trip changed the message");
}

}  // namespace qk_fuzz
