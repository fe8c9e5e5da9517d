// Multi-producer, single-consumer channels shared by coroutines and plain
// threads.
//
//   auto [tx, rx] = qk_runtime::unbounded_channel<UiCommand>();
//   auto [tx, rx] = qk_runtime::bounded_channel<ClientEvent>(256);
//
// Sender<T> is copyable; when the last copy is gone the receiver sees the
// channel closed after it has taken every value queued before. Receiver<T>
// is move-only; once it is gone (or close()d) every send fails with Closed.
//
// Senders:
//   try_send(v)       never blocks; Full (bounded and full) or Closed
//   send_blocking(v)  plain threads; waits for room; false when closed
//   co_await send(v)  coroutines; waits for room; false when closed (channel_await.h)
// Receiver:
//   co_await recv()        next value, or nullopt once closed and drained (channel_await.h)
//   recv_blocking()        the same for plain threads
//   recv_blocking_for(d)   nullopt on timeout or closed; recv_timeout(d) tells which
//   try_recv()             never blocks; try_recv_result() tells empty from closed
//
// The awaitable operations may be awaited from any single-threaded executor
// (or strand) while the other side runs on another thread. A recv() that is
// cancelled (e.g. as the losing branch of asio's awaitable operators) never
// consumes a value; select() (select.h) races receivers, timers and tasks
// and takes exactly one value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "qk_runtime/detail/waker_list.h"

namespace qk_runtime {

enum class TrySendError { Full, Closed };
enum class TryRecvError { Empty, Closed };
enum class RecvTimeoutError { Timeout, Closed };

const char* to_string(TrySendError e);
const char* to_string(TryRecvError e);
const char* to_string(RecvTimeoutError e);

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex m;
  std::deque<T> queue;
  const std::size_t capacity;  // max() for unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool send_closed = false;  // no more sends: explicit close or receiver gone
  std::condition_variable recv_cv;
  std::condition_variable send_cv;
  WakerList recv_wakers;
  WakerList send_wakers;

  bool bounded() const { return capacity != std::numeric_limits<std::size_t>::max(); }
  // Receiving side: nothing more can ever arrive.
  bool drained_and_closed() const { return queue.empty() && (senders == 0 || send_closed); }

  // Returns the wakers to wake (outside the lock).
  std::vector<WakerPtr> notify_receivers() {
    recv_cv.notify_all();
    return recv_wakers.take();
  }
  std::vector<WakerPtr> notify_senders() {
    send_cv.notify_all();
    return send_wakers.take();
  }

  tl::expected<void, TrySendError> try_push(T& v) {
    std::vector<WakerPtr> wake;
    {
      std::lock_guard lock(m);
      if (send_closed) return tl::make_unexpected(TrySendError::Closed);
      if (queue.size() >= capacity) return tl::make_unexpected(TrySendError::Full);
      queue.push_back(std::move(v));
      wake = notify_receivers();
    }
    wake_all(wake);
    return {};
  }

  tl::expected<T, TryRecvError> try_pop() {
    std::vector<WakerPtr> wake;
    std::optional<T> out;
    {
      std::lock_guard lock(m);
      if (queue.empty()) {
        return tl::make_unexpected(drained_and_closed() ? TryRecvError::Closed : TryRecvError::Empty);
      }
      out.emplace(std::move(queue.front()));
      queue.pop_front();
      if (bounded()) wake = notify_senders();
    }
    wake_all(wake);
    return std::move(*out);
  }
};

