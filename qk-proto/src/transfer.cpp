/*
 * Provides the wire and debug entry points for stream kinds, file messages and clipboard updates,
 * all resting on the shared versioned helpers.
 */
#include "qk_proto/transfer.h"

namespace qk_proto {

std::string_view wire_name(StreamKind k) {
  switch (k) {
    case StreamKind::Clipboard:
      return "Clipboard";
    case StreamKind::FileTransfer:
      return "FileTransfer";
  }
  return "Unknown";
}

std::string_view FileMessage::name() const {
  return std::visit([](const auto& alt) -> std::string_view { return alt.NAME; }, value);
}

std::string_view ClipboardUpdate::name() const {
  return std::visit([](const auto& alt) -> std::string_view { return alt.NAME; }, value);
}

Bytes encode_stream_kind(StreamKind k) { return encode_versioned(k); }
Result<StreamKind> decode_stream_kind(ByteView body) { return decode_versioned<StreamKind>(body); }

Bytes encode_file_message(const FileMessage& msg) { return encode_versioned(msg); }

// Sets the offset and leaves the chunk's data at its default, passing the payload size separately,
// so the caller needs no copy of the payload to get the head.
Bytes encode_file_chunk_head(std::uint64_t offset, std::size_t size) {
  FileMessage::Chunk chunk;
  chunk.offset = offset;
  return encode_versioned_head(FileMessage{std::move(chunk)}, size);
}
Result<FileMessage> decode_file_message(ByteView body) { return decode_versioned<FileMessage>(body); }

Bytes encode_clipboard_update(const ClipboardUpdate& msg) { return encode_versioned(msg); }
Result<ClipboardUpdate> decode_clipboard_update(ByteView body) { return decode_versioned<ClipboardUpdate>(body); }

// A length prefix above the bytes left fails as end of input; one that fits but exceeds the cap
// fails as invalid, before any bytes are copied.
Result<Bytes> read_bounded_bytes(Reader& r) { return r.bytes(MAX_BOUNDED_BYTES); }

std::string to_debug_string(StreamKind k) { return std::string(wire_name(k)); }
std::string to_debug_string(const FileMessage& msg) { return debug_string(msg); }
std::string to_debug_string(const ClipboardUpdate& msg) { return debug_string(msg); }

}  // namespace qk_proto
