// Lists of parked wakers, for headers that wake coroutines without parking
// on them (the plain half of the channels). Waking is out of line, so these
// headers need not see the executor machinery behind a Waker.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "qk_runtime/detail/waker_fwd.h"

namespace qk_runtime::detail {

// Fires one waker (see Waker::wake()); any thread.
void wake(const WakerPtr& waker);
// Fires every waker in the list; call it outside any lock.
void wake_all(const std::vector<WakerPtr>& wakers);

// A list of parked wakers; every one is woken (and dropped) on notify.
class WakerList {
 public:
  void add(const WakerPtr& w) { list_.push_back(w); }
  void remove(const WakerPtr& w) { list_.erase(std::remove(list_.begin(), list_.end(), w), list_.end()); }
  // Moves the current wakers out; call wake_all() on the result outside any lock.
  std::vector<WakerPtr> take() { return std::exchange(list_, {}); }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<WakerPtr> list_;
};

}  // namespace qk_runtime::detail
