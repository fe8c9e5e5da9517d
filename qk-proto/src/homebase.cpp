/*
 * Encodes, decodes and names homebase messages through the shared versioned helpers, with a
 * whole-message size limit added on the decoding side.
 */
#include "qk_proto/homebase.h"

namespace qk_proto {

std::string_view wire_name(RejectReason r) {
  switch (r) {
    case RejectReason::Unavailable:
      return "Unavailable";
    case RejectReason::NotAuthorized:
      return "NotAuthorized";
    case RejectReason::RateLimited:
      return "RateLimited";
    case RejectReason::VersionMismatch:
      return "VersionMismatch";
    case RejectReason::LimitReached:
      return "LimitReached";
  }
  return "Unknown";
}

std::string_view wire_name(TransportKind t) {
  switch (t) {
    case TransportKind::Direct:
      return "Direct";
    case TransportKind::Relay:
      return "Relay";
  }
  return "Unknown";
}

std::string_view HomebaseMessage::name() const {
  // Each alternative must provide a NAME convertible to std::string_view, or this visit does not
  // compile.
  return std::visit([](const auto& alt) -> std::string_view { return alt.NAME; }, value);
}

Bytes encode_homebase_message(const HomebaseMessage& msg) { return encode_versioned(msg); }

Bytes encode_homebase_message(const Versioned<HomebaseMessage>& msg) { return encode_versioned(msg); }

Result<HomebaseMessage> decode_homebase_message(ByteView bytes) {
  // The limit is tested before any parsing, so an oversized buffer reports its full length as too
  // large even when its content is also malformed. A buffer of exactly MAX_HOMEBASE_MESSAGE bytes
  // passes.
  if (bytes.size() > MAX_HOMEBASE_MESSAGE) {
    return tl::unexpected(ProtoError::too_large("message", bytes.size(), MAX_HOMEBASE_MESSAGE));
  }
  return decode_versioned<HomebaseMessage>(bytes);
}

std::string to_debug_string(const HomebaseMessage& msg) { return debug_string(msg); }
std::string to_debug_string(RejectReason r) { return std::string(wire_name(r)); }
std::string to_debug_string(TransportKind t) { return std::string(wire_name(t)); }

}  // namespace qk_proto
