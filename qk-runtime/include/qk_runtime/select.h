// Racing two to four (or more) sources in a coroutine, fairly.
//
//   std::mt19937 rng{std::random_device{}()};
//   Ticker stats(clock, 1s, Ticker::First::Immediately);
//   auto got = co_await qk_runtime::select(rng, commands, when(input_open, input),
//                                          after(clock, 5s), stats);
//   switch (got.index()) {
//     case 0: { std::optional<UiCommand>& cmd = std::get<0>(got); ... }  // nullopt: closed
//     case 1: ...
//     case 2: /* Elapsed */ ...
//     case 3: /* tick instant */ ...
//   }
//
// Every turn examines the sources starting at a randomly chosen one, so no
// busy source starves the others. Readiness is checked without consuming and
// exactly one value is taken from exactly one source; a select() that is
// cancelled or destroyed while parked takes nothing. Alternatives of the
// result variant are addressed by position (types may repeat).
//
// Sources:
//   Receiver<T>&      -> std::optional<T> (nullopt once the channel is over)
//   Deadline / after  -> Elapsed, once the clock reaches the instant
//   Ticker&           -> SteadyTime of the tick (late ticks delay later ones)
//   Future<T>&        -> T (void: std::monostate); exceptions propagate
//                        (from spawn_future() or an AbortableFuture)
//   Event&            -> std::monostate while the event is set
//   when(c, s)        -> s's value, but never ready while c is false
// Any type with poll()/subscribe()/unsubscribe()/real_deadline() and a
// value_type is a source too (see RecvSource below for the shape).
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "qk_runtime/channel.h"
#include "qk_runtime/channel_await.h"
#include "qk_runtime/clock.h"
#include "qk_runtime/detail/waker.h"

namespace qk_runtime {

struct Elapsed {
  friend bool operator==(Elapsed, Elapsed) { return true; }
};

// ---- sources ---------------------------------------------------------------

template <class T>
struct RecvSource {
  using value_type = std::optional<T>;
  Receiver<T>* rx;
  std::optional<value_type> poll() { return rx->poll(); }
  void subscribe(const detail::WakerPtr& w) { rx->subscribe(w); }
  void unsubscribe(const detail::WakerPtr& w) { rx->unsubscribe(w); }
  std::optional<SteadyTime> real_deadline() const { return std::nullopt; }
};

// Ready once clock.now() >= at.
class Deadline {
 public:
  using value_type = Elapsed;
  Deadline(Clock& clock, SteadyTime at) : clock_(&clock), at_(at) {}
  SteadyTime at() const { return at_; }
  std::optional<Elapsed> poll() {
    if (clock_->now() >= at_) return Elapsed{};
    return std::nullopt;
  }
  void subscribe(const detail::WakerPtr& w) { clock_->add_timer_waker(at_, w); }
  void unsubscribe(const detail::WakerPtr& w) { clock_->remove_timer_waker(w); }
  std::optional<SteadyTime> real_deadline() const { return clock_->real_deadline(at_); }

 private:
  Clock* clock_;
  SteadyTime at_;
};

inline Deadline after(Clock& clock, std::chrono::nanoseconds d) { return Deadline(clock, clock.now() + d); }
inline Deadline at(Clock& clock, SteadyTime t) { return Deadline(clock, t); }

// A periodic ticker. When a tick is taken late, the next one comes a full
// period after it was taken (no bursts of missed ticks).
class Ticker {
 public:
  using value_type = SteadyTime;
  enum class First { Immediately, AfterPeriod };
  Ticker(Clock& clock, std::chrono::nanoseconds period, First first = First::Immediately)
      : clock_(&clock), period_(period), next_(first == First::Immediately ? clock.now() : clock.now() + period) {}

  SteadyTime next_tick() const { return next_; }
  void reset() { next_ = clock_->now() + period_; }

