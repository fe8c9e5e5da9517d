#pragma once

// The frame reader and writer for session control messages on the control stream.

#include <qk_transport/framing/frame_io.h>

#include <qk_proto/control.h>

namespace qk_transport::framing {

template <FrameWriteStream S>
asio::awaitable<tl::expected<void, TransportError>> write_control_frame(S& s, const qk_proto::ControlMessage& message) {
  return write_frame(s, message);
}

// The next control message, or an empty optional when the peer finished the stream.
template <FrameReadStream S>
asio::awaitable<tl::expected<std::optional<qk_proto::ControlMessage>, TransportError>> read_control_frame(S& s) {
  return read_frame<qk_proto::ControlMessage>(s);
}

}  // namespace qk_transport::framing
