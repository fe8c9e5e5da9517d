// HomebaseConnectionSlot: the host thread's current homebase connection, shared
// with the client service.
//
// The host thread puts its connection here while its homebase link is up and
// empties the slot when the link is lost; the account requests of the client
// service only copy the handle out. The mutex is held only for that copy, never
// across a request.
//
// A QUIC connection may only be used, and released, on its endpoint's thread.
// The handle therefore never gives the connection out: a request is posted to
// that thread and runs there, and the connection is dropped there when the host
// empties the slot (or replaces its connection). A handle that outlives that, or
// the host runtime itself, refuses requests and releases nothing.
//
//   // host thread
//   slot->set(HomebaseConnectionHandle(conn, co_await asio::this_coro::executor));
//   ...
//   slot->clear();  // before the host runtime ends
//
//   // any thread
//   if (auto handle = slot->get()) auto reply = co_await handle->exchange(std::move(request), clock, 15s, "Login");
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <qk_proto/homebase.h>
#include <qk_runtime/clock.h>
#include <qk_transport/quic/connection.h>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "qk_client_core/error.h"

namespace qk_client_core {

// A connection and the executor it runs on (the host thread's runtime), shared
// by every copy of the handle.
class HomebaseConnectionHandle {
 public:
  // A handle without a connection: every exchange fails at once.
  HomebaseConnectionHandle() = default;
  // On the executor's thread, where `connection` lives.
  HomebaseConnectionHandle(qk_transport::quic::Connection connection, asio::any_io_executor executor);

  // Whether the connection is still held (not yet given up by the host).
  bool usable() const;

  // One request on a fresh stream, run on the connection's thread under `limit`
  // counted on `clock` (shared with that thread); the caller resumes on its own
  // executor.
  // Fails with "no homebase connection" once the host has given the
  // connection up, "<context>: timed out" after `limit` (the request is then
  // cancelled on the connection's thread), or the exchange's own failure.
  // `request` is wiped after encoding. `context` must outlive the call.
  asio::awaitable<Result<qk_proto::HomebaseMessage>> exchange(qk_proto::HomebaseMessage request,
                                                              std::shared_ptr<qk_runtime::Clock> clock,
                                                              std::chrono::nanoseconds limit,
                                                              std::string_view context) const;

  // On the connection's thread: gives the connection up for every copy and
  // drops it here. Exchanges already running keep their own reference on this
  // thread and end by their limit or with the link.
  void release_connection() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class HomebaseConnectionSlot {
 public:
  // On the host thread; a connection held before is given up. `own_candidates`
  // is the CandidateReport the host made on this link, for putting the host's
  // address back once this reri's viewer side has reported its own.
  void set(HomebaseConnectionHandle handle, std::optional<qk_proto::HomebaseMessage> own_candidates = std::nullopt) {
    std::optional<HomebaseConnectionHandle> old;
    {
      std::lock_guard lock(m_);
      old = std::exchange(handle_, std::move(handle));
      own_candidates_ = std::move(own_candidates);
    }
    if (old) old->release_connection();
  }
  // On the host thread, before its runtime ends: the connection is given up
  // for every copy handed out.
  void clear() {
    std::optional<HomebaseConnectionHandle> old;
    {
      std::lock_guard lock(m_);
      old.swap(handle_);
    }
    if (old) old->release_connection();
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
  // The host's own CandidateReport on the current link, if it made one.
  std::optional<qk_proto::HomebaseMessage> own_candidates() const {
    std::lock_guard lock(m_);
    return handle_ ? own_candidates_ : std::nullopt;
  }

 private:
  mutable std::mutex m_;
  std::optional<HomebaseConnectionHandle> handle_;
  std::optional<qk_proto::HomebaseMessage> own_candidates_;
};

}  // namespace qk_client_core
