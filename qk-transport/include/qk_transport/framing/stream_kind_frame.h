#pragma once

// The tag frame that opens every further unidirectional stream a peer opens: a versioned
// StreamKind (0 clipboard, 1 file transfer; any other index is a decoding error).

#include <qk_transport/framing/frame_io.h>

#include <qk_proto/transfer.h>

namespace qk_transport::framing {

template <FrameWriteStream S>
asio::awaitable<tl::expected<void, TransportError>> write_stream_kind_frame(S& s, qk_proto::StreamKind kind) {
  return write_frame(s, kind);
}

// The stream's kind, or an empty optional when the peer finished the stream without one.
template <FrameReadStream S>
asio::awaitable<tl::expected<std::optional<qk_proto::StreamKind>, TransportError>> read_stream_kind_frame(S& s) {
  return read_frame<qk_proto::StreamKind>(s);
}

}  // namespace qk_transport::framing