  std::optional<SteadyTime> poll() {
    const auto now = clock_->now();
    if (now < next_) return std::nullopt;
    const auto fired = next_;
    next_ = (now > next_ ? now : next_) + period_;
    return fired;
  }
  void subscribe(const detail::WakerPtr& w) { clock_->add_timer_waker(next_, w); }
  void unsubscribe(const detail::WakerPtr& w) { clock_->remove_timer_waker(w); }
  std::optional<SteadyTime> real_deadline() const { return clock_->real_deadline(next_); }

  // Waits for the next tick.
  asio::awaitable<SteadyTime> tick();

 private:
  Clock* clock_;
  std::chrono::nanoseconds period_;
  SteadyTime next_;
};

// A flag that any thread may set; ready (without being consumed) while set.
class Event {
 public:
  using value_type = std::monostate;
  void set() {
    std::vector<detail::WakerPtr> wake;
    {
      std::lock_guard lock(m_);
      set_ = true;
      wake = wakers_.take();
    }
    detail::wake_all(wake);
  }
  bool is_set() const {
    std::lock_guard lock(m_);
    return set_;
  }
  std::optional<std::monostate> poll() {
    if (is_set()) return std::monostate{};
    return std::nullopt;
  }
  void subscribe(const detail::WakerPtr& w) {
    std::unique_lock lock(m_);
    if (set_) {
      lock.unlock();
      w->wake();
      return;
    }
    wakers_.add(w);
  }
  void unsubscribe(const detail::WakerPtr& w) {
    std::lock_guard lock(m_);
    wakers_.remove(w);
  }
  std::optional<SteadyTime> real_deadline() const { return std::nullopt; }
  asio::awaitable<void> wait();

 private:
  mutable std::mutex m_;
  bool set_ = false;
  detail::WakerList wakers_;
};

namespace detail {
template <class T>
struct FutureState {
  using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::mutex m;
  std::optional<value_type> value;
  std::exception_ptr error;
  bool done = false;
  bool taken = false;
  WakerList wakers;

  void finish(std::exception_ptr e, std::optional<value_type> v) {
    std::vector<WakerPtr> wake;
    {
      std::lock_guard lock(m);
      error = std::move(e);
      value = std::move(v);
      done = true;
      wake = wakers.take();
    }
    wake_all(wake);
  }
};
}  // namespace detail

// The outcome of a coroutine started with spawn_future(); keeps its result
// until taken, so it can be raced by select() turn after turn without loss.
template <class T>
class Future {
 public:
  using value_type = typename detail::FutureState<T>::value_type;

  Future() = default;
  explicit Future(std::shared_ptr<detail::FutureState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return st_ != nullptr; }
  bool is_done() const {
    std::lock_guard lock(st_->m);
    return st_->done;
  }
  // Not ready once taken.
  std::optional<value_type> poll() {
    std::lock_guard lock(st_->m);
    if (!st_->done || st_->taken) return std::nullopt;
    st_->taken = true;
    if (st_->error) std::rethrow_exception(st_->error);
    return std::move(st_->value);
  }
  void subscribe(const detail::WakerPtr& w) {
    std::unique_lock lock(st_->m);
    if (st_->done) {
      lock.unlock();
      w->wake();
      return;
    }
    st_->wakers.add(w);
  }
  void unsubscribe(const detail::WakerPtr& w) {
    std::lock_guard lock(st_->m);
    st_->wakers.remove(w);
  }
  std::optional<SteadyTime> real_deadline() const { return std::nullopt; }

  // Waits for the result (once).
  asio::awaitable<value_type> get();

