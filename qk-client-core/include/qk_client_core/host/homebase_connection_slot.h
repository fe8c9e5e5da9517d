// HomebaseConnectionSlot: the host thread's current homebase connection, shared
// with the client service.
//
// The host thread puts its connection here while its homebase link is up and
// empties the slot when the link is lost; the account requests of the client
// service only copy the handle out. The mutex is held only for that copy, never
// across a request.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <qk_transport/quic/connection.h>

namespace qk_client_core {

// A connection and the executor it runs on (the host thread's runtime). Every
// use of `connection` must run on `executor`.
struct HomebaseConnectionHandle {
  qk_transport::quic::Connection connection;
  asio::any_io_executor executor;
};

class HomebaseConnectionSlot {
 public:
  void set(HomebaseConnectionHandle handle) {
    std::lock_guard lock(m_);
    handle_ = std::move(handle);
  }
  void clear() {
    std::optional<HomebaseConnectionHandle> old;
    {
      std::lock_guard lock(m_);
      old.swap(handle_);
    }
  }
  // A copy of the handle, if a connection is up.
  std::optional<HomebaseConnectionHandle> get() const {
    std::lock_guard lock(m_);
    return handle_;
  }
  bool has_connection() const {
    std::lock_guard lock(m_);
    return handle_.has_value();
  }

 private:
  mutable std::mutex m_;
  std::optional<HomebaseConnectionHandle> handle_;
};

}  // namespace qk_client_core
