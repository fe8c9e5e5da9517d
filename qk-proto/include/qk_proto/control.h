// Session control messages on the control stream between viewer and host.
#pragma once

#include "qk_runtime/variant_wrapper.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qk_proto/homebase.h"
#include "qk_proto/quality_report.h"
#include "qk_proto/version.h"

namespace qk_proto {

// Which way clipboard contents are shared.
enum class ClipboardDirection : std::uint32_t {
  // These numbers go on the wire and must stay gapless from 0, because decoding casts the index it
  // reads to this type.
  Off = 0,
  Bidirectional = 1,
  HostToViewer = 2,
  ViewerToHost = 3,
};
// Has to grow with the enum: it is the limit handed to the reader when a direction is decoded.
constexpr std::uint32_t wire_variant_count(ClipboardDirection) { return 4; }
std::string_view wire_name(ClipboardDirection d);

// What a host grants a viewer.
struct Capabilities {
  // The defaults grant nothing, so a default-constructed value gives no control, clipboard or file
  // access.
  bool control = false;
  ClipboardDirection clipboard = ClipboardDirection::Off;
  bool file_transfer = false;

  static constexpr std::string_view NAME = "Capabilities";
  template <class S, class F>
  static void fields(S& s, F&& f) {
    f("control", s.control);
    f("clipboard", s.clipboard);
    f("file_transfer", s.file_transfer);
  }
  bool operator==(const Capabilities&) const = default;
};

// Counted in bytes, not pixels: at four bytes per pixel it has room for 65,536 pixels, such as 256
// x 256.
inline constexpr std::size_t MAX_CURSOR_RGBA = 262'144;

// One nested record per message, held in a variant. The number beside each record is its position
// in Value and so its wire index; the comments and the list must be kept in step by hand.
struct ControlMessage {
  struct PakeMessage {  // 0
    Bounded<256> data;
    static constexpr std::string_view NAME = "PakeMessage";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("data", s.data);
    }
    bool operator==(const PakeMessage&) const = default;
  };

  struct PakeConfirm {  // 1
    Bounded<64> mac;
    static constexpr std::string_view NAME = "PakeConfirm";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("mac", s.mac);
    }
    bool operator==(const PakeConfirm&) const = default;
  };

  struct SessionAccepted {  // 2
    Capabilities granted;
    static constexpr std::string_view NAME = "SessionAccepted";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("granted", s.granted);
    }
    bool operator==(const SessionAccepted&) const = default;
  };

  struct SessionDenied {  // 3
    // Only a starting value: decoding builds the alternative first and then overwrites its fields.
    RejectReason reason = RejectReason::Unavailable;
    static constexpr std::string_view NAME = "SessionDenied";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("reason", s.reason);
    }
    bool operator==(const SessionDenied&) const = default;
  };

  // Has no fields, so the variant index is all that is written for it.
  QK_PROTO_UNIT_VARIANT(EndSession);                              // 4
  // The nested type hides the outer one of the same name, so the inner record must be written with
  // its namespace.
  QK_PROTO_WRAP_VARIANT(QualityReport, qk_proto::QualityReport);  // 5
  QK_PROTO_UNIT_VARIANT(RequestKeyframe);                         // 6

  struct CursorShape {  // 7
    std::uint16_t hotspot_x = 0;
    std::uint16_t hotspot_y = 0;
    // The codec checks this against the byte cap only; width and height follow it on the wire and
    // are not compared with its length.
    Bounded<MAX_CURSOR_RGBA> rgba;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    static constexpr std::string_view NAME = "CursorShape";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("hotspot_x", s.hotspot_x);
      f("hotspot_y", s.hotspot_y);
      f("rgba", s.rgba);
      f("width", s.width);
      f("height", s.height);
    }
    bool operator==(const CursorShape&) const = default;
  };

  struct CursorMove {  // 8
    // Signed, so positions left of or above the origin can be carried.
    std::int32_t x = 0;
    std::int32_t y = 0;
    static constexpr std::string_view NAME = "CursorMove";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("x", s.x);
      f("y", s.y);
    }
    bool operator==(const CursorMove&) const = default;
  };

  struct DisplayInfo {  // 9
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    static constexpr std::string_view NAME = "DisplayInfo";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("width", s.width);
      f("height", s.height);
    }
    bool operator==(const DisplayInfo&) const = default;
  };

  struct Ping {  // 10
    std::uint64_t nonce = 0;
    static constexpr std::string_view NAME = "Ping";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("nonce", s.nonce);
    }
    bool operator==(const Ping&) const = default;
  };

  // Has the same layout as Ping; only the variant index tells the two apart.
  struct Pong {  // 11
    std::uint64_t nonce = 0;
    static constexpr std::string_view NAME = "Pong";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("nonce", s.nonce);
    }
    bool operator==(const Pong&) const = default;
  };

  struct UnattendedAuthRequired {  // 12
    bool totp_required = false;
    static constexpr std::string_view NAME = "UnattendedAuthRequired";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("totp_required", s.totp_required);
    }
    bool operator==(const UnattendedAuthRequired&) const = default;
  };

  // Both secrets use SecretBounded, so their buffers are zeroed when the message is destroyed.
  // Moving the message passes the buffers on and leaves no second copy.
  struct UnattendedAuthProof {  // 13
    SecretBounded<256> password;
    // The optional keeps "no code sent" distinct from an empty code, at the cost of a tag ahead of
    // the value.
    std::optional<SecretBounded<8>> totp_code;
    static constexpr std::string_view NAME = "UnattendedAuthProof";
    template <class S, class F>
    static void fields(S& s, F&& f) {
      f("password", s.password);
      f("totp_code", s.totp_code);
    }
    bool operator==(const UnattendedAuthProof&) const = default;
  };

  using Value =
      std::variant<PakeMessage, PakeConfirm, SessionAccepted, SessionDenied, EndSession, QualityReport, RequestKeyframe,
                   CursorShape, CursorMove, DisplayInfo, Ping, Pong, UnattendedAuthRequired, UnattendedAuthProof>;
  // A default-constructed message holds the first alternative, a PakeMessage with empty data, so
  // there is no separate empty state to test for.
  Value value;

  QK_VARIANT_WRAPPER(ControlMessage);

  bool operator==(const ControlMessage&) const = default;
};

// Stops the build when an alternative is added or removed without updating the count. It does not
// notice two alternatives being swapped, which would change their wire numbers too.
static_assert(std::variant_size_v<ControlMessage::Value> == 14);

// The body of one control frame: version varint, variant index, fields.
Bytes encode_control_message(const ControlMessage& msg);
Bytes encode_control_message(const Versioned<ControlMessage>& msg);
// Decodes a whole frame body; another version fails with VersionMismatch after the read.
Result<ControlMessage> decode_control_message(ByteView body);

// Diagnostic form; passwords, codes, PAKE data and MACs show only their cap and length.
std::string to_debug_string(const ControlMessage& msg);
std::string to_debug_string(ClipboardDirection d);
std::string to_debug_string(const Capabilities& c);
std::string to_debug_string(const QualityReport& q);

}  // namespace qk_proto
