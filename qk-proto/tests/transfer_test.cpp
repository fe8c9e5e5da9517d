/*
 * Exercises the messages sent on file and clipboard streams, together with the small message that
 * announces a stream's kind. Worked frames pin the bytes, round trips check that decoding undoes
 * encoding, and hand-built bodies probe each cap on both sides. A separate test covers the path
 * that writes a chunk's head first and its data afterwards, which must match encoding the whole
 * chunk at once. The remaining tests fix the errors for unknown variants and versions, and the
 * printed forms.
 */
#include <gtest/gtest.h>

#include "support/proto_test_util.h"

namespace qk_proto {
namespace {

using namespace qk_proto::testing;
using FM = FileMessage;
using CU = ClipboardUpdate;

// Runs from 0xA0 to 0xBF without a repeat, so a shifted or reordered digest cannot compare equal.
std::array<std::uint8_t, 32> digest() {
  std::array<std::uint8_t, 32> d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0xA0 + i);
  return d;
}

// Each message is encoded, framed and compared with bytes written out by hand.
TEST(StreamMessages, WorkedFrames) {
  const auto d = digest();
  struct Case {
    const char* what;
    Bytes body;
    Bytes frame;
  };
  // The Offer body is 41 bytes, 0x29: version, index, name length, five name bytes, size 5 and 32
  // digest bytes. The digest has a fixed size and so no length prefix. A chunk carries its offset
  // first, then a length and the data.
  const Case cases[] = {
      {"FileTransfer", encode_stream_kind(StreamKind::FileTransfer), {0x02, 0, 0, 0, 0x02, 0x01}},
      {"Clipboard", encode_stream_kind(StreamKind::Clipboard), {0x02, 0, 0, 0, 0x02, 0x00}},
      {"Accept 0", encode_file_message(FM::Accept{0}), {0x03, 0, 0, 0, 0x02, 0x01, 0x00}},
      {"Reject 0", encode_file_message(FM::Reject{RejectReason::Unavailable}), {0x03, 0, 0, 0, 0x02, 0x02, 0x00}},
      {"Chunk abc",
       encode_file_message(FM::Chunk{0, B<MAX_CHUNK_DATA>("abc")}),
       {0x07, 0, 0, 0, 0x02, 0x03, 0x00, 0x03, 0x61, 0x62, 0x63}},
      {"Done", encode_file_message(FM::Done{}), {0x02, 0, 0, 0, 0x02, 0x04}},
      {"Offer a.txt", encode_file_message(FM::Offer{B<MAX_FILE_NAME>("a.txt"), 5, d}),
       cat({{0x29, 0, 0, 0, 0x02, 0x00, 0x05, 0x61, 0x2e, 0x74, 0x78, 0x74, 0x05}, Bytes(d.begin(), d.end())})},
      {"Text hi",
       encode_clipboard_update(CU::Text{B<MAX_CLIPBOARD_TEXT>("hi")}),
       {0x05, 0, 0, 0, 0x02, 0x00, 0x02, 0x68, 0x69}},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(framed(c.body)), hex(c.frame)) << c.what;
}

TEST(StreamMessages, EveryVariantRoundTrips) {
  for (auto k : {StreamKind::Clipboard, StreamKind::FileTransfer}) {
    // The result of decoding is compared with the plain value, which is false when it holds an
    // error, so a failed decode fails here too.
    EXPECT_EQ(decode_stream_kind(encode_stream_kind(k)), k);
  }
  // An offset of 2^20 takes three varint bytes and the length 1000 takes two, so the truncation
  // loop below also cuts inside multi-byte numbers.
  const FileMessage files[] = {FM::Offer{B<MAX_FILE_NAME>("report.pdf"), 123456789, digest()}, FM::Accept{77},
                               FM::Reject{RejectReason::LimitReached},
                               FM::Chunk{1u << 20, filled<MAX_CHUNK_DATA>(1000)}, FM::Done{}};
  for (const auto& m : files) {
    const Bytes b = encode_file_message(m);
    auto back = decode_file_message(b);
    ASSERT_TRUE(back) << m.name();
    EXPECT_EQ(*back, m);
    for (std::size_t n = 0; n < b.size(); ++n) {
      EXPECT_EQ(decode_file_message(ByteView(b).first(n)).error(), ProtoError::deserialize(DECODE_END_OF_INPUT));
    }
  }
  const ClipboardUpdate clips[] = {CU::Text{B<MAX_CLIPBOARD_TEXT>("héllo")}, CU::Cleared{}};
  for (const auto& m : clips) {
    auto back = decode_clipboard_update(encode_clipboard_update(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
  }
}

// Builds an offer body by hand, because Bounded would refuse a name one byte over its cap. The
// size field and the full digest follow, so the name length is the only thing that can be wrong.
Bytes offer_named(std::size_t n) {
  Bytes b{0x02, 0x00};
  Writer(b).bytes(Bytes(n, 'n'));
  b.push_back(0x05);
  b.insert(b.end(), 32, 0x00);
  return b;
}

// Offset 0, then n data bytes with their length in front.
Bytes chunk_of(std::size_t n) {
  Bytes b{0x02, 0x03, 0x00};
  Writer(b).bytes(Bytes(n, 'c'));
  return b;
}

Bytes text_of(std::size_t n) {
  Bytes b{0x02, 0x00};
  Writer(b).bytes(Bytes(n, 't'));
  return b;
}

// For each capped field the largest allowed size decodes and one byte more is refused. Oversized
// inputs carry all their bytes; a short one would give the end-of-input error instead.
TEST(StreamMessages, BoundsAreInclusive) {
  EXPECT_TRUE(decode_file_message(offer_named(MAX_FILE_NAME)));
  EXPECT_EQ(decode_file_message(offer_named(MAX_FILE_NAME + 1)).error(), ProtoError::deserialize(DECODE_INVALID));
  EXPECT_TRUE(decode_file_message(chunk_of(MAX_CHUNK_DATA)));
  EXPECT_EQ(decode_file_message(chunk_of(MAX_CHUNK_DATA + 1)).error(), ProtoError::deserialize(DECODE_INVALID));
  EXPECT_TRUE(decode_clipboard_update(text_of(MAX_CLIPBOARD_TEXT)));
  EXPECT_EQ(decode_clipboard_update(text_of(MAX_CLIPBOARD_TEXT + 1)).error(), ProtoError::deserialize(DECODE_INVALID));

  // read_bounded_bytes has no cap in its type, so it applies the general limit MAX_BOUNDED_BYTES
  // itself, which is inclusive as well.
  const Bytes big = cat({varint(MAX_BOUNDED_BYTES), Bytes(MAX_BOUNDED_BYTES, 1)});
  Reader r(big);
  EXPECT_TRUE(read_bounded_bytes(r));
  const Bytes bigger = cat({varint(MAX_BOUNDED_BYTES + 1), Bytes(MAX_BOUNDED_BYTES + 1, 1)});
  Reader r2(bigger);
  EXPECT_EQ(read_bounded_bytes(r2).error(), ProtoError::deserialize(DECODE_INVALID));
}

// The chunk head written before a piece of file, with the piece after it, is byte for byte
// the Chunk message's encoding.
TEST(StreamMessages, ChunkHeadThenDataIsTheEncodedChunk) {
  // The offsets take one, three and ten varint bytes, covering the shortest and the longest form.
  // The sizes include an empty piece and the largest one allowed.
  for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{131'072}, ~std::uint64_t{0}}) {
    for (const std::size_t n :
         {std::size_t{0}, std::size_t{1}, std::size_t{128}, std::size_t{131'072}, MAX_CHUNK_DATA}) {
      SCOPED_TRACE(::testing::Message() << offset << " " << n);
      Bytes piece(n, 0x5A);
      // The head needs only the length, not the data. The caller must then write exactly n bytes,
      // or the receiver reads the following bytes as part of this chunk.
      Bytes joined = encode_file_chunk_head(offset, n);
      joined.insert(joined.end(), piece.begin(), piece.end());
      FM::Chunk chunk;
      chunk.offset = offset;
      chunk.data = *Bounded<MAX_CHUNK_DATA>::create(piece);
      EXPECT_EQ(joined, encode_file_message(FM{std::move(chunk)}));
    }
  }
}

// Bodies in the version rows are valid, so decoding reaches the version check. Version 0 gets no
// special treatment and is a mismatch like 1 or 3.
TEST(StreamMessages, UnknownVariantsAndVersions) {
  struct Case {
    const char* what;
    Result<int> result;
    ProtoError error;
  };
  // The three decoders return different result types. This keeps the error and replaces a decoded
  // value with 0, so one table can hold them all.
  auto as_int = [](auto r) -> Result<int> {
    if (!r) return tl::unexpected(r.error());
    return 0;
  };
  const Case cases[] = {
      {"stream kind 2", as_int(decode_stream_kind(Bytes{0x02, 0x02})), ProtoError::deserialize(DECODE_INVALID)},
      {"file variant 5", as_int(decode_file_message(Bytes{0x02, 0x05})), ProtoError::deserialize(DECODE_INVALID)},
      {"reject reason 5", as_int(decode_file_message(Bytes{0x02, 0x02, 0x05})),
       ProtoError::deserialize(DECODE_INVALID)},
      {"clipboard variant 2", as_int(decode_clipboard_update(Bytes{0x02, 0x02})),
       ProtoError::deserialize(DECODE_INVALID)},
      {"stream kind v1", as_int(decode_stream_kind(Bytes{0x01, 0x00})), ProtoError::version_mismatch(1, 2)},
      {"file v3", as_int(decode_file_message(Bytes{0x03, 0x04})), ProtoError::version_mismatch(3, 2)},
      {"clipboard v0", as_int(decode_clipboard_update(Bytes{0x00, 0x01})), ProtoError::version_mismatch(0, 2)},
  };
  for (const auto& c : cases) {
    // Stops before error() is called on a result that holds a value.
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error(), c.error) << c.what;
  }
}

// The numbers in angle brackets are the caps, 262144 for a chunk and 1048576 for clipboard text,
// so changing either constant changes this text. The clipboard content itself is not printed, only
// its length.
TEST(StreamMessages, DiagnosticForms) {
  EXPECT_EQ(to_debug_string(StreamKind::FileTransfer), "FileTransfer");
  EXPECT_EQ(to_debug_string(FileMessage(FM::Chunk{5, B<MAX_CHUNK_DATA>("abc")})),
            "Chunk { offset: 5, data: Bounded<262144>(3 bytes) }");
  EXPECT_EQ(to_debug_string(FileMessage(FM::Done{})), "Done");
  EXPECT_EQ(to_debug_string(ClipboardUpdate(CU::Text{B<MAX_CLIPBOARD_TEXT>("secret")})),
            "Text { text: Bounded<1048576>(6 bytes) }");
}

}  // namespace
}  // namespace qk_proto
