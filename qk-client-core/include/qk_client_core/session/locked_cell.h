// A value behind its own lock, shared between the tasks and threads of one
// side: the host's settings cells, the viewer's clipboard direction and file
// policy.
//
//   LockedCell<std::uint32_t> limit(10);
//   limit.with([](std::uint32_t& n) { ++n; });
#pragma once

#include <mutex>
#include <utility>

namespace qk_client_core {

// A value behind its own lock, taken only for one copy, replacement or update.
template <class T>
class LockedCell {
 public:
  explicit LockedCell(T value) : value_(std::move(value)) {}
  LockedCell(const LockedCell&) = delete;
  LockedCell& operator=(const LockedCell&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f` on the value with the lock held; returns what `f` returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace qk_client_core
