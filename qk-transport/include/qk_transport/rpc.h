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
#include <qk_runtime/clock.h>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qk_transport {

// The most bytes one direction of a homebase stream may carry, inclusive.
inline constexpr std::size_t MAX_RPC_MESSAGE = qk_proto::MAX_HOMEBASE_MESSAGE;

// Sends `request` on a fresh bidirectional stream of `connection` and returns the reply,
// whatever its variant (the caller checks it). Waits as long as the exchange takes.
//
// Failures, in the order of the steps:
//   `Connection` "open stream: " + the stream error's text;
//   `Connection` "send rpc: " + text (writing the request);
//   `Connection` "finish stream: " + text (ending the request);
//   `Connection` "read reply: " + text; a reply over `MAX_RPC_MESSAGE` bytes reads
//       "read reply: stream too long";
//   `Proto` with the decoder's error (malformed reply, another protocol version).
//
// Whatever the outcome, and also when the caller abandons the operation midway, the
// stream is released: its receive side stopped, its send side finished if it was not.
asio::awaitable<tl::expected<qk_proto::HomebaseMessage, TransportError>> send_rpc(quic::Connection connection,
                                                                                  qk_proto::HomebaseMessage request);

// How long a homebase exchange may take when its caller sets no limit of its own.
inline constexpr std::chrono::seconds RPC_LIMIT{30};

// `send_rpc` under a limit counted from now on `clock`. When the limit passes first, the
// exchange is cancelled (its stream released as above) and the failure is `Connection`
// `context` + ": timed out". `context` names the exchange, e.g. "GetSalt"; the text it views
// must outlive the call (a literal does).
asio::awaitable<tl::expected<qk_proto::HomebaseMessage, TransportError>> send_rpc_within(
    quic::Connection connection, qk_proto::HomebaseMessage request, qk_runtime::Clock& clock,
    std::chrono::nanoseconds limit, std::string_view context);

// Writes the one answer to a request the homebase pushed, then finishes the send side.
// Every failure (the homebase reset or stopped the stream, the connection is gone) is
// ignored: the homebase either gets the answer or sees the stream end.
asio::awaitable<void> host_rpc(quic::SendStream stream, qk_proto::HomebaseMessage answer);

// Reads one direction of a homebase stream to its end, at most `MAX_RPC_MESSAGE` bytes,
// as `send_rpc` reads its reply and a host reads a pushed request. Failure: `Connection`
// with the stream error's text ("stream too long" for an overlong message). The caller
// decodes the bytes with `qk_proto::decode_homebase_message`.
asio::awaitable<tl::expected<std::vector<std::uint8_t>, TransportError>> read_rpc_message(quic::RecvStream stream);

// `host_rpc` under a limit counted from now on `clock`; an answer that cannot be written in
// time is abandoned (its stream released).
asio::awaitable<void> host_rpc_within(quic::SendStream stream, qk_proto::HomebaseMessage answer,
                                      qk_runtime::Clock& clock, std::chrono::nanoseconds limit);

// `read_rpc_message` under a limit counted from now on `clock`; when it passes first the read
// is cancelled and the failure is `Connection` `context` + ": timed out".
asio::awaitable<tl::expected<std::vector<std::uint8_t>, TransportError>> read_rpc_message_within(
    quic::RecvStream stream, qk_runtime::Clock& clock, std::chrono::nanoseconds limit, std::string_view context);

// The text of a stream failure as the exchange reports it: the QUIC layer's own text,
// except that a message over the cap reads "stream too long".
std::string rpc_stream_error_text(const quic::StreamError& error);

}  // namespace qk_transport
