// Two reris joined by a real QUIC connection on 127.0.0.1, for the stream
// tasks of a running session (files, clipboard): the host's endpoint, a
// scripted viewer that dialled it, and the connection as each side sees it.
//
//   asio::io_context io;
//   PeerPair peers(io);
//   run_on(io, [&]() -> asio::awaitable<void> {
//     ASSERT_TRUE(co_await peers.connect());
//     auto stream = co_await peers.viewer().open_bi();
//     ...
//   }());
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qk_runtime/channel.h>
#include <qk_transport/quic/connection.h>
#include <qk_transport/quic/endpoint.h>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "qk_client_core/channels/events.h"
#include "support/scripted_viewer.h"

namespace qk_client_core::testing {

class PeerPair {
 public:
  explicit PeerPair(asio::io_context& io) : io_(io) {}

  // Binds, dials and accepts; false (with the reason in error()) when that fails.
  asio::awaitable<bool> connect() {
    auto ep = host_endpoint(io_.get_executor(), host_desk_.identity);
    if (!ep) {
      error_ = ep.error().chain();
      co_return false;
    }
    endpoint_.emplace(std::move(*ep));
    viewer_.emplace(io_.get_executor(), viewer_desk_);
    if (!co_await viewer_->dial(endpoint_->local_address(), host_desk_.reri_id())) {
      error_ = viewer_->last_error();
      co_return false;
    }
    auto accepted = co_await endpoint_->accept();
    if (!accepted) {
      error_ = to_string(accepted.error());
      co_return false;
    }
    host_ = std::move(*accepted);
    co_return true;
  }

  qk_transport::quic::Connection& host() { return host_; }
  qk_transport::quic::Connection& viewer() { return viewer_->connection(); }
  const std::string& error() const { return error_; }

 private:
  asio::io_context& io_;
  TestDesk host_desk_{8101};
  TestDesk viewer_desk_{8202};
  std::optional<qk_transport::quic::Endpoint> endpoint_;
  std::optional<ScriptedViewer> viewer_;
  qk_transport::quic::Connection host_;
  std::string error_;
};

// Every event queued on `rx` right now.
inline std::vector<ClientEvent> drain_events(ClientEventReceiver& rx) {
  std::vector<ClientEvent> out;
  while (auto e = rx.try_recv()) out.push_back(std::move(*e));
  return out;
}

}  // namespace qk_client_core::testing
