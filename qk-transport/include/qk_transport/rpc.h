#pragma once

// The homebase request exchange. Every exchange has a bidirectional QUIC stream of its own
// and carries exactly one versioned `HomebaseMessage` in each direction, with no length
// prefix: a message is the whole content of one direction, ended by the end of the stream.
//
//   send_rpc  - the reri opens a stream, sends its request and reads the homebase's reply;
//   host_rpc  - the reri answers a request that the homebase pushed on a stream it opened
//               (read with `read_rpc_message` first).
//
// Both run on the executor of the connection; several may run at once on one connection,
// each on its own stream. Nothing here logs.

#include "qk_transport/error.h"
#include "qk_transport/quic/connection.h"
#include "qk_transport/quic/stream.h"

#include <qk_proto/homebase.h>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qk_transport {

/// The most bytes one direction of a homebase stream may carry, inclusive.
inline constexpr std::size_t MAX_RPC_MESSAGE = qk_proto::MAX_HOMEBASE_MESSAGE;

/// Sends `request` on a fresh bidirectional stream of `connection` and returns the reply,
/// whatever its variant (the caller checks it). Waits as long as the exchange takes.
///
/// Failures, in the order of the steps:
///   `Connection` "open stream: " + the stream error's text;
///   `Connection` "send rpc: " + text (writing the request);
///   `Connection` "finish stream: " + text (ending the request);
///   `Connection` "read reply: " + text; a reply over `MAX_RPC_MESSAGE` bytes reads
///       "read reply: stream too long";
///   `Proto` with the decoder's error (malformed reply, another protocol version).
///
/// Whatever the outcome, and also when the caller abandons the operation midway, the
/// stream is released: its receive side stopped, its send side finished if it was not.
asio::awaitable<tl::expected<qk_proto::HomebaseMessage, TransportError>>
send_rpc(quic::Connection connection, qk_proto::HomebaseMessage request);

/// Writes the one answer to a request the homebase pushed, then finishes the send side.
/// Every failure (the homebase reset or stopped the stream, the connection is gone) is
/// ignored: the homebase either gets the answer or sees the stream end.
asio::awaitable<void> host_rpc(quic::SendStream stream, qk_proto::HomebaseMessage answer);

/// Reads one direction of a homebase stream to its end, at most `MAX_RPC_MESSAGE` bytes,
/// as `send_rpc` reads its reply and a host reads a pushed request. Failure: `Connection`
/// with the stream error's text ("stream too long" for an overlong message). The caller
/// decodes the bytes with `qk_proto::decode_homebase_message`.
asio::awaitable<tl::expected<std::vector<std::uint8_t>, TransportError>>
read_rpc_message(quic::RecvStream stream);

/// The text of a stream failure as the exchange reports it: the QUIC layer's own text,
/// except that a message over the cap reads "stream too long".
std::string rpc_stream_error_text(const quic::StreamError& error);

}  // namespace qk_transport
