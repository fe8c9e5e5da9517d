/*
 * Exposes encoding, decoding and text output for control messages as thin calls into shared
 * versioned and debug helpers.
 */
#include "qk_proto/control.h"

namespace qk_proto {

std::string_view wire_name(ClipboardDirection d) {
  switch (d) {
    case ClipboardDirection::Off:
      return "Off";
    case ClipboardDirection::Bidirectional:
      return "Bidirectional";
    case ClipboardDirection::HostToViewer:
      return "HostToViewer";
    case ClipboardDirection::ViewerToHost:
      return "ViewerToHost";
  }
  // Reached when d matches no case above, for instance after a cast from an unlisted number.
  return "Unknown";
}

std::string_view ControlMessage::name() const {
  return std::visit([](const auto& alt) -> std::string_view { return alt.NAME; }, value);
}

Bytes encode_control_message(const ControlMessage& msg) { return encode_versioned(msg); }

// Here the caller picks the version number, which the tests use to build a version 3 message.
Bytes encode_control_message(const Versioned<ControlMessage>& msg) { return encode_versioned(msg); }

Result<ControlMessage> decode_control_message(ByteView body) { return decode_versioned<ControlMessage>(body); }

std::string to_debug_string(const ControlMessage& msg) { return debug_string(msg); }
std::string to_debug_string(ClipboardDirection d) { return std::string(wire_name(d)); }
std::string to_debug_string(const Capabilities& c) { return debug_string(c); }
std::string to_debug_string(const QualityReport& q) { return debug_string(q); }

}  // namespace qk_proto