 private:
  std::shared_ptr<detail::FutureState<T>> st_;
};

namespace detail {
// The completion handler that moves a coroutine's end into its FutureState.
template <class T>
auto finish_into(std::shared_ptr<FutureState<T>> st) {
  if constexpr (std::is_void_v<T>) {
    return [st = std::move(st)](std::exception_ptr e) { st->finish(e, std::monostate{}); };
  } else {
    return [st = std::move(st)](std::exception_ptr e, T v) {
      if (e)
        st->finish(e, std::nullopt);
      else
        st->finish(nullptr, std::move(v));
    };
  }
}
}  // namespace detail

// Starts `aw` on `ex` (detached; it runs to completion even if the Future is
// dropped) and returns the handle of its result.
template <class T>
Future<T> spawn_future(asio::any_io_executor ex, asio::awaitable<T> aw) {
  auto st = std::make_shared<detail::FutureState<T>>();
  asio::co_spawn(ex, std::move(aw), detail::finish_into<T>(st));
  return Future<T>(st);
}

// A coroutine started at once on `ex` whose result is a Future, and which its
// owner can abort: abort() emits a terminal cancellation, so the wait the
// coroutine is parked on throws operation_aborted inside it. An exception that
// escapes the coroutine is held by the Future (poll() and get() rethrow it).
// Dropping the handle neither aborts nor waits for the coroutine.
//
//   qk_runtime::AbortableFuture<Reply> read(ex, read_reply(stream));
//   auto got = co_await qk_runtime::select(rng, read.future(), qk_runtime::after(clock, 5s));
//   if (got.index() == 1) read.abort();
template <class T>
class AbortableFuture {
 public:
  AbortableFuture() = default;
  AbortableFuture(const asio::any_io_executor& ex, asio::awaitable<T> aw)
      : signal_(std::make_shared<asio::cancellation_signal>()) {
    auto st = std::make_shared<detail::FutureState<T>>();
    future_ = Future<T>(st);
    asio::co_spawn(ex, std::move(aw),
                   asio::bind_cancellation_slot(signal_->slot(), [finish = detail::finish_into<T>(st),
                                                                  keep = signal_](auto&&... result) mutable {
                     finish(std::forward<decltype(result)>(result)...);
                   }));
  }

