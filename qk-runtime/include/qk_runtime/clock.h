// The one time source of the client core.
//
// Everything that waits for a long time (PIN age, lock-outs, back-off,
// enrolment deadlines, idle locks) asks a Clock for the time and sleeps
// through it, so tests can swap in a ManualClock and move time forward
// instantly while the production constants stay as they are.
//
// This header holds the clocks and the plain-thread sleeps and needs no Asio;
// the coroutine sleeps are in qk_runtime/sleep.h.
//
//   auto clock = qk_runtime::real_clock();          // std::shared_ptr<Clock>
//   co_await qk_runtime::sleep_for(*clock, 24h);     // coroutine sleep (sleep.h)
//   qk_runtime::sleep_for_blocking(*clock, 100ms);   // plain thread
//
//   qk_runtime::ManualClock test_clock;
//   ... start a coroutine that sleeps 24 h on test_clock ...
//   test_clock.wait_for_sleepers(1);                 // until it is parked
//   test_clock.advance(24h);                         // wakes it at once
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "qk_runtime/detail/waker_fwd.h"

namespace qk_runtime {

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time, for deadlines and durations.
  virtual SteadyTime now() const = 0;
  // Wall-clock time, for Unix-time values and log timestamps.
  virtual SystemTime system_now() const = 0;

  // Microseconds since the Unix epoch of system_now().
  std::int64_t unix_micros() const;
  // Whole seconds since the Unix epoch of system_now().
  std::int64_t unix_seconds() const;

  // --- timer plumbing used by sleep_until(), select() and Deadline ---------
  // A real clock lets asio's steady timer fire at the deadline itself: it
  // returns the deadline. A manual clock returns nothing and wakes the waker
  // itself when time is advanced past the deadline.
  virtual std::optional<SteadyTime> real_deadline(SteadyTime deadline) const = 0;
  virtual void add_timer_waker(SteadyTime deadline, const detail::WakerPtr& waker) = 0;
  virtual void remove_timer_waker(const detail::WakerPtr& waker) = 0;

  // Blocks the calling plain thread until now() >= deadline.
  virtual void sleep_until_blocking(SteadyTime deadline) = 0;
};

// The operating system's clocks (std::chrono::steady_clock / system_clock).
class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  std::optional<SteadyTime> real_deadline(SteadyTime deadline) const override { return deadline; }
  void add_timer_waker(SteadyTime, const detail::WakerPtr&) override {}
  void remove_timer_waker(const detail::WakerPtr&) override {}
  void sleep_until_blocking(SteadyTime deadline) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> real_clock();

// A clock that only moves when told to. Steady and wall time advance together.
// Thread-safe: tests advance it from their own thread while coroutines and
// plain threads sleep on it.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary steady instant and at 2025-01-01T00:00:00Z.
  ManualClock();
  ManualClock(SteadyTime start, SystemTime system_start);

  SteadyTime now() const override;
  SystemTime system_now() const override;
  std::optional<SteadyTime> real_deadline(SteadyTime) const override { return std::nullopt; }
  void add_timer_waker(SteadyTime deadline, const detail::WakerPtr& waker) override;
  void remove_timer_waker(const detail::WakerPtr& waker) override;
  void sleep_until_blocking(SteadyTime deadline) override;

  // Moves both clocks forward and wakes every sleeper whose deadline passed.
  void advance(std::chrono::nanoseconds by);
  // Moves to the earliest pending deadline (if any) and wakes its sleepers.
  // Returns false when nobody sleeps on this clock.
  bool advance_to_next_deadline();
  // Sets the wall clock without moving steady time.
  void set_system_time(SystemTime t);

  // Number of coroutines, select() calls and threads currently sleeping on
  // this clock.
  std::size_t sleepers() const;
  // The earliest pending deadline, if any.
  std::optional<SteadyTime> next_deadline() const;
  // Blocks (real time) until at least n sleepers are parked, or the real
  // timeout passes. Returns whether n was reached.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(5)) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;  // time moved or sleepers changed
  SteadyTime now_;
  SystemTime system_now_;
  std::multimap<SteadyTime, detail::WakerPtr> timers_;
};

// Plain-thread sleeps through a clock.
void sleep_for_blocking(Clock& clock, std::chrono::nanoseconds d);
inline void sleep_until_blocking(Clock& clock, SteadyTime deadline) { clock.sleep_until_blocking(deadline); }

}  // namespace qk_runtime