// The coroutine half of Sender and Receiver (send() and recv()), defined in
// channel_await.h, so that code which only sends and receives from plain
// threads does not parse the coroutine machinery.
template <class T>
struct ChannelAwait;

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  using value_type = T;

  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->m);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      Sender tmp(o);
      swap(tmp);
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  void swap(Sender& o) noexcept { st_.swap(o.st_); }

  // Releases this handle (as destroying it would).
  void reset() {
    if (!st_) return;
    std::vector<detail::WakerPtr> wake;
    {
      std::lock_guard lock(st_->m);
      if (--st_->senders == 0) wake = st_->notify_receivers();
    }
    detail::wake_all(wake);
    st_.reset();
  }

  explicit operator bool() const { return st_ != nullptr; }

  tl::expected<void, TrySendError> try_send(T v) {
    if (!st_) return tl::make_unexpected(TrySendError::Closed);
    return st_->try_push(v);
  }

  // Waits for room on a bounded channel; never waits on an unbounded one.
  bool send_blocking(T v) {
    if (!st_) return false;
    std::vector<detail::WakerPtr> wake;
    {
      std::unique_lock lock(st_->m);
      st_->send_cv.wait(lock, [&] { return st_->send_closed || st_->queue.size() < st_->capacity; });
      if (st_->send_closed) return false;
      st_->queue.push_back(std::move(v));
      wake = st_->notify_receivers();
    }
    detail::wake_all(wake);
    return true;
  }

  // Waits for room without blocking the thread. When the awaiting coroutine
  // is cancelled the value is dropped unsent. Needs channel_await.h.
  template <class Await = detail::ChannelAwait<T>>
  auto send(T v) {
    return Await::send(*this, std::move(v));
  }

  // Closes the channel for every sender: further sends fail; the receiver
  // still takes the values already queued. Use reset() to drop only this handle.
  void close() {
    if (!st_) return;
    std::vector<detail::WakerPtr> w1, w2;
    {
      std::lock_guard lock(st_->m);
      st_->send_closed = true;
      w1 = st_->notify_receivers();
      w2 = st_->notify_senders();
    }
    detail::wake_all(w1);
    detail::wake_all(w2);
  }

  // True when sends can no longer succeed (receiver gone or channel closed).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->m);
    return st_->send_closed;
  }

  // Values queued and not yet received.
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->m);
    return st_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  friend struct detail::ChannelAwait<T>;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  using value_type = T;

  Receiver() = default;
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  explicit operator bool() const { return st_ != nullptr; }

  std::optional<T> try_recv() {
    auto r = try_recv_result();
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  tl::expected<T, TryRecvError> try_recv_result() {
    if (!st_) return tl::make_unexpected(TryRecvError::Closed);
    return st_->try_pop();
  }

  std::optional<T> recv_blocking() {
    if (!st_) return std::nullopt;
    std::vector<detail::WakerPtr> wake;
    std::optional<T> out;
    {
      std::unique_lock lock(st_->m);
      st_->recv_cv.wait(lock, [&] { return !st_->queue.empty() || st_->drained_and_closed(); });
      if (st_->queue.empty()) return std::nullopt;
      out.emplace(std::move(st_->queue.front()));
      st_->queue.pop_front();
      if (st_->bounded()) wake = st_->notify_senders();
    }
    detail::wake_all(wake);
    return out;
  }

  tl::expected<T, RecvTimeoutError> recv_timeout(std::chrono::nanoseconds timeout) {
    if (!st_) return tl::make_unexpected(RecvTimeoutError::Closed);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<detail::WakerPtr> wake;
    std::optional<T> out;
    {
      std::unique_lock lock(st_->m);
      bool ready =
          st_->recv_cv.wait_until(lock, deadline, [&] { return !st_->queue.empty() || st_->drained_and_closed(); });
      if (!ready) return tl::make_unexpected(RecvTimeoutError::Timeout);
      if (st_->queue.empty()) return tl::make_unexpected(RecvTimeoutError::Closed);
      out.emplace(std::move(st_->queue.front()));
      st_->queue.pop_front();
      if (st_->bounded()) wake = st_->notify_senders();
    }
    detail::wake_all(wake);
    return std::move(*out);
  }

  std::optional<T> recv_blocking_for(std::chrono::nanoseconds timeout) {
    auto r = recv_timeout(timeout);
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // The next value, or nullopt once every sender is gone (or the channel was
  // closed) and the queue is drained. Cancel-safe: a cancelled recv() takes
  // nothing. Needs channel_await.h.
  template <class Await = detail::ChannelAwait<T>>
  auto recv() {
    return Await::recv(*this);
  }

  // Stops further sends; values already queued can still be received.
  void close() {
    if (!st_) return;
    std::vector<detail::WakerPtr> w1, w2;
    {
      std::lock_guard lock(st_->m);
      st_->send_closed = true;
      w1 = st_->notify_senders();
      w2 = st_->notify_receivers();
    }
    detail::wake_all(w1);
    detail::wake_all(w2);
  }

  // True once nothing more can be received (closed and drained).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->m);
    return st_->drained_and_closed();
  }

  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->m);
    return st_->queue.size();
  }

  // --- select() source interface ----------------------------------------
  // Readiness without consuming: a value is queued or the channel is over.
  bool ready() const {
    if (!st_) return true;
    std::lock_guard lock(st_->m);
    return !st_->queue.empty() || st_->drained_and_closed();
  }
  // Takes one value (engaged inner optional) or reports the end (empty inner
  // optional); nothing (empty outer optional) when not ready.
  std::optional<std::optional<T>> poll() {
    auto r = try_recv_result();
    if (r) return std::optional<T>(std::move(*r));
    if (r.error() == TryRecvError::Closed) return std::optional<T>();
    return std::nullopt;
  }
  void subscribe(const detail::WakerPtr& w) {
    if (!st_) {
      detail::wake(w);
      return;
    }
    std::lock_guard lock(st_->m);
    st_->recv_wakers.add(w);
  }
  void unsubscribe(const detail::WakerPtr& w) {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    st_->recv_wakers.remove(w);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::deque<T> dropped;
    std::vector<detail::WakerPtr> wake;
    {
      std::lock_guard lock(st_->m);
      st_->receiver_alive = false;
      st_->send_closed = true;
      dropped.swap(st_->queue);
      wake = st_->notify_senders();
    }
    detail::wake_all(wake);
    st_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(std::numeric_limits<std::size_t>::max());
}

// capacity 0 is treated as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  return make_channel<T>(capacity == std::numeric_limits<std::size_t>::max() ? capacity - 1 : capacity);
}

}  // namespace qk_runtime
