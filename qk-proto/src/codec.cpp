/*
 * Appends 64-bit integers to a string as decimal text; the 24-byte stack buffers exceed the
 * longest result, 20 characters.
 */
#include "qk_proto/codec.h"

#include <charconv>

namespace qk_proto::detail {

void append_decimal(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_signed(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace qk_proto::detail
