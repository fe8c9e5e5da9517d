#pragma once

#include "qk_transport/quic/config.h"
#include "quic/notifier.h"

#include <ngtcp2/ngtcp2.h>

#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace qk_transport::quic::detail {

class ConnectionImpl;

/// Length of the connection ids this endpoint issues.
inline constexpr std::size_t CID_LEN = 18;

/// The socket, the connection-id map and the accept queue of one endpoint.
class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
public:
    explicit EndpointImpl(asio::ip::udp::socket socket);
    ~EndpointImpl();

    void start();
    void close(std::uint64_t code, std::string_view reason);
    bool closed() const { return closed_ || closing_; }

    asio::ip::udp::socket& socket() { return socket_; }
    const asio::any_io_executor& executor() const { return ex_; }
    asio::ip::udp::endpoint local_address() const { return local_; }

    void set_server_config(std::optional<ServerConfig> c) { server_ = std::move(c); }
    asio::awaitable<std::shared_ptr<ConnectionImpl>> accept();
    void push_accepted(std::shared_ptr<ConnectionImpl> c);

    void add_cid(const std::string& cid, const std::shared_ptr<ConnectionImpl>& c);
    void remove_cid(const std::string& cid);
    void track(const std::shared_ptr<ConnectionImpl>& c);
    void untrack(ConnectionImpl* c);

    /// Sends one packet; false when the socket would block (the caller keeps it).
    bool send_to(const asio::ip::udp::endpoint& to, const std::uint8_t* data, std::size_t len);
    /// Calls `c->on_writable()` once the socket can take packets again.
    void wait_writable(const std::shared_ptr<ConnectionImpl>& c);

    const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }

private:
    asio::awaitable<void> receive_loop(std::shared_ptr<EndpointImpl> self);
    void dispatch(const asio::ip::udp::endpoint& from, const std::uint8_t* data, std::size_t len);

    asio::ip::udp::socket socket_;
    asio::any_io_executor ex_;
    asio::ip::udp::endpoint local_;
    bool closed_ = false;
    bool closing_ = false;
    std::optional<ServerConfig> server_;
    std::unordered_map<std::string, std::shared_ptr<ConnectionImpl>> by_cid_;
    std::unordered_map<ConnectionImpl*, std::shared_ptr<ConnectionImpl>> conns_;
    std::deque<std::shared_ptr<ConnectionImpl>> accepted_;
    Notifier accept_notify_;
    std::vector<std::weak_ptr<ConnectionImpl>> write_waiters_;
    bool write_wait_armed_ = false;
    std::array<std::uint8_t, 32> reset_secret_{};
    std::vector<std::uint8_t> rxbuf_;
};

std::string cid_key(const std::uint8_t* data, std::size_t len);

}  // namespace qk_transport::quic::detail