  // False for a default-made handle, which holds no coroutine.
  bool valid() const { return signal_ != nullptr; }
  // True once the coroutine has ended (and for a handle that holds none).
  bool is_done() const { return !valid() || future_.is_done(); }
  // Asks the coroutine to stop; nothing happens once it has ended.
  void abort() {
    if (!is_done()) signal_->emit(asio::cancellation_type::terminal);
  }
  Future<T>& future() { return future_; }

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
  Future<T> future_;
};

// A source that is never ready while `enabled` is false.
template <class S>
struct When {
  using value_type = typename S::value_type;
  bool enabled;
  S inner;
  std::optional<value_type> poll() { return enabled ? inner.poll() : std::nullopt; }
  void subscribe(const detail::WakerPtr& w) {
    if (enabled) inner.subscribe(w);
  }
  void unsubscribe(const detail::WakerPtr& w) {
    if (enabled) inner.unsubscribe(w);
  }
  std::optional<SteadyTime> real_deadline() const { return enabled ? inner.real_deadline() : std::nullopt; }
};

// Generic reference to a user-defined source object.
template <class S>
struct SourceRef {
  using value_type = typename S::value_type;
  S* s;
  std::optional<value_type> poll() { return s->poll(); }
  void subscribe(const detail::WakerPtr& w) { s->subscribe(w); }
  void unsubscribe(const detail::WakerPtr& w) { s->unsubscribe(w); }
  std::optional<SteadyTime> real_deadline() const { return s->real_deadline(); }
};

template <class T>
RecvSource<T> as_source(Receiver<T>& rx) {
  return RecvSource<T>{&rx};
}
inline Deadline as_source(const Deadline& d) { return d; }
template <class S>
When<S> as_source(const When<S>& w) {
  return w;
}
template <class T>
RecvSource<T> as_source(RecvSource<T> s) {
  return s;
}
template <class S>
requires requires(S& s, const detail::WakerPtr& w) {
  typename S::value_type;
  s.poll();
  s.subscribe(w);
  s.unsubscribe(w);
  s.real_deadline();
}
SourceRef<S> as_source(S& s) { return SourceRef<S>{&s}; }

template <class S>
auto when(bool enabled, S&& s) {
  using A = decltype(as_source(std::forward<S>(s)));
  return When<A>{enabled, as_source(std::forward<S>(s))};
}

template <class S>
using source_t = decltype(as_source(std::declval<S>()));

// ---- select ----------------------------------------------------------------

namespace detail {

template <std::size_t I, class Tuple, class Variant>
bool poll_one(Tuple& t, std::optional<Variant>& out) {
  auto v = std::get<I>(t).poll();
  if (!v) return false;
  out.emplace(std::in_place_index<I>, std::move(*v));
  return true;
}

template <class Tuple, class Variant, std::size_t... I>
bool poll_at(std::size_t i, Tuple& t, std::optional<Variant>& out, std::index_sequence<I...>) {
  bool done = false;
  ((void)(I == i && (done = poll_one<I>(t, out))), ...);
  return done;
}

template <class Tuple, class Variant, std::size_t... I>
bool poll_round(std::size_t start, Tuple& t, std::optional<Variant>& out, std::index_sequence<I...> seq) {
  constexpr std::size_t n = sizeof...(I);
  for (std::size_t k = 0; k < n; ++k) {
    if (poll_at((start + k) % n, t, out, seq)) return true;
  }
  return false;
}

template <class Tuple>
std::optional<SteadyTime> earliest_real_deadline(const Tuple& t) {
  std::optional<SteadyTime> best;
  std::apply(
      [&](const auto&... s) {
        (
            [&] {
              auto d = s.real_deadline();
              if (d && (!best || *d < *best)) best = d;
            }(),
            ...);
      },
      t);
  return best;
}

template <class Tuple>
struct Subscription {
  Tuple* t;
  WakerPtr w;
  Subscription(Tuple& tuple, WakerPtr waker) : t(&tuple), w(std::move(waker)) {
    std::apply([&](auto&... s) { (s.subscribe(w), ...); }, *t);
  }
  ~Subscription() {
    std::apply([&](auto&... s) { (s.unsubscribe(w), ...); }, *t);
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
};

template <class URBG, class... A>
asio::awaitable<std::variant<typename A::value_type...>> select_impl(URBG& rng, std::tuple<A...> sources) {
  using Variant = std::variant<typename A::value_type...>;
  constexpr std::size_t n = sizeof...(A);
  using Seq = std::make_index_sequence<n>;
  auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
  std::optional<Variant> out;
  for (;;) {
    const std::size_t start = n == 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    waker->reset();
    if (poll_round(start, sources, out, Seq{})) co_return std::move(*out);
    {
      Subscription<std::tuple<A...>> sub(sources, waker);
      // Anything that became ready before we subscribed is caught here.
      if (poll_round(start, sources, out, Seq{})) co_return std::move(*out);
      co_await waker->wait(earliest_real_deadline(sources));
    }
  }
}

struct NoRng {
  using result_type = unsigned;
  static constexpr unsigned min() { return 0; }
  static constexpr unsigned max() { return 1; }
  unsigned operator()() { return 0; }
};

}  // namespace detail

template <class URBG, class... S>
requires(sizeof...(S) >=
         1) asio::awaitable<std::variant<typename source_t<S&&>::value_type...>> select(URBG& rng, S&&... sources) {
  return detail::select_impl(rng, std::tuple<source_t<S&&>...>(as_source(std::forward<S>(sources))...));
}

// Waits on one source.
template <class S>
asio::awaitable<typename source_t<S&&>::value_type> wait_on(S&& source) {
  detail::NoRng rng;
  auto v = co_await detail::select_impl(rng, std::tuple<source_t<S&&>>(as_source(std::forward<S>(source))));
  co_return std::move(std::get<0>(v));
}

inline asio::awaitable<SteadyTime> Ticker::tick() { co_return co_await wait_on(*this); }
inline asio::awaitable<void> Event::wait() { co_await wait_on(*this); }

template <class T>
asio::awaitable<typename Future<T>::value_type> Future<T>::get() {
  co_return co_await wait_on(*this);
}

}  // namespace qk_runtime
