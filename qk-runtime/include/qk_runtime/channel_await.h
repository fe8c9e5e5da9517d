// The coroutine half of the channels (channel.h): what co_await tx.send(v)
// and co_await rx.recv() run. Include this where a coroutine awaits a
// channel; code that only sends and receives from plain threads needs
// channel.h alone.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "qk_runtime/channel.h"
#include "qk_runtime/detail/waker.h"

namespace qk_runtime::detail {

template <class T>
struct ChannelAwait {
  // Waits for room without blocking the thread. When the awaiting coroutine
  // is cancelled the value is dropped unsent.
  static asio::awaitable<bool> send(Sender<T>& tx, T v) {
    if (!tx.st_) co_return false;
    ChannelState<T>* st = tx.st_.get();
    auto ex = co_await asio::this_coro::executor;
    auto waker = std::make_shared<Waker>(ex);
    for (;;) {
      waker->reset();
      std::vector<WakerPtr> wake;
      bool sent = false;
      {
        std::lock_guard lock(st->m);
        if (st->send_closed) co_return false;
        if (st->queue.size() < st->capacity) {
          st->queue.push_back(std::move(v));
          wake = st->notify_receivers();
          sent = true;
        } else {
          st->send_wakers.add(waker);
        }
      }
      if (sent) {
        wake_all(wake);
        co_return true;
      }
      struct Unsubscribe {
        ChannelState<T>* st;
        WakerPtr w;
        ~Unsubscribe() {
          std::lock_guard lock(st->m);
          st->send_wakers.remove(w);
        }
      } unsub{st, waker};
      co_await waker->wait(std::nullopt);
    }
  }

  // The next value, or nullopt once every sender is gone (or the channel was
  // closed) and the queue is drained. Cancel-safe: a cancelled recv() takes nothing.
  static asio::awaitable<std::optional<T>> recv(Receiver<T>& rx) {
    if (!rx) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    auto waker = std::make_shared<Waker>(ex);
    for (;;) {
      waker->reset();
      if (auto r = rx.poll()) co_return std::move(*r);
      rx.subscribe(waker);
      struct Unsubscribe {
        Receiver<T>* rx;
        WakerPtr w;
        ~Unsubscribe() { rx->unsubscribe(w); }
      } unsub{&rx, waker};
      if (!rx.ready()) co_await waker->wait(std::nullopt);
    }
  }
};

}  // namespace qk_runtime::detail
