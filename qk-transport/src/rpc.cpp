#include "qk_transport/rpc.h"

#include <utility>

// GCC 12 pairs the inlined aligned_alloc of Asio's coroutine-frame allocator with the frame's
// operator delete and warns, although that operator frees with the matching function.

namespace qk_transport {

namespace {

// Releases an exchange's stream when the exchange ends, however it ends (including a
// caller abandoning it between suspensions): the receive side is stopped and the send
// side finished unless that already happened.
class StreamRelease {
public:
    explicit StreamRelease(quic::BiStream& stream) : stream_(stream) {}
    StreamRelease(const StreamRelease&) = delete;
    StreamRelease& operator=(const StreamRelease&) = delete;
    ~StreamRelease() {
        if (!finished_) (void)stream_.send.finish();
        stream_.recv.stop(0);
    }
    void mark_finished() noexcept { finished_ = true; }

private:
    quic::BiStream& stream_;
    bool finished_ = false;
};

TransportError connection_error(const char* step, const quic::StreamError& e) {
    return TransportError::connection(std::string(step) + rpc_stream_error_text(e));
}

}  // namespace

std::string rpc_stream_error_text(const quic::StreamError& error) {
    if (error.kind == quic::StreamError::Kind::TooLong) return "stream too long";
    return quic::to_string(error);
}

asio::awaitable<tl::expected<std::vector<std::uint8_t>, TransportError>>
read_rpc_message(quic::RecvStream stream) {
    auto bytes = co_await stream.read_to_end(MAX_RPC_MESSAGE);
    if (!bytes) co_return tl::make_unexpected(TransportError::connection(rpc_stream_error_text(bytes.error())));
    co_return std::move(*bytes);
}

asio::awaitable<tl::expected<qk_proto::HomebaseMessage, TransportError>>
send_rpc(quic::Connection connection, qk_proto::HomebaseMessage request) {
    auto opened = co_await connection.open_bi();
    if (!opened) co_return tl::make_unexpected(connection_error("open stream: ", opened.error()));
    quic::BiStream stream = std::move(*opened);
    StreamRelease release(stream);

    {
        // Encoding into a growable buffer cannot fail: every field's cap holds by
        // construction. The request is dropped as soon as it is on the stream.
        std::vector<std::uint8_t> encoded = qk_proto::encode_homebase_message(request);
        request = qk_proto::HomebaseMessage{};
        auto written = co_await stream.send.write(encoded);
        if (!written) co_return tl::make_unexpected(connection_error("send rpc: ", written.error()));
    }

    auto finished = stream.send.finish();
    release.mark_finished();
    if (!finished) co_return tl::make_unexpected(connection_error("finish stream: ", finished.error()));

    auto reply = co_await stream.recv.read_to_end(MAX_RPC_MESSAGE);
    if (!reply) co_return tl::make_unexpected(connection_error("read reply: ", reply.error()));

    auto decoded = qk_proto::decode_homebase_message(*reply);
    if (!decoded) co_return tl::make_unexpected(TransportError(decoded.error()));
    co_return std::move(*decoded);
}

asio::awaitable<void> host_rpc(quic::SendStream stream, qk_proto::HomebaseMessage answer) {
    std::vector<std::uint8_t> encoded = qk_proto::encode_homebase_message(answer);
    auto written = co_await stream.write(encoded);
    (void)written;  // a homebase that reset or stopped the stream simply gets no answer
    (void)stream.finish();
    co_return;
}

}  // namespace qk_transport
