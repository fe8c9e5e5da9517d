#include "quic/endpoint_impl.h"

#include "quic/connection_impl.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>

namespace qk_transport::quic::detail {

namespace {
constexpr std::size_t MAX_SYNC_RECEIVES = 64;
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
    return std::string(reinterpret_cast<const char*>(data), len);
}

EndpointImpl::EndpointImpl(asio::ip::udp::socket socket)
    : socket_(std::move(socket)), ex_(socket_.get_executor()), accept_notify_(ex_) {
    fill_random(reset_secret_.data(), reset_secret_.size());
    asio::error_code ec;
    local_ = socket_.local_endpoint(ec);
}

EndpointImpl::~EndpointImpl() = default;

void EndpointImpl::start() {
    asio::co_spawn(ex_, receive_loop(shared_from_this()), asio::detached);
}

void EndpointImpl::close(std::uint64_t code, std::string_view reason) {
    if (closed_ || closing_) return;
    closing_ = true;
    auto conns = conns_;
    for (auto& [ptr, c] : conns) c->abort_for_endpoint_close(code, reason);
    closed_ = true;
    conns_.clear();
    by_cid_.clear();
    server_.reset();
    asio::error_code ec;
    socket_.close(ec);
    accept_notify_.notify();
}

asio::awaitable<std::shared_ptr<ConnectionImpl>> EndpointImpl::accept() {
    auto keep = shared_from_this();
    for (;;) {
        while (!accepted_.empty()) {
            auto c = std::move(accepted_.front());
            accepted_.pop_front();
            if (c->state() != ConnectionImpl::State::Closed) co_return c;
        }
        if (closed_) co_return nullptr;
        co_await accept_notify_.wait();
    }
}

void EndpointImpl::push_accepted(std::shared_ptr<ConnectionImpl> c) {
    accepted_.push_back(std::move(c));
    accept_notify_.notify();
}

void EndpointImpl::add_cid(const std::string& cid, const std::shared_ptr<ConnectionImpl>& c) {
    if (!closed_) by_cid_[cid] = c;
}

void EndpointImpl::remove_cid(const std::string& cid) { by_cid_.erase(cid); }

void EndpointImpl::track(const std::shared_ptr<ConnectionImpl>& c) {
    if (!closed_) conns_[c.get()] = c;
}

void EndpointImpl::untrack(ConnectionImpl* c) { conns_.erase(c); }

bool EndpointImpl::send_to(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len) {
    if (closed_) return true;
    asio::error_code ec;
    socket_.send_to(asio::buffer(data, len), to, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::no_buffer_space)
        return false;
    // Other failures lose the packet, as the network could; loss recovery deals with it.
    return true;
}

void EndpointImpl::wait_writable(const std::shared_ptr<ConnectionImpl>& c) {
    write_waiters_.push_back(c);
    if (write_wait_armed_ || closed_) return;
    write_wait_armed_ = true;
    socket_.async_wait(asio::ip::udp::socket::wait_write,
                       [self = shared_from_this()](const asio::error_code& ec) {
                           self->write_wait_armed_ = false;
                           if (ec || self->closed_) {
                               self->write_waiters_.clear();
                               return;
                           }
                           auto waiters = std::move(self->write_waiters_);
                           self->write_waiters_.clear();
                           for (auto& w : waiters)
                               if (auto conn = w.lock()) conn->on_writable();
                       });
}

asio::awaitable<void> EndpointImpl::receive_loop(std::shared_ptr<EndpointImpl> self) {
    (void)self;  // keeps the endpoint alive while the loop runs
    rxbuf_.resize(65'536);
    for (;;) {
        asio::ip::udp::endpoint from;
        asio::error_code ec;
        std::size_t n = co_await socket_.async_receive_from(asio::buffer(rxbuf_), from,
                                                            asio::redirect_error(asio::use_awaitable, ec));
        if (closed_) co_return;
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
            continue;
        }
        dispatch(from, rxbuf_.data(), n);
        // Take what else is already waiting without suspending.
        for (std::size_t i = 0; i < MAX_SYNC_RECEIVES && !closed_; ++i) {
            n = socket_.receive_from(asio::buffer(rxbuf_), from, 0, ec);
            if (ec) break;
            dispatch(from, rxbuf_.data(), n);
        }
        if (closed_) co_return;
    }
}

void EndpointImpl::dispatch(const asio::ip::udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
    ngtcp2_version_cid vc{};
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, CID_LEN);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        if (!server_) return;
        std::array<std::uint8_t, 256> out{};
        std::uint8_t unused = 0;
        fill_random(&unused, 1);
        const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
        auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen,
                                                      vc.dcid, vc.dcidlen, versions, 1);
        if (n > 0) send_to(from, out.data(), static_cast<std::size_t>(n));
        return;
    }
    if (rv != 0) return;

    auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen));
    if (it != by_cid_.end()) {
        auto conn = it->second;
        conn->on_packet(local_, from, data, len);
        return;
    }
    // Unknown connection: only a client's first Initial starts one; the rest is dropped.
    if (!server_ || !server_->tls || !server_->transport) return;
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    auto conn = std::make_shared<ConnectionImpl>(shared_from_this(), true, server_->transport);
    if (conn->start_server(local_, from, hd, *server_)) {
        untrack(conn.get());
        for (const auto& cid : conn->cids()) remove_cid(cid);
        return;
    }
    conn->on_packet(local_, from, data, len);
}

}  // namespace qk_transport::quic::detail
