/*
 * Gives the program its time source, either the system's clocks or a manual one that moves only
 * when told to. The manual clock keeps pending deadlines in timers_, where both wakers and blocked
 * threads are entered, and advancing it takes out the entries that have come due. One mutex guards
 * both times and the timers, and a condition variable announces changes to blocked sleepers and to
 * a thread waiting for sleepers to appear. Wakers are called after the mutex is released.
 */
#include "qk_runtime/clock.h"

#include <thread>

#include "qk_runtime/detail/waker.h"

namespace qk_runtime {

std::int64_t Clock::unix_micros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(system_now().time_since_epoch()).count();
}

std::int64_t Clock::unix_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(system_now().time_since_epoch()).count();
}

void RealClock::sleep_until_blocking(SteadyTime deadline) { std::this_thread::sleep_until(deadline); }

std::shared_ptr<Clock> real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

namespace {
// 2025-01-01T00:00:00Z
constexpr std::int64_t MANUAL_EPOCH_START = 1735689600;
}  // namespace

// Both times start at fixed values, so two default-constructed clocks read the same until one is
// moved.
ManualClock::ManualClock()
    : ManualClock(SteadyTime(std::chrono::hours(1000)), SystemTime(std::chrono::seconds(MANUAL_EPOCH_START))) {}

ManualClock::ManualClock(SteadyTime start, SystemTime system_start) : now_(start), system_now_(system_start) {}

SteadyTime ManualClock::now() const {
  std::lock_guard lock(m_);
  return now_;
}

SystemTime ManualClock::system_now() const {
  std::lock_guard lock(m_);
  return system_now_;
}

// A deadline already reached is never stored: the waker fires at once and does not count in
// sleepers(). Waking waits until the lock is gone, so code run by the waker can call back into
// this clock.
void ManualClock::add_timer_waker(SteadyTime deadline, const detail::WakerPtr& waker) {
  bool due = false;
  {
    std::lock_guard lock(m_);
    if (deadline <= now_) {
      due = true;
    } else {
      timers_.emplace(deadline, waker);
      cv_.notify_all();
    }
  }
  if (due) waker->wake();
}

// Scans the whole container because it is ordered by deadline, not by waker; each entry of this
// waker goes, and an unknown waker changes nothing.
void ManualClock::remove_timer_waker(const detail::WakerPtr& waker) {
  std::lock_guard lock(m_);
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->second == waker)
      it = timers_.erase(it);
    else
      ++it;
  }
  cv_.notify_all();
}

void ManualClock::sleep_until_blocking(SteadyTime deadline) {
  std::unique_lock lock(m_);
  if (now_ >= deadline) return;
  // A placeholder entry makes the thread count as a sleeper and take part in
  // next_deadline(); advance() removes it when it passes the deadline.
  timers_.emplace(deadline, std::make_shared<detail::Waker>());
  cv_.notify_all();
  cv_.wait(lock, [&] { return now_ >= deadline; });
  cv_.notify_all();
}

// Moves both times by the same amount. With timers at 5 s and 8 s, going from 0 to 6 s removes and
// wakes the first and leaves the second.
void ManualClock::advance(std::chrono::nanoseconds by) {
  std::vector<detail::WakerPtr> due;
  {
    std::lock_guard lock(m_);
    now_ += std::chrono::duration_cast<SteadyTime::duration>(by);
    system_now_ += std::chrono::duration_cast<SystemTime::duration>(by);
    while (!timers_.empty() && timers_.begin()->first <= now_) {
      due.push_back(timers_.begin()->second);
      timers_.erase(timers_.begin());
    }
    cv_.notify_all();
  }
  detail::wake_all(due);
}

bool ManualClock::advance_to_next_deadline() {
  SteadyTime target;
  {
    std::lock_guard lock(m_);
    if (timers_.empty()) return false;
    target = timers_.begin()->first;
    // A stored deadline may lie behind now_; clamping makes the step zero rather than negative.
    if (target < now_) target = now_;
  }
  // The block above has released the mutex, which now() and advance() each take for themselves.
  advance(target - now());
  return true;
}

// Leaves now_ alone, so no timer comes due through this call.
void ManualClock::set_system_time(SystemTime t) {
  std::lock_guard lock(m_);
  system_now_ = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(m_);
  return timers_.size();
}

std::optional<SteadyTime> ManualClock::next_deadline() const {
  std::lock_guard lock(m_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

// The timeout runs in real time, not on this clock; false means fewer than n entries were present
// when it ran out.
bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, real_timeout, [&] { return timers_.size() >= n; });
}

void sleep_for_blocking(Clock& clock, std::chrono::nanoseconds d) {
  clock.sleep_until_blocking(clock.now() + std::chrono::duration_cast<SteadyTime::duration>(d));
}

}  // namespace qk_runtime
