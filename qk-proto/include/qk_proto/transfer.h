// Messages of the further streams a peer opens during a session: the StreamKind tag that
// opens each, the FileMessage exchange of one file transfer and ClipboardUpdate.
#pragma once

#include "qk_runtime/variant_wrapper.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "qk_proto/homebase.h"
#include "qk_proto/version.h"

namespace qk_proto {

inline constexpr std::size_t MAX_FILE_NAME = 256;
inline constexpr std::size_t MAX_CHUNK_DATA = 262'144;
inline constexpr std::size_t MAX_CLIPBOARD_TEXT = 1'048'576;
// Cap of read_bounded_bytes.
inline constexpr std::size_t MAX_BOUNDED_BYTES = 1'048'576;

// The first message the opener writes on every further stream.
enum class StreamKind : std::uint32_t {
  Clipboard = 0,
  FileTransfer = 1,
};
constexpr std::uint32_t wire_variant_count(StreamKind) { return 2; }
std::string_view wire_name(StreamKind k);

struct FileMessage {
  // Write Offer{...} (value-initialised): as the first variant it has no member
  // initialisers, so that FileMessage stays default-constructible.
  struct Offer {                  // 0, sender to receiver
    Bounded<MAX_FILE_NAME> name;  // UTF-8 as sent; the receiver checks it
    std::uint64_t size;
    std::array<std::uint8_t, 32> sha256;
    static constexpr std::string_view NAME = "Offer";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("name", s.name);
      f("size", s.size);
      f("sha256", s.sha256);
    }
    bool operator==(const Offer&) const = default;
  };

  struct Accept {  // 1, receiver to sender
    std::uint64_t offset = 0;
    static constexpr std::string_view NAME = "Accept";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("offset", s.offset);
    }
    bool operator==(const Accept&) const = default;
  };

  struct Reject {  // 2, receiver to sender
    RejectReason reason = RejectReason::Unavailable;
    static constexpr std::string_view NAME = "Reject";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("reason", s.reason);
    }
    bool operator==(const Reject&) const = default;
  };

  struct Chunk {  // 3, sender to receiver
    std::uint64_t offset = 0;
    Bounded<MAX_CHUNK_DATA> data;
    static constexpr std::string_view NAME = "Chunk";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("offset", s.offset);
      f("data", s.data);
    }
    bool operator==(const Chunk&) const = default;
  };

  QK_PROTO_UNIT_VARIANT(Done);  // 4

  using Value = std::variant<Offer, Accept, Reject, Chunk, Done>;
  Value value;

  QK_VARIANT_WRAPPER(FileMessage);

  bool operator==(const FileMessage&) const = default;
};

struct ClipboardUpdate {
  struct Text {                        // 0
    Bounded<MAX_CLIPBOARD_TEXT> text;  // UTF-8
    static constexpr std::string_view NAME = "Text";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("text", s.text);
    }
    bool operator==(const Text&) const = default;
  };

  QK_PROTO_UNIT_VARIANT(Cleared);  // 1

  using Value = std::variant<Text, Cleared>;
  Value value;

  QK_VARIANT_WRAPPER(ClipboardUpdate);

  bool operator==(const ClipboardUpdate&) const = default;
};

// Frame bodies: version, then the message. Decoders fail on another version (after the
// read), unknown variants and fields over their caps; trailing bytes are ignored.
Bytes encode_stream_kind(StreamKind k);
Result<StreamKind> decode_stream_kind(ByteView body);
Bytes encode_file_message(const FileMessage& msg);
// The encoded Chunk message up to its data: followed by the `size` bytes (at most
// MAX_CHUNK_DATA) it is the encoding of the Chunk holding them.
Bytes encode_file_chunk_head(std::uint64_t offset, std::size_t size);
Result<FileMessage> decode_file_message(ByteView body);
Bytes encode_clipboard_update(const ClipboardUpdate& msg);
Result<ClipboardUpdate> decode_clipboard_update(ByteView body);

// A byte string of at most MAX_BOUNDED_BYTES bytes.
Result<Bytes> read_bounded_bytes(Reader& r);

std::string to_debug_string(StreamKind k);
std::string to_debug_string(const FileMessage& msg);
std::string to_debug_string(const ClipboardUpdate& msg);

}  // namespace qk_proto
